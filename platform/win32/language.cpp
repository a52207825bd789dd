/*
 * Works out the user-interface language and the narrow text encoding from locale variables read
 * through an EnvLookup, and converts text between encodings with iconv. Both environment readers
 * take the first set variable from a fixed list. languageFromEnvironment looks only at a leading
 * "ja", while narrowEncodingFromEnvironment maps the codeset after the dot to an iconv name.
 * convertEncoding drives iconv through a 256-byte output chunk and puts a replacement in place of
 * each bad sequence, and the utf8ToNarrow and narrowToUtf8 wrappers build on it. A per-thread
 * language setting sits in front of the environment default.
 */
#include "platform/win32/language.h"

#include <errno.h>
#include <iconv.h>

#include <string>

namespace vexa::win32 {

namespace {

// Returns the value of the first name, in list order, that env yields, so LC_ALL overrides the
// later names; nullopt when none is set.
std::optional<std::string> firstSet(const EnvLookup& env,
                                    std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (auto v = env(n))
            return v;
    }
    return std::nullopt;
}

// Canonical form for comparing codeset names: drops '-' and '_' and lowercases ASCII letters, so
// "UTF-8", "utf_8" and "Utf8" all give "utf8".
std::string normalised(std::string_view codeset) {
    std::string out;
    for (char c : codeset) {
        if (c == '-' || c == '_')
            continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Probes whether iconv can convert from `encoding` to UTF-8 by opening a converter and closing it
// again; nothing is converted.
bool iconvKnows(const std::string& encoding) {
    iconv_t cd = iconv_open("UTF-8", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}

bool isUtf8(std::string_view encoding) {
    return normalised(encoding) == "utf8";
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t utf8Length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

thread_local LangId threadLanguage = 0;  // 0: the user default

}  // namespace

LangId languageFromEnvironment(const EnvLookup& env) {
    auto name = firstSet(env, {"LC_ALL", "LC_MESSAGES", "LANG"});
    // Accepts "ja" alone or followed by '_', '.' or '@', so "ja_JP.UTF-8" and "ja@x" match while
    // "jav" does not.
    if (name && name->size() >= 2 && (*name)[0] == 'j' && (*name)[1] == 'a' &&
        (name->size() == 2 || (*name)[2] == '_' || (*name)[2] == '.' || (*name)[2] == '@')) {
        return kLangJapanese;
    }
    return kLangEnglishUs;
}

std::string narrowEncodingFromEnvironment(const EnvLookup& env) {
    auto name = firstSet(env, {"LC_ALL", "LC_CTYPE", "LANG"});
    if (!name)
        return "UTF-8";
    size_t dot = name->find('.');
    if (dot == std::string::npos)
        return "UTF-8";
    // The codeset runs from after the dot up to an '@' modifier or the end. For "ja_JP.eucJP@euro"
    // the dot is at 5 and '@' at 11, so the length is 11-5-1 = 5, giving "eucJP"; with no '@',
    // find returns npos and substr clamps the length to the end.
    std::string codeset = name->substr(dot + 1, name->find('@', dot) - dot - 1);
    std::string n = normalised(codeset);
    if (n.empty() || n == "utf8")
        return "UTF-8";
    if (n == "eucjp" || n == "ujis")
        return "EUC-JP";
    // Shift JIS as the Japanese Windows has it, code page 932: 0x5C is the backslash
    // (iconv's SHIFT_JIS reads it as the yen sign, which breaks every registry path
    // and device link) and 0x7E the tilde.
    if (n == "sjis" || n == "shiftjis" || n == "mskanji" || n == "pck" || n == "cp932" ||
        n == "windows31j")
        return "CP932";
    // Any other codeset is passed on spelled as in the variable, not normalised, because that
    // string is what iconv_open receives.
    return iconvKnows(codeset) ? codeset : "UTF-8";
}

LangId userDefaultLangId() {
    return languageFromEnvironment(processEnvironment());
}

LangId threadUiLanguage() {
    // 0 means no per-thread choice, so the environment is read again on every call.
    return threadLanguage != 0 ? threadLanguage : userDefaultLangId();
}

LangId setThreadUiLanguage(LangId language) {
    threadLanguage = language;
    return threadUiLanguage();
}

std::string narrowEncoding() {
    return narrowEncodingFromEnvironment(processEnvironment());
}

Result<std::string, Error> convertEncoding(std::string_view text, std::string_view from,
                                           std::string_view to) {
    iconv_t cd = iconv_open(std::string(to).c_str(), std::string(from).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return Err{Error::kInvalidParameter};
    // The three bytes are U+FFFD encoded in UTF-8.
    const std::string replacement = isUtf8(to) ? "\xEF\xBF\xBD" : "?";
    const bool fromUtf8 = isUtf8(from);
    std::string out;
    std::string chunk(256, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    while (inLeft > 0) {
        char* o = chunk.data();
        size_t oLeft = chunk.size();
        // iconv advances in/inLeft and o/oLeft; whatever it wrote before it stopped is appended
        // before its error is examined.
        size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
        // errno is saved at once because the append below may overwrite it.
        int err = errno;
        out.append(chunk.data(), chunk.size() - oLeft);
        if (rc != static_cast<size_t>(-1))
            break;
        // E2BIG only means the 256-byte chunk filled up; the loop continues with a fresh chunk
        // from where the input stopped.
        if (err == E2BIG)
            continue;
        // An invalid or unrepresentable character, or a cut sequence at the end.
        out += replacement;
        // From UTF-8, the whole sequence announced by the lead byte is skipped, so one bad
        // character gives one replacement; from other encodings, one byte at a time. The clamp
        // covers a sequence cut short at the end.
        size_t skip = fromUtf8 ? utf8Length(static_cast<unsigned char>(*in)) : 1;
        skip = std::min(skip, inLeft);
        in += skip;
        inLeft -= skip;
        // Resets the converter's shift state after the skip, before conversion resumes.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush a stateful encoding's shift sequence.
    char* o = chunk.data();
    size_t oLeft = chunk.size();
    iconv(cd, nullptr, nullptr, &o, &oLeft);
    out.append(chunk.data(), chunk.size() - oLeft);
    iconv_close(cd);
    return out;
}

Result<std::string, Error> utf8ToNarrow(std::string_view utf8, std::string_view encoding) {
    return convertEncoding(utf8, "UTF-8", encoding);
}

Result<std::string, Error> narrowToUtf8(std::string_view narrow, std::string_view encoding) {
    return convertEncoding(narrow, encoding, "UTF-8");
}

std::string utf8ToNarrow(std::string_view utf8) {
    std::string encoding = narrowEncoding();
    if (isUtf8(encoding))
        return std::string(utf8);
    auto r = utf8ToNarrow(utf8, encoding);
    // If the conversion fails, the input bytes are returned unchanged.
    return r ? std::move(r).value() : std::string(utf8);
}

std::string narrowToUtf8(std::string_view narrow) {
    std::string encoding = narrowEncoding();
    if (isUtf8(encoding))
        return std::string(narrow);
    auto r = narrowToUtf8(narrow, encoding);
    return r ? std::move(r).value() : std::string(narrow);
}

}  // namespace vexa::win32
