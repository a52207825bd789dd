// The exports of the built library, in this process: texts in every narrow encoding,
// argument errors that need no board, and the exports not provided yet.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa.h"

// Declared with C linkage because the definition lives in the C test source, so the library's
// error text export is reached from a C translation unit.
extern "C" QorResult vexaTextFromC(int32_t code, char* text);
extern "C" QorResult vexaNotifyFromC(int32_t device);

namespace {

// Builds the expected bytes for a narrow encoding by converting the UTF-8 text with iconv. A
// failed open is recorded as a test failure, and the conversion is still attempted.
std::string convert(const std::string& utf8, const char* encoding) {
    iconv_t cd = iconv_open(encoding, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << encoding;
    // The buffer leaves room for four output bytes per input byte. Only the bytes actually written
    // are kept afterwards.
    std::string out(utf8.size() * 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // outLeft is the part of the buffer iconv did not fill, so this cuts the string to the
    // converted bytes.
    out.resize(out.size() - outLeft);
    return out;
}

// Scoped locale: LANG, LC_MESSAGES and LC_CTYPE are removed so that LC_ALL alone names the locale
// in the environment while the object lives.
class Locale {
public:
    explicit Locale(const char* value) {
        unsetenv("LANG");
        unsetenv("LC_MESSAGES");
        unsetenv("LC_CTYPE");
        setenv("LC_ALL", value, 1);
    }
    // Only LC_ALL is removed; the three variables cleared by the constructor are not restored.
    ~Locale() { unsetenv("LC_ALL"); }
};

// Asks the C-linked export for the text of a code. The 'x' prefill means a match can only come
// from characters the library wrote, including its terminator.
std::string text(int32_t code) {
    char buffer[QOR_ERROR_TEXT_SIZE];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(vexaTextFromC(code, buffer), QOR_OK);
    return buffer;
}

// Each case sets its own locale. The expected EUC-JP and Shift-JIS bytes come from converting the
// UTF-8 Japanese text, with CP932 used for Shift-JIS.
TEST(Exports, ErrorTextsFollowTheLocaleInItsNarrowEncoding) {
    const std::string japanese = "他のプロセスがデバイスを使用しているため、実行できません";
    struct Case {
        const char* locale;
        std::string expected;
    } cases[] = {
        {"C", "Can not use becouse another process is using the device"},
        {"en_US.UTF-8", "Can not use becouse another process is using the device"},
        {"ja_JP.UTF-8", japanese},
        {"ja_JP.eucJP", convert(japanese, "EUC-JP")},
        {"ja_JP.SJIS", convert(japanese, "CP932")},
    };
    // The Locale is destroyed at the end of each iteration, so every case starts from a freshly
    // set LC_ALL.
    for (const Case& c : cases) {
        Locale locale(c.locale);
        EXPECT_EQ(text(QOR_ERR_IN_USE), c.expected) << c.locale;
    }
    // Under Shift-JIS the bytes must differ from the UTF-8 text, which shows that the matches
    // above were real conversions rather than pass-through.
    Locale locale("ja_JP.SJIS");
    EXPECT_NE(text(QOR_ERR_IN_USE), japanese);  // really converted
    // A null buffer is refused before any text is produced.
    EXPECT_EQ(QorGetErrorString(0, nullptr), QOR_ERR_BUFFER);
}

// Each call fails on its arguments alone: a null name, a null id pointer, an id of 0x8000, and a
// null buffer for the model name.
TEST(Exports, ArgumentErrorsWithoutABoard) {
    int16_t id = 7;
    EXPECT_EQ(QorInit(nullptr, &id), QOR_ERR_DEVICE_NAME);
    // A rejected null name leaves the caller's id as it was.
    EXPECT_EQ(id, 7);
    EXPECT_EQ(QorInit("QOR000", nullptr), QOR_ERR_BUFFER);
    EXPECT_EQ(QorExit(0x8000), QOR_ERR_ID);
    char name[QOR_DEVICE_NAME_SIZE];
    EXPECT_EQ(QorQueryDeviceName(0, name, nullptr), QOR_ERR_BUFFER);
}

// No board is initialised in this process, so id 0 is not open and each data call reports
// QOR_ERR_ID.
TEST(Exports, DataExportsWithoutAnOpenBoard) {
    uint64_t value = 0;
    uint16_t words[16];
    const int16_t ids[1] = {0x200};
    EXPECT_EQ(QorReadData(0, 0x200, &value), QOR_ERR_ID);
    EXPECT_EQ(QorWriteMultiData(0, 1, ids, &value), QOR_ERR_ID);
    EXPECT_EQ(QorEchoBackRawData(0, words), QOR_ERR_ID);
}

TEST(Exports, DeviceControlExportsWithoutAnOpenBoard) {
    uint16_t version = 0;
    int16_t s[5] = {};
    EXPECT_EQ(QorGetFirmVersion(0, &version), QOR_ERR_ID);
    EXPECT_EQ(QorResetDevice(0x8000), QOR_ERR_ID);
    EXPECT_EQ(QorSetInitMode(0, 3, 0, 0, 0, 0, 0, 0), QOR_ERR_ID);
    // The last two outputs are null, yet QOR_ERR_ID is still the expected result for an id that is
    // not open.
    EXPECT_EQ(QorGetInitMode(0, s, s + 1, s + 2, s + 3, s + 4, nullptr, nullptr), QOR_ERR_ID);
}

TEST(Exports, SlaveAndNotificationExportsWithoutAnOpenBoard) {
    int16_t count = 0, ids[QOR_MAX_SLAVES], value = 0;
    uint16_t words[QOR_MAX_SLAVES];
    uint32_t flags = 0, status[QOR_MAX_SLAVES];
    EXPECT_EQ(QorGetSlaveInfo(0, &count, ids, words, words, words, words, 0), QOR_ERR_ID);
    EXPECT_EQ(QorGetSlaveNetInfo(0, 0x205, words), QOR_ERR_ID);
    EXPECT_EQ(QorReadSlaveParam(0, 0x205, 1, &value), QOR_ERR_ID);
    EXPECT_EQ(QorWriteSlaveParam(0, 0x205, 1, 1), QOR_ERR_ID);
    EXPECT_EQ(QorRemoteIdChange(0, 0x205, 0x206), QOR_ERR_ID);
    EXPECT_EQ(QorGetErrorStatus(0, &flags, &count, ids, status, 0), QOR_ERR_ID);
    EXPECT_EQ(QorResetErrorStatus(0), QOR_ERR_ID);
    EXPECT_EQ(QorNotifyInputChange(0, 0x205, 0, 3, nullptr), QOR_ERR_ID);
    EXPECT_EQ(QorNotifyErrorStatus(0, 0, nullptr), QOR_ERR_ID);
    EXPECT_EQ(QorSetInputChangeCallBackProc(0, nullptr, nullptr), QOR_ERR_ID);
    EXPECT_EQ(QorSetErrorStatusCallBackProc(0, nullptr, nullptr), QOR_ERR_ID);
    // The window is made and passed in C code, so this also checks that the window handle type
    // converts to what the notify export takes.
    EXPECT_EQ(vexaNotifyFromC(0), QOR_ERR_ID);
}

}  // namespace
