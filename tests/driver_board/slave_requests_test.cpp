// Slave requests through the driver against the simulator, in virtual time: the
// listing in its three modes, its failures and time-outs, the changed-directory path,
// information words, parameters with the board's refusals, and ID changes.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/hardware_context.h"
#include "tests/driver_board/device_fixture.h"

namespace vexa::driver::test {
namespace {

using board::MasterFault;
using board::SlaveFault;

// The demo bus as listed: mixed slaves under both IDs.
const std::vector<std::int16_t> kDemoIds = {0x000, 0x008, 0x010, 0x030, 0x034, 0x040, 0x083,
                                            0x200, 0x205, 0x228, 0x230, 0x234, 0x2F0};

// Fixture that starts the device on the demo bus before each test; its helpers fill a request
// block, send it through the client `c_`, and read the recorded port log back. `c_` stays null
// until a derived SetUp assigns it, and every helper dereferences it.
class SlaveRequestTest : public DeviceOnBoardFixture {
protected:
    void SetUp() override {
        DeviceOnBoardFixture::SetUp();
        startDevice(board::demoBus());
    }

    // The whole block is first filled with 0xEE bytes, so any field the driver leaves alone reads
    // 0xEEEE afterwards. The tests compare against that pattern to prove a field was not written;
    // only mode and result are set.
    VEXA_SLAVE_INFO_BLOCK list(std::int16_t mode) {
        VEXA_SLAVE_INFO_BLOCK b;
        std::memset(&b, 0xEE, sizeof b);
        b.mode = mode;
        b.result = 0;
        return request(*c_, IOCTL_VEXA_GET_SLAVE_INFO, b);
    }
    // The loop stops at `count` or at VEXA_MAX_LIST_ENTRIES, whichever comes first. An untouched
    // count of 0xEEEE is negative as int16 (-4370), so the loop does not run and the result is
    // empty.
    static std::vector<std::int16_t> idsOf(const VEXA_SLAVE_INFO_BLOCK& b) {
        std::vector<std::int16_t> ids;
        for (int i = 0; i < b.count && i < VEXA_MAX_LIST_ENTRIES; ++i) {
            ids.push_back(b.slaveId[i]);
        }
        return ids;
    }
    // The default value 0x5555 marks read requests. A case whose value comes back as 0x5555 shows
    // the driver did not write the field.
    VEXA_SLAVE_PARAM_BLOCK param(std::uint32_t code, std::int16_t id, std::int16_t number,
                                 std::int16_t value = 0x5555) {
        return request(*c_, code, VEXA_SLAVE_PARAM_BLOCK{id, number, value, 0, 0});
    }
    // Only the result code is returned. The test sees an ID change through `present` and
    // `netInfo`.
    std::uint32_t changeId(std::int16_t from, std::int16_t to) {
        return request(*c_, IOCTL_VEXA_REMOTE_ID_CHANGE, VEXA_ID_CHANGE_BLOCK{from, to, 0}).result;
    }
    // Every word is preset to 0xAAAA, so the words the driver does not fill keep that value in the
    // reply.
    VEXA_NET_INFO_BLOCK netInfo(std::int16_t id) {
        VEXA_NET_INFO_BLOCK b;
        std::fill(std::begin(b.word), std::end(b.word), 0xAAAA);
        b.slaveId = id;
        b.result = 0;
        return request(*c_, IOCTL_VEXA_GET_SLAVE_NET_INFO, b);
    }
    // Asks the driver's own device record, not the simulated board, whether it counts the ID as a
    // present slave.
    bool present(hw::SlaveId id) {
        return withRecord([id](DeviceRecord& d) NO_THREAD_SAFETY_ANALYSIS {
            return isPresentSlave(d.hardware, static_cast<std::int16_t>(id));
        });
    }
    // The command double words written to REG_COMMAND while recording.
    std::vector<std::uint32_t> commandsWritten() {
        // A command is a write to PORT_ADDRESS selecting REG_COMMAND as a double word, immediately
        // followed by a write to PORT_DATA; the data value is the command. The `i + 1 < size`
        // bound keeps the pair inside the log, and an empty or one-entry log yields no commands.
        const std::vector<PortAccess> log = ports_->log();
        const std::uint32_t select = hw::addressPortValue(hw::REG_COMMAND, hw::ACCESS_DWORD);
        std::vector<std::uint32_t> commands;
        for (std::size_t i = 0; i + 1 < log.size(); ++i) {
            if (log[i] == out32(hw::PORT_ADDRESS, select) && log[i + 1].write &&
                log[i + 1].offset == hw::PORT_DATA) {
                commands.push_back(log[i + 1].value);
            }
        }
        return commands;
    }
    // Counts only CMD_SLAVE_ACCESS commands, that is, how many slaves were read from the bus
    // during recording.
    std::size_t slaveAccesses() {
        const auto commands = commandsWritten();
        return static_cast<std::size_t>(
            std::count(commands.begin(), commands.end(), hw::CMD_SLAVE_ACCESS));
    }
    // A fault that the board latches until its next error reset, then goes away.
    void latchFault(hw::SlaveId id, SlaveFault fault) {
        // The fault is set and then cleared, with the board run after each step. The board is left
        // holding a latched status for a fault that no longer exists.
        ASSERT_TRUE(board_->setSlaveFault(id, fault, true).ok());
        runBoard();
        ASSERT_TRUE(board_->setSlaveFault(id, fault, false).ok());
        runBoard();
    }
    // Returns 0 both when the ID has no entry and when its entry holds 0, so the tests cannot tell
    // those two apart.
    std::uint32_t accumulatedStatus(hw::SlaveId id) {
        const VEXA_ERROR_STATUS_BLOCK s = errorStatus(*c_, 0);
        for (int i = 0; i < s.count; ++i) {
            if (s.slaveId[i] == static_cast<std::int16_t>(id)) {
                return s.status[i];
            }
        }
        return 0;
    }

