// The maintenance requests against the simulator in virtual time: what the board sees
// (settings behind the unlock and commit codes, the reset, the watchdog ports, the
// firmware line packed two bytes a word), the answers the bus processor gives and the
// time-outs of one that does not answer; the device reset and the power-down hook
// with what they leave in the output image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "board/intel_hex.h"
#include "driver/handlers.h"
#include "driver/pnp.h"
#include "driver/process_table.h"
#include "driver/register_access.h"
#include "driver/result_codes.h"
#include "tests/driver_board/board_fixture.h"

namespace vexa::driver::test {
namespace {

using board::SlaveKind;

constexpr std::uint32_t kWordAt = 0x01000000;
constexpr std::uint32_t kOddWordAt = 0x02000000;
constexpr std::uint32_t kCaller = 4100;
constexpr std::uint32_t kOther = 4200;

// The two writes of WriteWord(a, v).
std::vector<PortAccess> word(hw::BoardAddress a, std::uint16_t v) {
    const bool odd = (a & 1) != 0;
    return {out32(hw::PORT_ADDRESS, (odd ? kOddWordAt : kWordAt) | a),
            out16(odd ? hw::PORT_DATA_ODD : hw::PORT_DATA, v)};
}

std::vector<PortAccess> cat(std::initializer_list<std::vector<PortAccess>> parts) {
    std::vector<PortAccess> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

std::string describe(const std::vector<PortAccess>& log) {
    std::ostringstream o;
    for (const PortAccess& a : log) {
        o << std::hex << "out" << a.width << "(" << a.offset << ", 0x" << a.value << ")\n";
    }
    return o.str();
}

// An Intel HEX line with its line feed.
std::string hexLine(std::uint8_t type, std::uint16_t address, std::vector<std::uint8_t> data) {
    board::HexRecord r;
    r.type = type;
    r.address = address;
    r.data = std::move(data);
    return board::formatHexRecord(r) + "\n";
}

board::BusDescription testBus() {
    board::BusDescription bus;
    bus.settings = {3, 0, 0, 0, 0};
    bus.firmwareVersion = 0x0110;
    bus.slaves = {slave(0x000, SlaveKind::Output, 8), slave(0x0F8, SlaveKind::Output, 8),
                  slave(0x200, SlaveKind::Input, 16)};
    return bus;
}

class MaintenanceTest : public BoardFixture {
protected:
    void SetUp() override {
        BoardFixture::SetUp();
        startBoard(testBus());
    }

    // Runs a handler as the request of process `pid` would reach it.
    template <typename Block>
    std::uint32_t call(Status (*handler)(DeviceRecord&, Request&, Block&), Block& block,
                       std::uint32_t pid = kCaller) {
        auto request = kernel::Request::create(kernel::MajorFunction::DeviceControl);
        request->setRequestorProcessId(pid);
        EXPECT_EQ(handler(*device_, *request, block), Status::Success);
        return block.result;
    }
    template <typename Block>
    std::uint32_t call(Status (*handler)(DeviceRecord&, Request&, Block&), Block&& block,
                       std::uint32_t pid = kCaller) {
        Block b = block;
        return call(handler, b, pid);
    }

    VEXA_INIT_MODE_BLOCK settings() {
        VEXA_INIT_MODE_BLOCK b{};
        EXPECT_EQ(call(handleGetInitMode, b), QOR_OK);
        return b;
    }

    std::uint32_t firmLine(std::string text, std::int16_t mode = 0) {
        VEXA_FIRM_DATA_BLOCK b{};
        b.mode = mode;
        b.length = static_cast<std::int16_t>(text.size());
        std::memcpy(b.text, text.data(), text.size());
        return call(handleFirmWrite, b);
    }

    void registerProcess(std::uint32_t pid) {
        kernel::SpinLockGuard guard(device_->deviceLock);
        ASSERT_NE(driver::registerProcess(*device_, pid), RegisterOutcome::TableFull);
    }

    // Registers (kind 3, both edges) or drops (kind 0) point `point` of the 16-point
    // input slave 0x200 for `pid`, as its IOCTL_VEXA_NOTIFY_INPUT_CHANGE does.
    void notifyInput(std::uint32_t pid, int point, std::int16_t kind = 3) {
        VEXA_NOTIFY_INPUT_BLOCK b{0x200, static_cast<std::int16_t>(point), kind, 0, pid, 0};
        ASSERT_EQ(call(handleNotifyInputChange, b, pid), QOR_OK);
    }
    bool hasRegistrations(std::uint32_t pid) {
        kernel::SpinLockGuard guard(device_->deviceLock);
        ProcessSlot* slot = findSlot(*device_, pid);
        return slot != nullptr && hasInputRegistrations(*slot);
    }

    std::uint16_t outputWord(int w) {
        return withHardware([w](HardwareContext& hw) {
            return ReadWord(hw, static_cast<hw::BoardAddress>(hw::REG_OUTPUT_AREA + w));
        });
    }
    // Sets output image word w on the board as a write request would leave it.
    void setOutputWord(int w, std::uint16_t v) {
        withHardware([w, v](HardwareContext& hw) {
            WriteWord(hw, static_cast<hw::BoardAddress>(hw::REG_OUTPUT_AREA + w), v);
        });
    }
    // The 8-point slave at 0x0F8 reports 16 points in its directory entry: its field
    // runs past point 255, with its in-image points 248-255 in word 15.
    void growLastSlavePastTheImage() {
        withHardware([](HardwareContext& hw) { hw.outputPoints[0x0F8] = 16; });
    }
};

TEST_F(MaintenanceTest, SettingsAreCheckedInOrderAndAFailureWritesNothing) {
    struct Case {
        VEXA_INIT_MODE_BLOCK block;
        std::uint32_t result;
    } cases[] = {
        {{4, 2, 17, 2, 2, 0, 0}, QOR_ERR_POINTS},  // the first failing check wins
        {{-1, 0, 0, 0, 0, 0, 0}, QOR_ERR_POINTS},  // negative values are large
        {{3, 2, 17, 2, 2, 0, 0}, QOR_ERR_STARTUP_MODE},
        {{3, 1, 17, 2, 2, 0, 0}, QOR_ERR_CHECK_MODE},
        {{0, 0, 16, 2, 2, 0, 0}, QOR_ERR_RECOVERY_MODE},
        {{0, 0, 0, 0, 2, 0, 0}, QOR_ERR_WDT_OUTPUT},
        {{0, 0, 0, 0, -1, 0, 0}, QOR_ERR_WDT_OUTPUT},
    };
    for (const Case& c : cases) {
        ports_->record(true);
        EXPECT_EQ(call(handleSetInitMode, VEXA_INIT_MODE_BLOCK(c.block)), c.result);
        EXPECT_TRUE(ports_->log().empty()) << c.result;
    }
    const VEXA_INIT_MODE_BLOCK now = settings();
    EXPECT_EQ(now.points, 3);
    EXPECT_EQ(now.checkMode, 0);
}

TEST_F(MaintenanceTest, SettingsGoBetweenTheUnlockAndCommitCodesThenTheProcessorResets) {
    ports_->record(true);
    const std::int64_t t0 = clock_.nowNanoseconds();
    ASSERT_EQ(call(handleSetInitMode, VEXA_INIT_MODE_BLOCK{2, 0, 16, 0, 1, 0, 0}), QOR_OK);
    const std::vector<PortAccess> writes = ports_->writes();
    const std::vector<PortAccess> expected =
        cat({word(hw::REG_SETTINGS_KEY, hw::SETTINGS_UNLOCK_CODE),
             word(hw::REG_INIT_SETTINGS + 0, 2),
             word(hw::REG_INIT_SETTINGS + 1, 0),
             word(hw::REG_INIT_SETTINGS + 2, 16),
             word(hw::REG_INIT_SETTINGS + 3, 0),
             word(hw::REG_INIT_SETTINGS + 4, 1),
             word(hw::REG_SETTINGS_KEY, hw::SETTINGS_COMMIT_CODE),
             {out16(hw::PORT_CPU_RESET, hw::CPU_RESET_REQUEST)}});
    ASSERT_EQ(writes, expected) << describe(writes);
    // The busy flag is first read after the 100 ms stall and one 10 us poll; the reset
    // comes once the board has stored (300 ms) and takes the processor 400 ms.
    const std::vector<PortAccess> log = ports_->log();
    std::int64_t firstBusyRead = -1;
    std::int64_t resetAt = -1;
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        if (firstBusyRead < 0 &&
            log[i] == out32(hw::PORT_ADDRESS, kWordAt | hw::REG_SETTINGS_BUSY)) {
            firstBusyRead = log[i].timeNs - t0;
        }
        if (log[i] == out16(hw::PORT_CPU_RESET, hw::CPU_RESET_REQUEST)) {
            resetAt = log[i].timeNs - t0;
        }
    }
    EXPECT_EQ(firstBusyRead, 100'010'000);
    EXPECT_GE(resetAt, 300'000'000);
    EXPECT_LT(resetAt, 301'000'000);
    EXPECT_GE(clock_.nowNanoseconds() - resetAt - t0, 400'000'000);

    const VEXA_INIT_MODE_BLOCK now = settings();
    EXPECT_EQ(now.points, 2);
    EXPECT_EQ(now.startupMode, 0);
    EXPECT_EQ(now.checkMode, 16);
    EXPECT_EQ(now.recoveryMode, 0);
    EXPECT_EQ(now.wdtOutput, 1);
    EXPECT_EQ(now.result, QOR_OK);
    // The board runs with them since the reset.
    EXPECT_NE(board_->dump().find("settings stored 2 0 16 0 1 active 2 0 16 0 1\n"),
              std::string::npos)
        << board_->dump();
}

TEST_F(MaintenanceTest, AProcessorThatNeverStoresOrRestartsTimesOut) {
    board_->setMasterFault(board::MasterFault::CpuStuck, true);
    struct Case {
        const char* name;
        std::function<std::uint32_t()> call;
        std::int64_t minNs, maxNs;
    } cases[] = {
        // 100 ms stall + 100 000 polls of 10 us; no reset follows.
        {"settings store",
         [&] {
             return call(handleSetInitMode, VEXA_INIT_MODE_BLOCK{3, 0, 0, 0, 0, 0, 0});
         },
         1'100'000'000, 1'110'000'000},
        // 200 ms stall + 100 000 polls of 10 us.
        {"CPU reset", [&] { return call(handleCpuReset, VEXA_RESULT_BLOCK{}); }, 1'200'000'000,
         1'210'000'000},
    };
    for (const Case& c : cases) {
        ports_->record(true);
        const std::int64_t t0 = clock_.nowNanoseconds();
        EXPECT_EQ(c.call(), QOR_ERR_TIMEOUT) << c.name;
        const std::int64_t took = clock_.nowNanoseconds() - t0;
        EXPECT_GE(took, c.minNs) << c.name;
        EXPECT_LT(took, c.maxNs) << c.name;
        const std::vector<PortAccess> writes = ports_->writes();
        const bool resetWritten =
            std::find(writes.begin(), writes.end(),
                      out16(hw::PORT_CPU_RESET, hw::CPU_RESET_REQUEST)) != writes.end();
        EXPECT_EQ(resetWritten, std::string(c.name) == "CPU reset") << c.name;
    }
    board_->setMasterFault(board::MasterFault::CpuStuck, false);
    runBoard(1'000'000'000);  // the reset asked for above completes
    const std::int64_t t0 = clock_.nowNanoseconds();
    EXPECT_EQ(call(handleCpuReset, VEXA_RESULT_BLOCK{}), QOR_OK);
    // The alive counter stands still for the 400 ms the processor takes to reset.
    EXPECT_GE(clock_.nowNanoseconds() - t0, 400'000'000);
    EXPECT_LT(clock_.nowNanoseconds() - t0, 403'000'000);
}

TEST_F(MaintenanceTest, WatchdogWrites) {
    struct Case {
        VEXA_WDT_BLOCK block;
        std::uint32_t result;
        std::vector<PortAccess> writes;
    } cases[] = {
        {{1, 500, 0}, QOR_OK, {out16(hw::PORT_WDT_TIME, 500), out16(hw::PORT_WDT_CONTROL, 1)}},
        {{0, 700, 0}, QOR_OK, {out16(hw::PORT_WDT_CONTROL, 0)}},  // the time is ignored
        {{2, 500, 0}, QOR_ERR_WDT_SETTING, {}},
        {{-1, 500, 0}, QOR_ERR_WDT_SETTING, {}},
        {{1, -1, 0}, QOR_OK, {out16(hw::PORT_WDT_TIME, 0xFFFF), out16(hw::PORT_WDT_CONTROL, 1)}},
    };
    for (const Case& c : cases) {
        ports_->record(true);
        EXPECT_EQ(call(handleWdtEnable, VEXA_WDT_BLOCK(c.block)), c.result);
        EXPECT_EQ(ports_->writes(), c.writes) << describe(ports_->writes());
    }
    // Running, the watchdog expires and clears the outputs (setting 4 is 0).
    setOutputWord(0, 0x00FF);
    ASSERT_EQ(call(handleWdtEnable, VEXA_WDT_BLOCK{1, 50, 0}), QOR_OK);
    runBoard(60'000'000);
    EXPECT_EQ(outputWord(0), 0);
}

TEST_F(MaintenanceTest, FirmwareLinesEndInCrLfAndArePackedTwoBytesAWord) {
    ASSERT_EQ(call(handleSetFirmUpdateMode, VEXA_RESULT_BLOCK{}), QOR_OK);
    const auto buffer = [](int k) {
        return static_cast<hw::BoardAddress>(hw::REG_FIRM_BUFFER + k);
    };
    struct Case {
        const char* text;
        std::int16_t mode;
        std::vector<PortAccess> writes;
    } cases[] = {
        // n = 4: A B C LF becomes A B C CR LF, sent as three words.
        {"ABC\n", 0,
         cat({word(buffer(0), 0x4241), word(buffer(1), 0x0D43), word(buffer(2), 0x000A),
              word(hw::REG_FIRM_COMMAND, 0), word(hw::REG_FIRM_COMMAND, 1)})},
        // n = 3: A B LF becomes A B CR LF, two words.
        {"AB\n", 1,
         cat({word(buffer(0), 0x4241), word(buffer(1), 0x0A0D), word(hw::REG_FIRM_COMMAND, 0),
              word(hw::REG_FIRM_COMMAND, 2)})},
        // A line without its line feed loses its last character to the CR; bytes above
        // 0x7F are taken unsigned; any mode other than 0 is the second command.
        {"\xE9Z", -1,
         cat({word(buffer(0), 0x0DE9), word(buffer(1), 0x000A), word(hw::REG_FIRM_COMMAND, 0),
              word(hw::REG_FIRM_COMMAND, 2)})},
    };
    for (const Case& c : cases) {
        VEXA_FIRM_DATA_BLOCK b{};
        b.mode = c.mode;
        b.length = static_cast<std::int16_t>(std::strlen(c.text));
        std::memcpy(b.text, c.text, std::strlen(c.text));
        ports_->record(true);
        const std::int64_t t0 = clock_.nowNanoseconds();
        EXPECT_EQ(call(handleFirmWrite, b), QOR_ERR_FIRM_DATA) << c.text;  // not a record
        EXPECT_EQ(ports_->writes(), c.writes) << c.text << "\n" << describe(ports_->writes());
        // The block carries the edited line back.
        EXPECT_EQ(b.text[b.length - 1], 0x0D);
        EXPECT_EQ(b.text[b.length], 0x0A);
        // 20 ms between the two command writes, 100 ms before the first answer poll,
        // which comes 100 ms later and finds the 40 ms line done.
        const std::vector<PortAccess> log = ports_->writes();
        const std::size_t n = log.size();
        EXPECT_GE(log[n - 1].timeNs - log[n - 3].timeNs, 20'000'000) << c.text;
        EXPECT_LT(log[n - 1].timeNs - log[n - 3].timeNs, 20'100'000) << c.text;
        EXPECT_GE(clock_.nowNanoseconds() - t0, 220'000'000) << c.text;
        EXPECT_LT(clock_.nowNanoseconds() - t0, 221'000'000) << c.text;
    }
}

TEST_F(MaintenanceTest, FirmwareAnswersAndTheNewVersionAfterTheReset) {
    VEXA_FIRM_VERSION_BLOCK v{};
    ASSERT_EQ(call(handleGetFirmVersion, v), QOR_OK);
    EXPECT_EQ(v.version, 0x0110);

    const std::string data = hexLine(0x00, 0x00F0, {0x20, 0x01});  // version 0x0120
    const std::string end = hexLine(0x01, 0, {});
    // Not in update mode yet: every line is rejected.
    EXPECT_EQ(firmLine(data), QOR_ERR_FIRM_DATA);

    ASSERT_EQ(call(handleSetFirmUpdateMode, VEXA_RESULT_BLOCK{}), QOR_OK);
    struct Case {
        const char* name;
        std::string line;
        std::int16_t mode;
        std::uint32_t result;
    } cases[] = {
        {"malformed", ":zz\n", 0, QOR_ERR_FIRM_DATA},
        {"bad checksum", ":0200F0002001EE\n", 0, QOR_ERR_FIRM_DATA},
        {"programmed", data, 0, QOR_OK},
        {"verified", data, 1, QOR_OK},
        {"verify mismatch", hexLine(0x00, 0x00F0, {0x21, 0x01}), 1, QOR_ERR_FIRM_WRITE},
        {"end record (answer 0x0002)", end, 0, QOR_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(firmLine(c.line, c.mode), c.result) << c.name;
    }
    ASSERT_EQ(call(handleCpuReset, VEXA_RESULT_BLOCK{}), QOR_OK);
    ASSERT_EQ(call(handleGetFirmVersion, v), QOR_OK);
    EXPECT_EQ(v.version, 0x0120);

    // A memory that cannot be written, and a processor that never answers.
    ASSERT_EQ(call(handleSetFirmUpdateMode, VEXA_RESULT_BLOCK{}), QOR_OK);
    board_->setMasterFault(board::MasterFault::FirmwareWriteFails, true);
    EXPECT_EQ(firmLine(data), QOR_ERR_FIRM_WRITE);
    board_->setMasterFault(board::MasterFault::FirmwareWriteFails, false);
    board_->setMasterFault(board::MasterFault::CpuStuck, true);
    const std::int64_t t0 = clock_.nowNanoseconds();
    EXPECT_EQ(firmLine(data), QOR_ERR_TIMEOUT);
    // 20 ms + 100 ms + 300 polls of 100 ms.
    EXPECT_GE(clock_.nowNanoseconds() - t0, 30'120'000'000);
    EXPECT_LT(clock_.nowNanoseconds() - t0, 30'200'000'000);
}

TEST_F(MaintenanceTest, WithoutABoardNothingIsTouched) {
    StopBoard(*device_);
    ports_->record(true);
    EXPECT_EQ(call(handleCpuReset, VEXA_RESULT_BLOCK{}), QOR_ERR_BUFFER);
    EXPECT_EQ(call(handleWdtEnable, VEXA_WDT_BLOCK{1, 5, 0}), QOR_ERR_BUFFER);
    EXPECT_EQ(call(handleSetInitMode, VEXA_INIT_MODE_BLOCK{3, 0, 0, 0, 0, 0, 0}), QOR_ERR_BUFFER);
    VEXA_INIT_MODE_BLOCK modes{9, 9, 9, 9, 9, 0, 0};
    EXPECT_EQ(call(handleGetInitMode, modes), QOR_ERR_BUFFER);
    EXPECT_EQ(modes.points, 9);
    EXPECT_EQ(call(handleSetFirmUpdateMode, VEXA_RESULT_BLOCK{}), QOR_ERR_BUFFER);
    VEXA_FIRM_DATA_BLOCK firm{};
    firm.length = 4;
    std::memcpy(firm.text, "ABC\n", 4);
    EXPECT_EQ(call(handleFirmWrite, firm), QOR_ERR_BUFFER);
    EXPECT_EQ(firm.text[3], '\n');  // not edited when nothing is sent
    EXPECT_EQ(call(handleGetFirmVersion, VEXA_FIRM_VERSION_BLOCK{}), QOR_ERR_BUFFER);
    EXPECT_TRUE(ports_->log().empty());
}

TEST_F(MaintenanceTest, ResetDeviceIsRefusedWhileAnotherProcessHasInputPointsRegistered) {
    registerProcess(kCaller);
    registerProcess(kOther);
    notifyInput(kOther, 5);
    notifyInput(kCaller, 12);
    setOutputWord(0, 0x00FF);
    device_->deviceState.store(kStateResumed);

    ports_->record(true);
    EXPECT_EQ(call(handleResetDevice, VEXA_PROCESS_BLOCK{kCaller, 0}), QOR_ERR_IN_USE);
    EXPECT_TRUE(ports_->log().empty());
    EXPECT_EQ(device_->deviceState.load(), kStateResumed);
    EXPECT_TRUE(hasRegistrations(kCaller));

    // The other process gives up its points and keeps only its error notification.
    notifyInput(kOther, 5, 0);
    auto notifyError = kernel::Request::create(kernel::MajorFunction::DeviceControl);
    notifyError->setRequestorProcessId(kOther);
    VEXA_NOTIFY_ERROR_BLOCK on{kOther, 0, 0, 0};
    ASSERT_EQ(handleNotifyErrorStatus(*device_, *notifyError, on), Status::Success);
    ASSERT_EQ(on.result, QOR_OK);

    ports_->record(true);
    EXPECT_EQ(call(handleResetDevice, VEXA_PROCESS_BLOCK{kCaller, 0}), QOR_OK);
    EXPECT_EQ(device_->deviceState.load(), kStateOk);
    EXPECT_FALSE(hasRegistrations(kCaller));
    EXPECT_EQ(outputWord(0), 0);
    const std::vector<PortAccess> writes = ports_->writes();
    // The errors are reset and every input change masked.
    const auto has = [&](const PortAccess& a) {
        return std::find(writes.begin(), writes.end(), a) != writes.end();
    };
    EXPECT_TRUE(has(out32(hw::PORT_DATA, hw::CMD_ERROR_RESET))) << describe(writes);
    EXPECT_EQ(writes.back(), out16(hw::PORT_INT_STATUS, hw::INPUT_MASK_ALL));
    {
        kernel::SpinLockGuard guard(device_->deviceLock);
        // The other process keeps its error notification; the caller stays registered.
        EXPECT_EQ(findSlot(*device_, kOther)->errorNotificationOn, 1);
        EXPECT_NE(findSlot(*device_, kCaller), nullptr);
    }
    // An unregistered caller is told so and changes nothing.
    device_->deviceState.store(kStateResumed);
    EXPECT_EQ(call(handleResetDevice, VEXA_PROCESS_BLOCK{4300, 0}, 4300), QOR_ERR_NO_PROCESS);
    EXPECT_EQ(device_->deviceState.load(), kStateResumed);
}

TEST_F(MaintenanceTest, ResetDeviceClearsEveryDeviceState) {
    registerProcess(kCaller);
    for (std::int32_t state : {kStateResumed, kStateNoInterrupt, kStateNoBoard, kStateOk}) {
        device_->deviceState.store(state);
        EXPECT_EQ(call(handleResetDevice, VEXA_PROCESS_BLOCK{kCaller, 0}), QOR_OK) << state;
        EXPECT_EQ(device_->deviceState.load(), kStateOk) << state;
    }
}

// A field that runs past point 255 cannot be written by a data request, but its
// in-image points can be on (here from before the slave reported its new size): both
// the device reset and the power-down hook clear them, and leave the points of the
// image beyond other slaves alone.
TEST_F(MaintenanceTest, OutputClearingReachesFieldsThatRunPastTheImageEnd) {
    registerProcess(kCaller);
    for (const char* path : {"device reset", "power down"}) {
        setOutputWord(15, 0xFF00);
        setOutputWord(0, 0x00FF);
        setOutputWord(7, 0x1234);  // no slave there
        growLastSlavePastTheImage();
        if (std::string(path) == "device reset") {
            ASSERT_EQ(call(handleResetDevice, VEXA_PROCESS_BLOCK{kCaller, 0}), QOR_OK);
        } else {
            powerDown(*device_);
        }
        EXPECT_EQ(outputWord(15), 0) << path;
        EXPECT_EQ(outputWord(0), 0) << path;
        EXPECT_EQ(outputWord(7), 0x1234) << path;
    }
}

TEST_F(MaintenanceTest, PowerDownClearsEveryProcessNotificationsButKeepsTheProcesses) {
    registerProcess(kCaller);
    registerProcess(kOther);
    notifyInput(kOther, 3);
    auto notifyError = kernel::Request::create(kernel::MajorFunction::DeviceControl);
    notifyError->setRequestorProcessId(kCaller);
    VEXA_NOTIFY_ERROR_BLOCK on{kCaller, 0, 0, 0};
    ASSERT_EQ(handleNotifyErrorStatus(*device_, *notifyError, on), Status::Success);
    ports_->record(true);
    powerDown(*device_);
    EXPECT_FALSE(hasRegistrations(kOther));
    {
        kernel::SpinLockGuard guard(device_->deviceLock);
        EXPECT_EQ(findSlot(*device_, kCaller)->errorNotificationOn, 0);
        EXPECT_NE(findSlot(*device_, kOther), nullptr);
    }
    const std::vector<PortAccess> writes = ports_->writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2], out16(hw::PORT_INT_STATUS, hw::INPUT_MASK_ALL));
    EXPECT_EQ(writes.back(), out16(hw::PORT_INT_MASK_HIGH, hw::UPPER_MASK_ERRORS_OFF));
}

}  // namespace
}  // namespace vexa::driver::test
