// The device control exports of the library core on fake services: what is refused
// before any request, the blocks as they go to the driver, and outputs that change
// only on success.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dll/device_control.h"
#include "fake_library_fixture.h"

namespace vexa::dll {
namespace {

using testing::FakeSystem;

constexpr std::int32_t kOpenId = 3;
constexpr std::int32_t kClosedId = 5;
// The fill pattern for the five settings outputs and the firmware version, checked after refused
// or failing calls.
constexpr std::int16_t kUntouched = 0x5A5A;

class DeviceControlTest : public testing::FakeLibraryTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeLibraryTest::SetUp());
        // The lambda reads the `reply` member at each call, so a test can set `reply` after SetUp
        // and the next request uses it.
        sys.devices.serve = [this](std::uint32_t code, void* block, std::uint32_t size) {
            sent.assign(static_cast<const std::uint8_t*>(block),
                        static_cast<const std::uint8_t*>(block) + size);
            if (reply) {
                reply(code, block);
            }
        };
    }
    std::function<void(std::uint32_t, void*)> reply;
    std::int16_t s[5] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    std::uint16_t version = static_cast<std::uint16_t>(kUntouched);
};

// Each case must fail before any control code is sent. The settings pointers are checked at
// positions 0, 2 and 4, and an unknown ID is reported even when a pointer is null.
TEST_F(DeviceControlTest, RefusedBeforeAnyRequest) {
    Library& l = *lib;
    char line[QOR_FIRM_LINE_SIZE] = "ABC\n";
    struct Case {
        const char* what;
        std::function<QorResult()> call;
        QorResult result;
    } cases[] = {
        {"reset device, unknown id", [&] { return resetDevice(l, 7); }, QOR_ERR_ID},
        {"cpu reset, closed", [&] { return cpuReset(l, kClosedId); }, QOR_ERR_ID},
        {"watchdog, id beyond 0x7FFF", [&] { return wdtEnable(l, 0x8003, 1, 1); }, QOR_ERR_ID},
        {"set settings, closed",
         [&] {
             // setInitMode takes the five settings as one braced list, in the order the block
             // fields follow.
             return setInitMode(l, kClosedId, {0, 0, 0, 0, 0});
         },
         QOR_ERR_ID},
        {"get settings, unknown before null",
         [&] { return getInitMode(l, 7, nullptr, s + 1, s + 2, s + 3, s + 4); }, QOR_ERR_ID},
        {"update mode, closed", [&] { return setFirmUpdateMode(l, kClosedId); }, QOR_ERR_ID},
        {"firmware line, unknown", [&] { return firmWrite(l, 7, 0, line); }, QOR_ERR_ID},
        {"version, closed", [&] { return getFirmVersion(l, kClosedId, &version); }, QOR_ERR_ID},
        {"settings 0 null",
         [&] { return getInitMode(l, kOpenId, nullptr, s + 1, s + 2, s + 3, s + 4); },
         QOR_ERR_BUFFER},
        {"settings 2 null",
         [&] { return getInitMode(l, kOpenId, s, s + 1, nullptr, s + 3, s + 4); }, QOR_ERR_BUFFER},
        {"settings 4 null",
         [&] { return getInitMode(l, kOpenId, s, s + 1, s + 2, s + 3, nullptr); }, QOR_ERR_BUFFER},
        {"firmware line null", [&] { return firmWrite(l, kOpenId, 0, nullptr); }, QOR_ERR_BUFFER},
        {"version null", [&] { return getFirmVersion(l, kOpenId, nullptr); }, QOR_ERR_BUFFER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.what;
    }
    EXPECT_TRUE(sys.devices.codesSent.empty());
    for (std::int16_t v : s) {
        EXPECT_EQ(v, kUntouched);
    }
}

TEST_F(DeviceControlTest, BlocksAsTheyGoToTheDriver) {
    ASSERT_EQ(resetDevice(*lib, kOpenId), QOR_OK);
    // Reset device carries the process ID of the fake system.
    EXPECT_EQ(sentBlock<VEXA_PROCESS_BLOCK>().processId, FakeSystem::kProcessId);

    // Only the low 16 bits of the values go into the block.
    ASSERT_EQ(wdtEnable(*lib, kOpenId, 0x10001, 0x2FFFF), QOR_OK);
    // 0x10001 keeps its low 16 bits, 1. 0x2FFFF keeps 0xFFFF, which is -1 as a signed 16-bit
    // value.
    EXPECT_EQ(sentBlock<VEXA_WDT_BLOCK>().enable, 1);
    EXPECT_EQ(sentBlock<VEXA_WDT_BLOCK>().time, -1);

    // 0x10003 becomes 3 points, -1 passes through, and the reserved field goes out as zero.
    ASSERT_EQ(setInitMode(*lib, kOpenId, {0x10003, 1, 16, 0, -1}), QOR_OK);
    const auto modes = sentBlock<VEXA_INIT_MODE_BLOCK>();
    EXPECT_EQ(modes.points, 3);
    EXPECT_EQ(modes.startupMode, 1);
    EXPECT_EQ(modes.checkMode, 16);
    EXPECT_EQ(modes.recoveryMode, 0);
    EXPECT_EQ(modes.wdtOutput, -1);
    EXPECT_EQ(modes.reserved, 0);

    ASSERT_EQ(cpuReset(*lib, kOpenId), QOR_OK);
    // CPU reset and update mode send only a result block, with no data of their own.
    EXPECT_EQ(sent.size(), sizeof(VEXA_RESULT_BLOCK));
    ASSERT_EQ(setFirmUpdateMode(*lib, kOpenId), QOR_OK);
    EXPECT_EQ(sent.size(), sizeof(VEXA_RESULT_BLOCK));

    // The length counts the characters before the NUL, the line feed included.
    struct Line {
        std::string text;
        std::int32_t mode;
        std::int16_t length, sentMode;
    } lines[] = {
        {":0123456789\n", 0, 12, 0},
        {"0123456789\n", 0x10001, 11, 1},
        {std::string(1023, 'x'), -1, 1023, -1},
        {"", 0, 0, 0},  // the driver refuses an empty line
    };
    for (const Line& c : lines) {
        // The buffer is zeroed before the text is copied in, so each line is followed by a NUL.
        char buffer[QOR_FIRM_LINE_SIZE] = {};
        std::memcpy(buffer, c.text.data(), c.text.size());
        ASSERT_EQ(firmWrite(*lib, kOpenId, c.mode, buffer), QOR_OK);
        const auto block = sentBlock<VEXA_FIRM_DATA_BLOCK>();
        EXPECT_EQ(block.length, c.length) << c.text;
        EXPECT_EQ(block.mode, c.sentMode) << c.text;
        EXPECT_EQ(std::memcmp(block.text, c.text.data(), c.text.size()), 0) << c.text;
        // The byte after the text in the block must be NUL as well.
        EXPECT_EQ(block.text[c.text.size()], 0) << c.text;
    }
    // A buffer without a NUL is not read beyond its end: its length is the buffer size.
    std::vector<char> full(QOR_FIRM_LINE_SIZE, 'y');
    // A buffer filled entirely with 'y' has no NUL, so the length must stop at the buffer size.
    ASSERT_EQ(firmWrite(*lib, kOpenId, 0, full.data()), QOR_OK);
    EXPECT_EQ(sentBlock<VEXA_FIRM_DATA_BLOCK>().length, QOR_FIRM_LINE_SIZE);

    // Five firmware writes: the four listed lines and the buffer without a NUL.
    EXPECT_EQ(sys.devices.codesSent,
              (std::vector<std::uint32_t>{IOCTL_VEXA_RESET_DEVICE, IOCTL_VEXA_WDT_ENABLE,
                                          IOCTL_VEXA_SET_INIT_MODE, IOCTL_VEXA_CPU_RESET,
                                          IOCTL_VEXA_SET_FIRM_UPDATE_MODE, IOCTL_VEXA_FIRM_WRITE,
                                          IOCTL_VEXA_FIRM_WRITE, IOCTL_VEXA_FIRM_WRITE,
                                          IOCTL_VEXA_FIRM_WRITE, IOCTL_VEXA_FIRM_WRITE}));
}

TEST_F(DeviceControlTest, OutputsOnlyOnSuccessAndDriverResultsAsTheyCame) {
    reply = [](std::uint32_t code, void* block) {
        if (code == IOCTL_VEXA_GET_INIT_MODE) {
            // The block is overwritten but its result field is kept, so the driver result set
            // through resultFor still comes back.
            auto* b = static_cast<VEXA_INIT_MODE_BLOCK*>(block);
            *b = VEXA_INIT_MODE_BLOCK{2, 1, 16, 1, 0, 0, b->result};
        } else if (code == IOCTL_VEXA_GET_FIRM_VERSION) {
            static_cast<VEXA_FIRM_VERSION_BLOCK*>(block)->version = 0x0120;
        }
    };
    // The replies fill the outputs even on these failures, so any copy-back on failure would show
    // in `s` or `version`.
    sys.devices.resultFor[IOCTL_VEXA_GET_INIT_MODE] = QOR_ERR_RESUMED;
    sys.devices.resultFor[IOCTL_VEXA_GET_FIRM_VERSION] = QOR_ERR_TIMEOUT;
    EXPECT_EQ(getInitMode(*lib, kOpenId, s, s + 1, s + 2, s + 3, s + 4), QOR_ERR_RESUMED);
    EXPECT_EQ(getFirmVersion(*lib, kOpenId, &version), QOR_ERR_TIMEOUT);
    for (std::int16_t v : s) {
        EXPECT_EQ(v, kUntouched);
    }
    EXPECT_EQ(version, static_cast<std::uint16_t>(kUntouched));

    // With the driver results cleared, the same calls succeed and the reply values reach the
    // caller.
    sys.devices.resultFor.clear();
    ASSERT_EQ(getInitMode(*lib, kOpenId, s, s + 1, s + 2, s + 3, s + 4), QOR_OK);
    EXPECT_EQ(std::vector<std::int16_t>(s, s + 5), (std::vector<std::int16_t>{2, 1, 16, 1, 0}));
    ASSERT_EQ(getFirmVersion(*lib, kOpenId, &version), QOR_OK);
    EXPECT_EQ(version, 0x0120);

    struct Case {
        std::uint32_t code;
        QorResult driverResult;
        std::function<QorResult()> call;
    } cases[] = {
        {IOCTL_VEXA_RESET_DEVICE, QOR_ERR_IN_USE, [&] { return resetDevice(*lib, kOpenId); }},
        {IOCTL_VEXA_CPU_RESET, QOR_ERR_TIMEOUT, [&] { return cpuReset(*lib, kOpenId); }},
        {IOCTL_VEXA_WDT_ENABLE, QOR_ERR_WDT_SETTING,
         [&] { return wdtEnable(*lib, kOpenId, 2, 0); }},
        {IOCTL_VEXA_SET_INIT_MODE, QOR_ERR_POINTS,
         [&] {
             return setInitMode(*lib, kOpenId, {4, 2, 0, 0, 0});
         }},
        {IOCTL_VEXA_SET_FIRM_UPDATE_MODE, QOR_ERR_BUFFER,
         [&] { return setFirmUpdateMode(*lib, kOpenId); }},
        {IOCTL_VEXA_FIRM_WRITE, QOR_ERR_FIRM_WRITE,
         [&] { return firmWrite(*lib, kOpenId, 0, "x\n"); }},
    };
    // Each case runs twice. First, the driver's result comes back unchanged. Then the failing
    // control call gives QOR_ERR_DRIVER_CALL.
    for (const Case& c : cases) {
        sys.devices.resultFor[c.code] = c.driverResult;
        EXPECT_EQ(c.call(), c.driverResult) << std::hex << c.code;
        sys.devices.failingCodes = {c.code};
        EXPECT_EQ(c.call(), QOR_ERR_DRIVER_CALL) << std::hex << c.code;
        // Cleared so that the next case's first call reaches the driver. Each case's resultFor
        // entry stays set, but every case uses a different code.
        sys.devices.failingCodes.clear();
    }
}

}  // namespace
}  // namespace vexa::dll
