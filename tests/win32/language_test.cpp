/*
 * These tests check how the language layer chooses the UI language and the narrow text encoding
 * from LC_ALL, LC_MESSAGES or LC_CTYPE, and LANG, using fixed environments or scoped variables.
 * They also check that the process defaults read the environment instead of the C locale, that a
 * thread's UI language stays its own, and that UTF-8 converts both ways through the named
 * encodings. Characters a target encoding cannot hold, and invalid input, become replacements; an
 * unknown encoding name becomes an error.
 */
#include <gtest/gtest.h>

#include "platform/win32/language.h"
#include "platform/win32/sync.h"
#include "tests/win32/temp_dir.h"

namespace vexa::win32 {
namespace {
using test::ScopedEnv;

// kJapaneseSjis and kJapaneseEuc are the byte strings the tests expect for kJapaneseUtf8 in those
// encodings. Each case checks both directions.
const std::string kJapaneseUtf8 = "正常終了";
const std::string kJapaneseSjis = "\x90\xb3\x8f\xed\x8f\x49\x97\xb9";
const std::string kJapaneseEuc = "\xc0\xb5\xbe\xef\xbd\xaa\xce\xbb";

// The first non-empty variable decides, in the order LC_ALL, LC_MESSAGES, LANG. "C" counts as a
// choice, meaning English, rather than being skipped. "ja" must be the whole language part: "ja@x"
// is Japanese, but "jam_JM" is not. With no variables set, the result is English.
TEST(Language, FromLocaleNames) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        LangId expected;
    };
    const Case cases[] = {
        {"", "", "", kLangEnglishUs},
        {"", "", "ja_JP.UTF-8", kLangJapanese},
        {"", "", "ja", kLangJapanese},
        {"", "", "ja_JP.eucJP", kLangJapanese},
        {"", "", "ja@x", kLangJapanese},
        {"", "", "jam_JM", kLangEnglishUs},
        {"", "", "en_US.UTF-8", kLangEnglishUs},
        {"", "ja_JP.SJIS", "en_US.UTF-8", kLangJapanese},
        {"", "C", "ja_JP.UTF-8", kLangEnglishUs},
        {"en_GB.UTF-8", "ja_JP", "ja_JP", kLangEnglishUs},
        {"ja_JP.UTF-8", "C", "C", kLangJapanese},
    };
    for (const Case& c : cases) {
        auto env = fixedEnvironment(
            {{"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}});
        EXPECT_EQ(languageFromEnvironment(env), c.expected)
            << c.lcAll << "|" << c.lcMessages << "|" << c.lang;
    }
}

// The codeset follows the '.' and ends at any '@'. SJIS, Shift_JIS, CP932 and windows-31j all map
// to CP932. No codeset, "C", or an unknown codeset gives UTF-8. LC_CTYPE sits between LC_ALL and
// LANG in precedence.
TEST(Language, NarrowEncodingFromLocaleNames) {
    struct Case {
        const char* lcAll;
        const char* lcCtype;
        const char* lang;
        const char* expected;
    };
    const Case cases[] = {
        {"", "", "", "UTF-8"},
        {"", "", "C", "UTF-8"},
        {"", "", "ja_JP", "UTF-8"},
        {"", "", "ja_JP.UTF-8", "UTF-8"},
        {"", "", "en_US.utf8", "UTF-8"},
        {"", "", "ja_JP.eucJP", "EUC-JP"},
        {"", "", "ja_JP.EUC-JP@mod", "EUC-JP"},
        {"", "", "ja_JP.SJIS", "CP932"},
        {"", "", "ja_JP.Shift_JIS", "CP932"},
        {"", "", "ja_JP.CP932", "CP932"},
        {"", "", "ja_JP.windows-31j", "CP932"},
        {"", "", "de_DE.ISO-8859-1", "ISO-8859-1"},
        {"", "", "xx_XX.no-such-codeset", "UTF-8"},
        {"", "ja_JP.SJIS", "ja_JP.eucJP", "CP932"},
        {"ja_JP.UTF-8", "ja_JP.SJIS", "ja_JP.eucJP", "UTF-8"},
    };
    for (const Case& c : cases) {
        auto env =
            fixedEnvironment({{"LC_ALL", c.lcAll}, {"LC_CTYPE", c.lcCtype}, {"LANG", c.lang}});
        EXPECT_EQ(narrowEncodingFromEnvironment(env), c.expected)
            << c.lcAll << "|" << c.lcCtype << "|" << c.lang;
    }
}

// The LC variables are unset, so LANG alone decides. The locale is never installed, yet the
// defaults, and the conversions that use the default encoding, still follow it. Under en_US.UTF-8,
// conversion leaves UTF-8 unchanged.
TEST(Language, ProcessDefaultsFollowTheEnvironmentNotTheCLocale) {
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", nullptr);
    ScopedEnv ctype("LC_CTYPE", nullptr);
    {
        ScopedEnv lang("LANG", "ja_JP.eucJP");  // need not be installed
        EXPECT_EQ(userDefaultLangId(), kLangJapanese);
        EXPECT_EQ(threadUiLanguage(), kLangJapanese);
        EXPECT_EQ(narrowEncoding(), "EUC-JP");
        EXPECT_EQ(utf8ToNarrow(kJapaneseUtf8), kJapaneseEuc);
        EXPECT_EQ(narrowToUtf8(kJapaneseEuc), kJapaneseUtf8);
    }
    ScopedEnv lang("LANG", "en_US.UTF-8");
    EXPECT_EQ(userDefaultLangId(), kLangEnglishUs);
    EXPECT_EQ(utf8ToNarrow(kJapaneseUtf8), kJapaneseUtf8);
}

// The main thread is set to Japanese. A new thread starts from the environment's English, and its
// own setting does not reach the main thread. setThreadUiLanguage returns the language in effect
// after the call, and 0 restores the environment's default.
TEST(Language, ThreadUiLanguageIsPerThread) {
    ScopedEnv all("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ(setThreadUiLanguage(kLangJapanese), kLangJapanese);
    EXPECT_EQ(threadUiLanguage(), kLangJapanese);
    std::atomic<LangId> seen{0};
    auto t = Thread::create([&] {
        seen = threadUiLanguage();
        setThreadUiLanguage(kLangJapanese);
        return 0u;
    });
    ASSERT_TRUE(t.ok());
    waitForSingle(**t);
    EXPECT_EQ(seen.load(), kLangEnglishUs);
    EXPECT_EQ(setThreadUiLanguage(0), kLangEnglishUs);
}

// The failure text "(failed)" can never match an expected string, so a failed conversion shows up
// as a mismatch.
TEST(Encoding, ConversionsThroughIconv) {
    struct Case {
        std::string utf8;
        const char* encoding;
        std::string narrow;
    };
    const Case cases[] = {
        {kJapaneseUtf8, "SHIFT_JIS", kJapaneseSjis},
        {kJapaneseUtf8, "CP932", kJapaneseSjis},
        {kJapaneseUtf8, "EUC-JP", kJapaneseEuc},
        {"Normality completion", "SHIFT_JIS", "Normality completion"},
        // Code page 932 keeps ASCII's backslash and tilde: registry paths and device
        // links survive the round trip.
        {"SYSTEM\\CurrentControlSet\\Control ~", "CP932", "SYSTEM\\CurrentControlSet\\Control ~"},
        {"\\\\?\\PCI#VEN_1F5A", "CP932", "\\\\?\\PCI#VEN_1F5A"},
        {"", "EUC-JP", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8ToNarrow(c.utf8, c.encoding).valueOr("(failed)"), c.narrow) << c.encoding;
        EXPECT_EQ(narrowToUtf8(c.narrow, c.encoding).valueOr("(failed)"), c.utf8) << c.encoding;
    }
    // A long text crosses the converter's buffer size.
    std::string longUtf8;
    std::string longSjis;
    // 300 copies of a four-character text at 3 UTF-8 bytes each make 3600 bytes of input.
    for (int i = 0; i < 300; ++i) {
        longUtf8 += kJapaneseUtf8;
        longSjis += kJapaneseSjis;
    }
    EXPECT_EQ(utf8ToNarrow(longUtf8, "SHIFT_JIS").valueOr(""), longSjis);
}

// Narrowing replaces each character that cannot be represented with one '?'. Widening replaces an
// invalid byte with a three-byte sequence. Only an unknown encoding name fails outright.
TEST(Encoding, UnrepresentableAndInvalidInputIsReplaced) {
    // U+FF5E and an emoji have no Shift_JIS form; a stray lead byte is no text.
    EXPECT_EQ(utf8ToNarrow("a\xef\xbd\x9e"
                           "b\xf0\x9f\x98\x80"
                           "c",
                           "SHIFT_JIS")
                  .valueOr(""),
              "a?b?c");
    // Incomplete input at the end yields a single '?', not an error.
    EXPECT_EQ(utf8ToNarrow("a\xe6\xad", "EUC-JP").valueOr(""), "a?");
    EXPECT_EQ(narrowToUtf8("a\xff"
                           "b",
                           "EUC-JP")
                  .valueOr(""),
              "a\xef\xbf\xbd"
              "b");
    // The unknown name is reported as kInvalidParameter instead of being replaced.
    auto unknown = utf8ToNarrow("x", "NO-SUCH-ENCODING");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), Error::kInvalidParameter);
}

}  // namespace
}  // namespace vexa::win32
