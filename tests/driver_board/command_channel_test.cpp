// The command sequences against the simulator: the exact writes and delays, the
// outcomes the board's answers lead to, and the time-outs of a bus processor that
// stops answering, all in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "driver/command_channel.h"
#include "driver/register_access.h"
#include "tests/driver_board/board_fixture.h"

namespace vexa::driver::test {
namespace {

using board::SlaveKind;

constexpr std::uint32_t kWordAt = 0x01000000;
constexpr std::uint32_t kOddWordAt = 0x02000000;
constexpr std::uint32_t kDwordAt = 0x03000000;

// One expected write and its time after the sequence's first write.
struct TimedWrite {
    PortAccess access;
    // Compared with (timeNs - t0) / 1000, which truncates to whole microseconds: a write 1 000 999
    // ns after the first counts as 1000.
    std::int64_t afterUs;
};

// A command is two 32-bit writes: REG_COMMAND's address tagged with kDwordAt on PORT_ADDRESS, then
// the value on PORT_DATA. Both halves are expected in the same microsecond.
std::vector<TimedWrite> command(std::uint32_t value, std::int64_t us) {
    return {{out32(hw::PORT_ADDRESS, kDwordAt | hw::REG_COMMAND), us},
            {out32(hw::PORT_DATA, value), us}};
}
// The address's low bit picks the channel. Address 0x1001 is odd, so it goes out tagged kOddWordAt
// and its data on PORT_DATA_ODD; an even address uses kWordAt and PORT_DATA.
std::vector<TimedWrite> word(hw::BoardAddress a, std::uint16_t v, std::int64_t us) {
    const bool odd = (a & 1) != 0;
    return {{out32(hw::PORT_ADDRESS, (odd ? kOddWordAt : kWordAt) | a), us},
            {out16(odd ? hw::PORT_DATA_ODD : hw::PORT_DATA, v), us}};
}
// A lone 16-bit write with no address step. The cases use it for the interrupt mask writes that
// bracket the reset command in the masked sequences.
std::vector<TimedWrite> port(hw::PortOffset offset, std::uint16_t v, std::int64_t us) {
    return {{out16(offset, v), us}};
}
// Joins the parts in order, so an expected list reads step by step like the sequence it checks.
std::vector<TimedWrite> cat(std::initializer_list<std::vector<TimedWrite>> parts) {
    std::vector<TimedWrite> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Prints every logged access, offsets and values in hex and times in microseconds since t0, so a
// failed match shows the whole actual sequence.
std::string describe(const std::vector<PortAccess>& log, std::int64_t t0) {
    std::ostringstream o;
    for (const PortAccess& a : log) {
        o << std::hex << "out" << a.width << "(" << a.offset << ", 0x" << a.value << ") @"
          << std::dec << (a.timeNs - t0) / 1000 << "us\n";
    }
    return o.str();
}

// Five slaves covering the output, input and mixed kinds. Only slave 0x200, at index 1, gets
// parameter settings, and the parameter tests rely on them.
board::BusDescription testBus() {
    board::BusDescription bus;
    bus.slaves = {slave(0x000, SlaveKind::Output, 8), slave(0x200, SlaveKind::Input, 4),
                  slave(0x228, SlaveKind::Input, 8), slave(0x030, SlaveKind::Mixed, 8),
                  slave(0x240, SlaveKind::Mixed, 9)};
    // params[0] is parameter 1, so ReadParameter(hw, 0x200, 1) first returns 3.
    bus.slaves[1].params[0] = 3;
    // With parameter 1 limited to 0..15, writing 99 ends in SlaveStatusBit2 while writing 9
    // succeeds.
    bus.slaves[1].paramRanges[0] = {0, 15};
    // Bit n-1 marks parameter n read-only. Bit 18 is parameter 19, whose write ends in
    // SlaveStatusBit3.
    bus.slaves[1].readOnlyParams = 1u << 18;
    return bus;
}

class CommandTest : public BoardFixture {
protected:
    // Runs `fn` with the device lock held and the context, recording the ports.
    template <typename F>
    auto run(F&& fn) {
        // Each case reads its log from writes().front(), so recording is switched on just before
        // the sequence and the log must hold only this run's accesses.
        ports_->record(true);
        return withHardware(fn);
    }
    // Zero means the directory lists no slave under id, which is how the tests check for presence
    // and absence.
    std::uint16_t blockOf(hw::SlaveId id) {
        return withHardware(
            [id](HardwareContext& hw) { return hw.infoBlockAddress[hw::slaveSlot(id)]; });
    }
};

// Each sequence must write exactly its listed ports, in order, at its listed microsecond offsets
// from its first write, and nothing more.
TEST_F(CommandTest, SequencesWriteTheirStepsWithTheirDelays) {
    startBoard(testBus());
    // WriteParameter's expected steps include the value word at block200 + 1, so the directory
    // must already know 0x200.
    const std::uint16_t block200 = blockOf(0x200);
    ASSERT_NE(block200, 0);
    struct Case {
        const char* name;
        std::function<void(HardwareContext&)> fn;
        std::vector<TimedWrite> expected;
    } cases[] = {
        {"ResetErrors", [](HardwareContext& hw) { ResetErrors(hw); },
         cat({command(0, 0), command(1, 1000)})},
        {"ResetErrorsMasked", [](HardwareContext& hw) { ResetErrorsMasked(hw); },
         cat({command(0, 0), port(hw::PORT_INT_MASK_HIGH, 0xFF, 1000), command(1, 1000),
              port(hw::PORT_INT_MASK_HIGH, 0x7F, 1000)})},
        {"RequestStatusRefresh", [](HardwareContext& hw) { RequestStatusRefresh(hw); },
         cat({command(0, 0), command(4, 1000)})},
        {"RefreshDirectory", [](HardwareContext& hw) { RefreshDirectory(hw); },
         cat({command(0, 0), command(0x20000, 1000)})},
        {"ReadSlave", [](HardwareContext& hw) { ReadSlave(hw, 0x200); },
         cat({command(0, 0), word(hw::REG_CMD_KIND, 0, 1000), word(hw::REG_CMD_TARGET, 0x200, 1000),
              command(0x10000, 1000)})},
        {"ReadParameter", [](HardwareContext& hw) { (void)ReadParameter(hw, 0x200, 1); },
         cat({command(0, 0), port(hw::PORT_INT_MASK_HIGH, 0xFF, 1000), command(1, 1000),
              port(hw::PORT_INT_MASK_HIGH, 0x7F, 1000), command(0, 1000),
              word(hw::REG_CMD_KIND, 0, 2000), word(hw::REG_CMD_TARGET, 0x200, 2000),
              command(0x10000, 3000)})},
        {"WriteParameter", [](HardwareContext& hw) { WriteParameter(hw, 0x200, 1, 9); },
         cat({command(0, 0), port(hw::PORT_INT_MASK_HIGH, 0xFF, 1000), command(1, 1000),
              port(hw::PORT_INT_MASK_HIGH, 0x7F, 1000), command(0, 1000),
              word(static_cast<hw::BoardAddress>(block200 + 1), 9, 2000),
              word(hw::REG_CMD_KIND, 1, 2000), word(hw::REG_CMD_TARGET, 0x200, 2000),
              command(0x10000, 3000)})},
        {"ChangeId", [](HardwareContext& hw) { ChangeId(hw, 0x228, 0x2A0); },
         cat({command(0, 0), port(hw::PORT_INT_MASK_HIGH, 0xFF, 1000), command(1, 1000),
              port(hw::PORT_INT_MASK_HIGH, 0x7F, 1000), command(0, 1000), command(1, 2000),
              word(hw::REG_CMD_KIND, 2, 3000), word(hw::REG_CMD_TARGET, 0x228, 3000),
              word(hw::REG_CMD_NEW_ID, 0x2A0, 3000), command(0x10000, 3000),
              // the directory refresh that follows, after the 100 ms settle stall
              // and at least one 100 us poll
              command(0, 103100), command(0x20000, 104100)})},
    };
    for (const Case& c : cases) {
        run(c.fn);
        std::vector<PortAccess> writes = ports_->writes();
        // Asserted first so the index loop below cannot run past the actual writes.
        ASSERT_GE(writes.size(), c.expected.size()) << c.name;
        // Times are taken from the sequence's own first write, so the virtual time at which each
        // case runs does not matter.
        const std::int64_t t0 = writes.front().timeNs;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(writes[i], c.expected[i].access) << c.name << " write " << i << "\n"
                                                       << describe(writes, t0);
            EXPECT_EQ((writes[i].timeNs - t0) / 1000, c.expected[i].afterUs)
                << c.name << " write " << i;
        }
        // Nothing else is written but the directory refresh after ChangeId.
        EXPECT_EQ(writes.size(), c.expected.size()) << c.name << "\n" << describe(writes, t0);
    }
}

// Measures the gap from the slave access command to the first handshake address write after it,
// for both the read and the write forms.
TEST_F(CommandTest, ParameterSequencesWaitTheirSettleTimeBeforePolling) {
    startBoard(testBus());
    for (bool write : {false, true}) {
        run([&](HardwareContext& hw) {
            if (write) {
                WriteParameter(hw, 0x200, 1, 4);
            } else {
                (void)ReadParameter(hw, 0x200, 1);
            }
        });
        const std::vector<PortAccess> log = ports_->log();
        std::int64_t commandAt = -1;
        std::int64_t firstPollAt = -1;
        // Once the command has been seen, the first handshake address write ends the scan, so
        // commandAt is the last command before that poll.
        for (std::size_t i = 0; i + 1 < log.size(); ++i) {
            if (log[i] == out32(hw::PORT_DATA, hw::CMD_SLAVE_ACCESS)) {
                commandAt = log[i].timeNs;
            }
            if (commandAt >= 0 && log[i] == out32(hw::PORT_ADDRESS, kWordAt | hw::REG_HANDSHAKE)) {
                firstPollAt = log[i].timeNs;
                break;
            }
        }
        // -1 means no handshake poll followed the command.
        ASSERT_GE(firstPollAt, 0);
        // busy wait of 100 ms, then one 10 us stall before the first poll
        EXPECT_GE(firstPollAt - commandAt, 100'010'000);
        EXPECT_LT(firstPollAt - commandAt, 100'100'000);
    }
}

// Runs each sequence against a working board and checks the outcome its answer maps to.
TEST_F(CommandTest, OutcomesOfTheBoardsAnswers) {
    startBoard(testBus());
    withHardware([](HardwareContext& hw) {
        EXPECT_EQ(RequestStatusRefresh(hw), CommandOutcome::Done);
        EXPECT_EQ(RefreshDirectory(hw), CommandOutcome::Done);
        EXPECT_EQ(ReadSlave(hw, 0x200), CommandOutcome::Done);

        ParameterRead p = ReadParameter(hw, 0x200, 1);
        EXPECT_EQ(p.outcome, CommandOutcome::Done);
        // The value set by params[0] in testBus.
        EXPECT_EQ(p.value, 3);
        EXPECT_EQ(WriteParameter(hw, 0x200, 1, 9), CommandOutcome::Done);
        p = ReadParameter(hw, 0x200, 1);
        EXPECT_EQ(p.outcome, CommandOutcome::Done);
        EXPECT_EQ(p.value, 9);
        // 99 is outside the parameter's range; parameter 19 is read-only.
        EXPECT_EQ(WriteParameter(hw, 0x200, 1, 99), CommandOutcome::SlaveStatusBit2);
        EXPECT_EQ(WriteParameter(hw, 0x200, 19, 1), CommandOutcome::SlaveStatusBit3);
        // The slave status that the failed writes left is reset by them.
        EXPECT_EQ(ReadDword(hw, hw::REG_STATUS_TABLE_HIGH) & 0xC, 0u);
        // No slave answers at 0x2FF: the master reports a parameter access error.
        EXPECT_EQ(ReadParameter(hw, 0x2FF, 1).outcome, CommandOutcome::ParameterError);
        EXPECT_EQ(WriteParameter(hw, 0x2FF, 1, 1), CommandOutcome::ParameterError);

        EXPECT_EQ(ChangeId(hw, 0x228, 0x200), CommandOutcome::Refused);  // 0x200 is taken
        // The refused change leaves 0x228 listed. These tests index input IDs directly with id -
        // 0x100.
        EXPECT_NE(hw.infoBlockAddress[0x228 - 0x100], 0);
        EXPECT_EQ(ChangeId(hw, 0x228, 0x2A0), CommandOutcome::Done);
        // The directory was refreshed by the change.
        EXPECT_EQ(hw.infoBlockAddress[0x228 - 0x100], 0);
        EXPECT_NE(hw.infoBlockAddress[0x2A0 - 0x100], 0);
        // The new ID carries the 8 input points that 0x228 had in testBus.
        EXPECT_EQ(hw.inputPoints[0x2A0 - 0x100], 8);
    });
}

// Parameter numbers 0, 20 and -1 are refused before any port access, while 1 and 19 reach the
// board in other tests. No port, read or write, is touched.
TEST_F(CommandTest, ParameterNumberOutOfRangeWritesNothing) {
    startBoard(testBus());
    for (int n : {0, 20, -1}) {
        run([n](HardwareContext& hw) {
            EXPECT_EQ(ReadParameter(hw, 0x200, n).outcome,
                      CommandOutcome::ParameterNumberOutOfRange);
            EXPECT_EQ(WriteParameter(hw, 0x200, n, 1), CommandOutcome::ParameterNumberOutOfRange);
        });
        EXPECT_TRUE(ports_->log().empty()) << n;
    }
}

TEST_F(CommandTest, DirectoryRefreshReadsAddressesAndPointCounts) {
    startBoard(testBus());
    withHardware([](HardwareContext& hw) {
        // Counts of an absent ID survive the refresh, but the ID stays absent.
        hw.inputPoints[0x2A0 - 0x100] = 7;
        hw.outputPoints[0x2A0 - 0x100] = 3;
        ASSERT_EQ(RefreshDirectory(hw), CommandOutcome::Done);
        EXPECT_EQ(hw.infoBlockAddress[0x2A0 - 0x100], 0);
        EXPECT_EQ(hw.inputPoints[0x2A0 - 0x100], 7);
        EXPECT_EQ(hw.outputPoints[0x2A0 - 0x100], 3);
        // A mixed slave's points are split evenly into inputs and outputs. The 8-point slave at
        // 0x030 also appears at 0x030 + 0x200.
        struct Case {
            hw::SlaveId id;
            int in, out;
        } cases[] = {
            {0x000, 0, 8}, {0x200, 4, 0}, {0x228, 8, 0},
            {0x030, 4, 4}, {0x230, 4, 4},  // mixed, 8 points: listed under both IDs
            {0x240, 4, 4},                 // mixed, 9 points: the odd point is dropped
        };
        for (const Case& c : cases) {
            const int slot = hw::slaveSlot(c.id);
            EXPECT_NE(hw.infoBlockAddress[slot], 0) << std::hex << c.id;
            EXPECT_EQ(hw.inputPoints[slot], c.in) << std::hex << c.id;
            EXPECT_EQ(hw.outputPoints[slot], c.out) << std::hex << c.id;
        }
    });
}

TEST_F(CommandTest, AddressRecognitionRefreshesAddressesOnly) {
    startBoard(testBus());
    withHardware([](HardwareContext& hw) {
        hw.inputPoints[0x200 - 0x100] = 33;  // stale count: recognition keeps it
        // A stale address for an ID with no slave is cleared by the recognition.
        hw.infoBlockAddress[0x201 - 0x100] = 0x1234;
    });
    const std::int64_t t0 = clock_.nowNanoseconds();
    // Takes the device rather than a context, so it is called outside withHardware.
    EXPECT_EQ(RecognizeAddresses(*device_), CommandOutcome::Done);
    // The board takes 3 s; the driver settles 500 ms and polls every 100 ms.
    EXPECT_GE(clock_.nowNanoseconds() - t0, 3'000'000'000);
    // The board needs 3 s. The 3.7 s bound leaves room for the 500 ms settle and the 100 ms
    // polling step after the board ends.
    EXPECT_LT(clock_.nowNanoseconds() - t0, 3'700'000'000);
    withHardware([](HardwareContext& hw) {
        EXPECT_NE(hw.infoBlockAddress[0x200 - 0x100], 0);
        EXPECT_EQ(hw.infoBlockAddress[0x201 - 0x100], 0);
        EXPECT_EQ(hw.inputPoints[0x200 - 0x100], 33);
    });
}

TEST_F(CommandTest, MasterNotReadyStopsDirectorySequencesBeforeAnyCommand) {
    startBoard(testBus());
    // After runBoard lets the board take up the fault, the status word's low three bits read 3.
    // Both directory sequences then stop on that reading.
    board_->setMasterFault(board::MasterFault::TransmissionPowerLow, true);
    runBoard();
    ports_->record(true);
    EXPECT_EQ(withHardware([](HardwareContext& hw) {
                  EXPECT_EQ(ReadWord(hw, hw::REG_MASTER_STATUS) & 0x7, 0x3);
                  return RefreshDirectory(hw);
              }),
              CommandOutcome::MasterNotReady);
    EXPECT_EQ(RecognizeAddresses(*device_), CommandOutcome::MasterNotReady);
    // Reads of the status word are allowed, but no write may happen.
    EXPECT_TRUE(ports_->writes().empty()) << describe(ports_->writes(), 0);
}

// After StopBoard, every sequence must return NotInitialised without reading or writing any port.
TEST_F(CommandTest, ContextNotInitialisedTouchesNoPort) {
    startBoard(testBus());
    StopBoard(*device_);
    ports_->record(true);
    withHardware([](HardwareContext& hw) {
        EXPECT_EQ(ResetErrors(hw), CommandOutcome::NotInitialised);
        EXPECT_EQ(ResetErrorsMasked(hw), CommandOutcome::NotInitialised);
        EXPECT_EQ(RequestStatusRefresh(hw), CommandOutcome::NotInitialised);
        EXPECT_EQ(RefreshDirectory(hw), CommandOutcome::NotInitialised);
        EXPECT_EQ(ReadSlave(hw, 0x200), CommandOutcome::NotInitialised);
        EXPECT_EQ(ReadParameter(hw, 0x200, 1).outcome, CommandOutcome::NotInitialised);
        EXPECT_EQ(WriteParameter(hw, 0x200, 1, 1), CommandOutcome::NotInitialised);
        EXPECT_EQ(ChangeId(hw, 0x200, 0x201), CommandOutcome::NotInitialised);
    });
    EXPECT_EQ(RecognizeAddresses(*device_), CommandOutcome::NotInitialised);
    EXPECT_TRUE(ports_->log().empty());
}

// A bus processor that stops answering: every waiting sequence ends in its
// time-out after its stated polling time, in virtual time.
TEST_F(CommandTest, StuckBusProcessorEndsEverySequenceInItsTimeout) {
    // With the bus processor stuck, each sequence must time out within a fixed window of virtual
    // milliseconds.
    startBoard(testBus());
    board_->setMasterFault(board::MasterFault::CpuStuck, true);
    struct Case {
        const char* name;
        std::function<CommandOutcome()> fn;
        std::int64_t minMs, maxMs;
    } cases[] = {
        {"RequestStatusRefresh",
         [this] {
             return withHardware([](HardwareContext& hw) { return RequestStatusRefresh(hw); });
         },
         10'001, 10'001},
        {"RefreshDirectory",
         [this] { return withHardware([](HardwareContext& hw) { return RefreshDirectory(hw); }); },
         80'001, 80'100},
        {"RecognizeAddresses", [this] { return RecognizeAddresses(*device_); }, 120'501, 120'510},
        {"ReadSlave",
         [this] { return withHardware([](HardwareContext& hw) { return ReadSlave(hw, 0x200); }); },
         1'001, 1'001},
        {"ReadParameter",
         [this] {
             return withHardware(
                 [](HardwareContext& hw) { return ReadParameter(hw, 0x200, 1).outcome; });
         },
         1'103, 1'104},
        {"WriteParameter",
         [this] {
             return withHardware(
                 [](HardwareContext& hw) { return WriteParameter(hw, 0x200, 1, 2); });
         },
         1'103, 1'104},
        {"ChangeId",
         [this] {
             return withHardware([](HardwareContext& hw) { return ChangeId(hw, 0x200, 0x2A0); });
         },
         1'103, 1'103},
    };
    // Elapsed time is truncated to whole milliseconds before it is checked against the window.
    for (const Case& c : cases) {
        const std::int64_t t0 = clock_.nowNanoseconds();
        EXPECT_EQ(c.fn(), CommandOutcome::Timeout) << c.name;
        const std::int64_t ms = (clock_.nowNanoseconds() - t0) / 1'000'000;
        EXPECT_GE(ms, c.minMs) << c.name;
        EXPECT_LE(ms, c.maxMs) << c.name;
    }
    // Once the processor runs again, the next sequence's clear step starts afresh.
    board_->setMasterFault(board::MasterFault::CpuStuck, false);
    // The timeouts leave nothing behind that blocks the next sequence once the fault is cleared.
    EXPECT_EQ(withHardware([](HardwareContext& hw) { return ReadSlave(hw, 0x200); }),
              CommandOutcome::Done);
}

// The clock of a test that asks, at every stall, whether the device lock is free:
// time itself is the fixture's virtual clock.
class LockProbeClock final : public kernel::Clock {
public:
    // Counts, at each stall, whether the device lock could be taken, while time still comes from
    // the fixture's virtual clock.
    LockProbeClock(kernel::VirtualClock& time, kernel::SpinLock& lock) : time_(time), lock_(lock) {}
    std::int64_t nowNanoseconds() const override { return time_.nowNanoseconds(); }
    void stallMicroseconds(std::uint32_t us) override {
        // The lock is released at once, so the probe never holds it past the check.
        if (lock_.tryAcquire()) {
            lock_.release();
            ++free;
        } else {
            ++held;
        }
        // Delegated after the check so virtual time still moves and the driver's timeouts still
        // run out.
        time_.stallMicroseconds(us);
    }
    std::int64_t performanceCounter() override { return time_.performanceCounter(); }
    std::int64_t performanceFrequency() const override { return time_.performanceFrequency(); }
    void yieldProcessor() override {}
    void sleepMilliseconds(std::uint32_t ms) override { time_.sleepMilliseconds(ms); }
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::int64_t timeoutNs, const std::function<bool()>& ready) override {
        return time_.waitFor(cv, lock, timeoutNs, ready);
    }
    // Read by the test after the request. held counts stalls made under the device lock, free
    // counts the others.
    long free = 0;
    long held = 0;

private:
    kernel::VirtualClock& time_;
    kernel::SpinLock& lock_;
};

// A status refresh the processor never ends (CPU reset, firmware update mode) polls
// for 10 s. The request's own form polls stepwise: between polls the device lock is
// free, so every other request of every process goes on meanwhile (held for the 10 s,
// it stalled them all; the block fuzzer found it).
TEST_F(CommandTest, AnUnansweredStatusRefreshLeavesTheDeviceLockFreeBetweenPolls) {
    startBoard(testBus());
    board_->setMasterFault(board::MasterFault::CpuStuck, true);
    // The probe wraps clock_, so time stays virtual while every stall also checks deviceLock.
    LockProbeClock probe(clock_, device_->deviceLock);
    // Installed as the current clock so the driver's stalls go through it. It is restored before
    // the follow-up refresh.
    kernel::setCurrentClock(&probe);
    const std::int64_t t0 = clock_.nowNanoseconds();
    // The device form takes the lock itself around each step, unlike the context form that
    // withHardware runs.
    EXPECT_EQ(RequestStatusRefresh(*device_), CommandOutcome::Timeout);
    kernel::setCurrentClock(&clock_);
    EXPECT_EQ((clock_.nowNanoseconds() - t0) / 1'000'000, 10'001);
    EXPECT_EQ(probe.held, 1);  // the clear step's 1 ms, part of writing the command
    // One unlocked stall per poll, with kStatusRefreshPolls polls in all.
    EXPECT_EQ(probe.free, static_cast<long>(kStatusRefreshPolls));
    // Once the processor runs again, the same refresh is done.
    board_->setMasterFault(board::MasterFault::CpuStuck, false);
    EXPECT_EQ(RequestStatusRefresh(*device_), CommandOutcome::Done);
}

// A board whose completion bit never falls: the directory refresh gives up after its
// bound and reads no directory.
class StuckDoneBit final : public kernel::PortBackend {
public:
    // Answers from the last address written. Master status reads as normal operation, so the
    // refresh starts, and the handshake always reads done, so the bit never falls.
    std::uint16_t in16(std::uint32_t) override {
        switch (address_ & 0xFFFF) {
            case hw::REG_MASTER_STATUS:
                return hw::MS_NORMAL_OPERATION;
            case hw::REG_HANDSHAKE:
                return hw::HS_COMMAND_DONE;
            default:
                return 0;
        }
    }
    std::uint32_t in32(std::uint32_t) override { return 0; }
    void out16(std::uint32_t, std::uint16_t) override {}
    // Only PORT_ADDRESS writes are kept; data writes are dropped.
    void out32(std::uint32_t offset, std::uint32_t value) override {
        if (offset == hw::PORT_ADDRESS) {
            address_ = value;
        }
    }

private:
    std::uint32_t address_ = 0;  // single-threaded use
};

TEST_F(CommandTest, DirectoryRefreshBoundsTheWaitForTheCompletionBitToFall) {
    // Replaces the simulator with the stuck backend before the board is started.
    useBackend(std::make_unique<StuckDoneBit>());
    ASSERT_TRUE(StartBoard(*device_));
    ports_->record(true);
    const std::int64_t t0 = clock_.nowNanoseconds();
    EXPECT_EQ(withHardware([](HardwareContext& hw) { return RefreshDirectory(hw); }),
              CommandOutcome::Timeout);
    const std::int64_t elapsed = clock_.nowNanoseconds() - t0;
    // The extra 1 ms matches the clear step's 1 ms seen in the sequence timings. The upper bound
    // leaves 10 ms of slack.
    EXPECT_GE(elapsed, (1 + kCompletionBitFallLimitMs) * 1'000'000);
    EXPECT_LT(elapsed, (1 + kCompletionBitFallLimitMs) * 1'000'000 + 10'000'000);
    // No address written may name the directory, so the refresh gave up before reading it.
    for (const PortAccess& a : ports_->writes()) {
        EXPECT_NE(a.value & 0xFFFF, hw::REG_SLAVE_DIRECTORY) << "directory read";
    }
}

}  // namespace
}  // namespace vexa::driver::test