    // Assigned by ListingTest::SetUp. It must be set before any helper runs.
    Client* c_ = nullptr;
};

// Binds the helpers to client 1001 once the base SetUp has started the device.
class ListingTest : public SlaveRequestTest {
protected:
    void SetUp() override {
        SlaveRequestTest::SetUp();
        c_ = &client(1001);
    }
};

// Every mode lists the slaves with their words and point counts; a re-detection reads
// every slave afresh, the current directory sends no slave command at all.
TEST_F(ListingTest, ModesListTheSlavesWithTheirWords) {
    // `slaveCommands` is the exact number of slave accesses, and `firstCommands` must be a prefix
    // of the commands written. Mode 0 expects no command at all (an empty prefix always matches).
    // Mode 1 starts with clear and address recognition and reads each of the 13 slaves. Mode 2
    // starts with clear and directory refresh, with no slave access.
    struct Case {
        std::int16_t mode;
        std::size_t slaveCommands;
        std::vector<std::uint32_t> firstCommands;
    } cases[] = {
        {0, 0, {}},
        {1, kDemoIds.size(), {hw::CMD_CLEAR, hw::CMD_ADDRESS_RECOGNITION}},
        {2, 0, {hw::CMD_CLEAR, hw::CMD_DIRECTORY_REFRESH}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Recording is switched on per case, so the counts below cover only this listing.
        ports_->record(true);
        const std::int64_t start = clock_.nowNanoseconds();
        const VEXA_SLAVE_INFO_BLOCK b = list(c.mode);
        ASSERT_EQ(b.result, QOR_OK);
        // kDemoIds holds 13 IDs, hence the 13 × 10 ms = 130,000,000 ns lower bound on elapsed
        // virtual time.
        EXPECT_EQ(idsOf(b), kDemoIds);
        EXPECT_EQ(slaveAccesses(), c.slaveCommands);
        const auto commands = commandsWritten();
        ASSERT_GE(commands.size(), c.firstCommands.size());
        EXPECT_TRUE(std::equal(c.firstCommands.begin(), c.firstCommands.end(), commands.begin()));
        // 10 ms after each slave.
        EXPECT_GE(clock_.nowNanoseconds() - start, 13 * 10'000'000);
        // word27 is not always the ID: for 0x230 and 0x234 the table expects 0x030 and 0x034. The
        // point counts are checked per slave, e.g. 0x000 with 0 inputs and 8 outputs.
        struct Entry {
            std::int16_t id;
            std::uint16_t word27, word28, inputs, outputs;
        } entries[] = {
            {0x000, 0x000, 0, 0, 8},   {0x030, 0x030, 412, 4, 4}, {0x205, 0x205, 405, 32, 0},
            {0x230, 0x030, 412, 4, 4}, {0x234, 0x034, 420, 8, 8}, {0x2F0, 0x2F0, 350, 16, 0},
        };
        for (const Entry& e : entries) {
            // Position of the entry in the listing. This relies on every entry ID being in
            // kDemoIds; otherwise `at` would equal its size.
            const auto at = std::find(kDemoIds.begin(), kDemoIds.end(), e.id) - kDemoIds.begin();
            EXPECT_EQ(b.word27[at], e.word27) << e.id;
            EXPECT_EQ(b.word28[at], e.word28) << e.id;
            EXPECT_EQ(b.inputPoints[at], e.inputs) << e.id;
            EXPECT_EQ(b.outputPoints[at], e.outputs) << e.id;
        }
        // Slot 13, the first one past the listed slaves, must still hold the fill pattern.
        EXPECT_EQ(b.word27[kDemoIds.size()], 0xEEEE);  // past the list: as sent
    }
}

TEST_F(ListingTest, FailedListingsLeaveCountAndIdsAsSent) {
    struct Case {
        const char* name;
        std::int16_t mode;
        std::uint32_t result;
    } rejected[] = {{"mode 7", 7, QOR_ERR_AUTO_ADDRESS}, {"mode -1", -1, QOR_ERR_AUTO_ADDRESS}};
    for (const Case& c : rejected) {
        ports_->record(true);
        const VEXA_SLAVE_INFO_BLOCK b = list(c.mode);
        EXPECT_EQ(b.result, c.result) << c.name;
        // The cast is needed because count is signed; 0xEEEE is the fill pattern from `list`.
        EXPECT_EQ(b.count, static_cast<std::int16_t>(0xEEEE)) << c.name;
        EXPECT_EQ(b.slaveId[0], static_cast<std::int16_t>(0xEEEE)) << c.name;
        EXPECT_TRUE(ports_->log().empty()) << c.name;
    }
    // With the master fault, every mode fails with QOR_ERR_MASTER. Only the command log is
    // required to be empty here, since ports may still be read to find the fault.
    board_->setMasterFault(MasterFault::TransmissionPowerLow, true);
    runBoard();
    for (std::int16_t mode : {0, 1, 2}) {
        ports_->record(true);
        const VEXA_SLAVE_INFO_BLOCK b = list(mode);
        EXPECT_EQ(b.result, QOR_ERR_MASTER) << mode;
        EXPECT_EQ(b.count, static_cast<std::int16_t>(0xEEEE)) << mode;
        EXPECT_TRUE(commandsWritten().empty()) << mode;
    }
}

// A stuck bus processor: the refresh gives up after 8000 polls 10 ms apart, the
// re-detection after its 500 ms settle time and 1200 sleeps of 100 ms.
TEST_F(ListingTest, StuckBusProcessorTimesOutInVirtualTime) {
    // One stuck bus processor serves both cases, mode 2 first.
    board_->setMasterFault(MasterFault::CpuStuck, true);
    struct Case {
        std::int16_t mode;
        std::int64_t fromMs, toMs;
    } cases[] = {{2, 80'000, 80'500}, {1, 120'500, 121'000}};
    for (const Case& c : cases) {
        const std::int64_t start = clock_.nowNanoseconds();
        const VEXA_SLAVE_INFO_BLOCK b = list(c.mode);
        // Integer division truncates to whole milliseconds before the window is checked.
        const std::int64_t elapsedMs = (clock_.nowNanoseconds() - start) / 1'000'000;
        EXPECT_EQ(b.result, QOR_ERR_TIMEOUT) << c.mode;
        EXPECT_EQ(b.count, static_cast<std::int16_t>(0xEEEE)) << c.mode;
        EXPECT_GE(elapsedMs, c.fromMs) << c.mode;
        EXPECT_LT(elapsedMs, c.toMs) << c.mode;
    }
}

// Another tool moved a slave: mode 0 finds the board's directory changed, so the
// accumulated error status is reset and every listed slave is read from the bus.
TEST_F(ListingTest, ChangedDirectoryRefreshesEverySlaveAndResetsTheErrors) {
    // The low-voltage status is latched and collected first, so the later reset can be seen to
    // clear it.
    latchFault(0x205, SlaveFault::LowVoltage);
    ASSERT_EQ(accumulatedStatus(0x205), hw::SS_LOW_VOLTAGE);
    // Moving a slave on the board changes its directory behind the driver's back.
    ASSERT_TRUE(board_->moveSlave(0x228, 0x260).ok());
    runBoard();
    ports_->record(true);
    const VEXA_SLAVE_INFO_BLOCK b = list(0);
    ASSERT_EQ(b.result, QOR_OK);
    // Expected listing: 0x228 removed and 0x260 inserted before 0x2F0, keeping ascending order (…,
    // 0x234, 0x260, 0x2F0).
    std::vector<std::int16_t> moved = kDemoIds;
    moved.erase(std::find(moved.begin(), moved.end(), 0x228));
    moved.insert(std::find(moved.begin(), moved.end(), 0x2F0), 0x260);
    EXPECT_EQ(idsOf(b), moved);
    // Every listed slave is read, 13 in all, because the directory changed.
    EXPECT_EQ(slaveAccesses(), moved.size());
    EXPECT_EQ(commandsWritten().front(), hw::CMD_CLEAR);
    // The error reset comes right after the clear command, and it is what empties the accumulated
    // status checked below.
    EXPECT_EQ(commandsWritten()[1], hw::CMD_ERROR_RESET);
    EXPECT_FALSE(present(0x228));
    EXPECT_EQ(accumulatedStatus(0x205), 0u);
    EXPECT_EQ(errorStatus(*c_, 0).count, 0);

    // Listed again, nothing has changed: no slave command.
    ports_->record(true);
    // A second listing with an unchanged directory sends no slave access.
    EXPECT_EQ(list(0).result, QOR_OK);
    EXPECT_EQ(slaveAccesses(), 0u);

    // A slave that does not answer while the slaves are read afresh: the listing is
    // there, the request ends with a time-out.
    ASSERT_TRUE(board_->moveSlave(0x260, 0x228).ok());
    // The slave is moved back and the processor made stuck, so the re-read fails. The IDs are
    // still listed, while word27 of the first slave keeps the fill pattern.
    runBoard();
    board_->setMasterFault(MasterFault::CpuStuck, true);
    const VEXA_SLAVE_INFO_BLOCK stuck = list(0);
    EXPECT_EQ(stuck.result, QOR_ERR_TIMEOUT);
    EXPECT_EQ(idsOf(stuck), kDemoIds);
    EXPECT_EQ(stuck.word27[0], 0xEEEE);
}

// An information request sends no command. Word 1 for 0x205 is 405, the same value that word28
// holds in the listing.
TEST_F(ListingTest, NetInfoReadsTheInformationBlockWithoutACommand) {
    ports_->record(true);
    const VEXA_NET_INFO_BLOCK b = netInfo(0x205);
    EXPECT_EQ(b.result, QOR_OK);
    // Words 2 and 3 must keep the 0xAAAA preset. Words 7 and 8 are copied from the reply itself,
    // so they are checked only for being non-zero.
    const std::uint16_t expected[9] = {0x205,  405,    0xAAAA,    0xAAAA,   0x001F,
                                       0x0103, 0x0102, b.word[7], b.word[8]};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(b.word[i], expected[i]) << i;
    }
    EXPECT_NE(b.word[7] | b.word[8], 0) << "serial number";
    EXPECT_TRUE(commandsWritten().empty());
    // 0x201 is absent, 0x100 is not a valid slave ID, and -1 is negative. Each is refused with
    // word 0 left as sent.
    for (std::int16_t id : {0x201, 0x100, -1}) {
        const VEXA_NET_INFO_BLOCK bad = netInfo(id);
        EXPECT_EQ(bad.result, QOR_ERR_SLAVE_ID) << id;
        EXPECT_EQ(bad.word[0], 0xAAAA) << id;
    }
}

TEST_F(ListingTest, ParameterReadsAndWritesWithTheBoardsRefusals) {
    // The hardware error stays set for the whole test, which keeps 0x228 in error for its two
    // cases.
    ASSERT_TRUE(board_->setSlaveFault(0x228, SlaveFault::HardwareError, true).ok());
    runBoard();
    constexpr std::uint32_t kRead = IOCTL_VEXA_READ_SLAVE_PARAM;
    constexpr std::uint32_t kWrite = IOCTL_VEXA_WRITE_SLAVE_PARAM;
    // Cases run in order and depend on each other. The write of 7 is seen by the later reads, and
    // the refused writes leave it at 7. A read returns the parameter in `value`, a refusal returns
    // `value` as sent, and reading the read-only parameter 19 yields 19.
    struct Case {
        const char* name;
        std::uint32_t code;
        std::int16_t id, number, value;
        std::uint32_t result;
        std::int16_t valueBack;
    } cases[] = {
        {"read", kRead, 0x205, 1, 0x5555, QOR_OK, 3},
        {"write", kWrite, 0x205, 1, 7, QOR_OK, 7},
        {"read back", kRead, 0x205, 1, 0x5555, QOR_OK, 7},
        {"read-only parameter", kRead, 0x205, 19, 0x5555, QOR_OK, 19},
        {"write out of range", kWrite, 0x205, 1, 16, QOR_ERR_PARAM_VALUE, 16},
        {"write read-only", kWrite, 0x205, 19, 1, QOR_ERR_PARAM_ACCESS, 1},
        {"unchanged by refusals", kRead, 0x205, 1, 0x5555, QOR_OK, 7},
        {"read, slave in error", kRead, 0x228, 1, 0x5555, QOR_ERR_PARAM_TARGET, 0x5555},
        {"write, slave in error", kWrite, 0x228, 1, 2, QOR_ERR_PARAM_TARGET, 2},
        {"read number 0", kRead, 0x205, 0, 0x5555, QOR_ERR_PARAM_NUMBER, 0x5555},
        {"write number 20", kWrite, 0x205, 20, 1, QOR_ERR_PARAM_NUMBER, 1},
        {"number before ID", kRead, 0x201, 20, 0x5555, QOR_ERR_SLAVE_ID, 0x5555},
        {"absent ID", kWrite, 0x201, 1, 1, QOR_ERR_SLAVE_ID, 1},
        {"invalid ID", kRead, 0x100, 1, 0x5555, QOR_ERR_SLAVE_ID, 0x5555},
    };
    // Recording restarts per case so that the command check below covers only this request.
    for (const Case& c : cases) {
        ports_->record(true);
        const VEXA_SLAVE_PARAM_BLOCK b = param(c.code, c.id, c.number, c.value);
        EXPECT_EQ(b.result, c.result) << c.name;
        EXPECT_EQ(b.value, c.valueBack) << c.name;
        // Number and ID errors are decided without writing any command.
        if (c.result == QOR_ERR_PARAM_NUMBER || c.result == QOR_ERR_SLAVE_ID) {
            EXPECT_TRUE(commandsWritten().empty()) << c.name;
        }
    }
    // With the bus processor stuck, a valid read and a valid write both end in a time-out.
    board_->setMasterFault(MasterFault::CpuStuck, true);
    EXPECT_EQ(param(kRead, 0x205, 1).result, QOR_ERR_TIMEOUT);
    EXPECT_EQ(param(kWrite, 0x205, 1, 1).result, QOR_ERR_TIMEOUT);
}

// The error reset that starts a parameter access must not lose a status the board
// holds: it is collected first.
TEST_F(ListingTest, StatusesPresentBeforeASlaveAccessAreKept) {
    // The latched short circuit has not been collected by any status request before the parameter
    // write.
    latchFault(0x200, SlaveFault::IoShortCircuit);  // not collected by anyone yet
    ASSERT_EQ(param(IOCTL_VEXA_WRITE_SLAVE_PARAM, 0x205, 2, 1).result, QOR_OK);
    // The status survives the write's error reset because the driver collected it into the
    // accumulated status first.
    EXPECT_EQ(accumulatedStatus(0x200), hw::SS_IO_SHORT_CIRCUIT);
}

// Refused cases come first and the accepted one last, so 0x228 is still at 0x228 for every
// refusal.
TEST_F(ListingTest, IdChangeRefusedAndAccepted) {
    struct Case {
        const char* name;
        std::int16_t from, to;
        std::uint32_t result;
    } cases[] = {
        {"input slave to the output side", 0x228, 0x028, QOR_ERR_TARGET_ID},
        {"onto another slave's points", 0x228, 0x204, QOR_ERR_TARGET_ID},
        {"not a slave ID", 0x228, 0x128, QOR_ERR_TARGET_ID},
        {"absent current ID", 0x201, 0x260, QOR_ERR_SLAVE_ID},
        {"invalid current ID", 0x301, 0x260, QOR_ERR_SLAVE_ID},
        {"accepted", 0x228, 0x260, QOR_OK},
    };
    for (const Case& c : cases) {
        ports_->record(true);
        EXPECT_EQ(changeId(c.from, c.to), c.result) << c.name;
        // A refused current ID causes no port access at all. Refused target IDs are not held to
        // that.
        if (c.result == QOR_ERR_SLAVE_ID) {
            EXPECT_TRUE(ports_->log().empty()) << c.name;
        }
    }
    // The directory was refreshed: the slave answers under its new ID only.
    EXPECT_FALSE(present(0x228));
    // The driver's record lists the slave under 0x260 only.
    EXPECT_TRUE(present(0x260));
    // The information block now reports the new ID in word 0.
    EXPECT_EQ(netInfo(0x260).word[0], 0x260);
    board_->setMasterFault(MasterFault::CpuStuck, true);
    // Changing it back while the bus processor is stuck times out.
    EXPECT_EQ(changeId(0x260, 0x228), QOR_ERR_TIMEOUT);
}

}  // namespace
}  // namespace vexa::driver::test
