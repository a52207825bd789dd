// The board through its ports, as a driver reaches it, on a virtual time counter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include "board/intel_hex.h"
#include "tests/board/rig.h"

namespace vexa::board::test {
namespace {

// ---------------------------------------------------------------------------
// Port protocol
// ---------------------------------------------------------------------------

TEST(BoardPorts, WordsAndDoubleWordsThroughTheirLanes) {
    Rig r;
    r.writeWord(REG_OUTPUT_AREA + 2, 0x1234);  // even: code 1, PORT_DATA
    r.writeWord(REG_OUTPUT_AREA + 3, 0xABCD);  // odd: code 2, PORT_DATA + 2
    EXPECT_EQ(r.readWord(REG_OUTPUT_AREA + 2), 0x1234);
    EXPECT_EQ(r.readWord(REG_OUTPUT_AREA + 3), 0xABCD);
    // The double word at +2 pairs the lanes low half first: +2 gives the low word, +3 the high
    // word, so 0x1234 and 0xABCD read as 0xABCD1234.
    EXPECT_EQ(r.readDword(REG_OUTPUT_AREA + 2), 0xABCD1234u);
    // The reverse direction: a double word written at +4 splits into 0x7788 at +4 and 0x5566 at
    // +5.
    r.writeDword(REG_OUTPUT_AREA + 4, 0x55667788);
    EXPECT_EQ(r.readWord(REG_OUTPUT_AREA + 4), 0x7788);
    EXPECT_EQ(r.readWord(REG_OUTPUT_AREA + 5), 0x5566);
}

// Each access here is one the board does not decode. Every case runs on a fresh rig, so no effect
// can carry into the next. Afterwards the output, master status, input and directory words must
// read as they did before.
TEST(BoardPorts, AccessesTheBoardDoesNotDecodeChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> access;
    };
    const Case cases[] = {
        {"odd lane written with the even code",
         [](Rig& r) {
             r.board->out32(PORT_ADDRESS, addressPortValue(REG_OUTPUT_AREA + 1, ACCESS_WORD));
             r.board->out16(PORT_DATA_ODD, 0xFFFF);
         }},
        {"even lane written with the odd code",
         [](Rig& r) {
             r.board->out32(PORT_ADDRESS, addressPortValue(REG_OUTPUT_AREA, ACCESS_WORD_ODD));
             r.board->out16(PORT_DATA, 0xFFFF);
         }},
        {"double word written with a word code",
         [](Rig& r) {
             r.board->out32(PORT_ADDRESS, addressPortValue(REG_OUTPUT_AREA, ACCESS_WORD));
             r.board->out32(PORT_DATA, 0xFFFFFFFF);
         }},
        {"unknown access code",
         [](Rig& r) {
             r.board->out32(PORT_ADDRESS, addressPortValue(REG_OUTPUT_AREA, 0x07));
             r.board->out16(PORT_DATA, 0xFFFF);
         }},
        {"address beyond the board",
         [](Rig& r) {
             // Bits set above the register address put the target outside the board's decoded
             // range.
             r.board->out32(PORT_ADDRESS, 0x01010000u | REG_OUTPUT_AREA);
             r.board->out16(PORT_DATA, 0xFFFF);
         }},
        {"read-only word", [](Rig& r) { r.writeWord(REG_MASTER_STATUS, 0xFFFF); }},
        {"input image", [](Rig& r) { r.writeWord(REG_INPUT_AREA, 0xFFFF); }},
        {"directory", [](Rig& r) { r.writeWord(REG_SLAVE_DIRECTORY + 1, 0xFFFF); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        // Master status is captured rather than compared with a constant, so the check holds
        // whatever its power-on value is.
        const std::uint16_t master = r.readWord(REG_MASTER_STATUS);
        c.access(r);
        EXPECT_EQ(r.readDword(REG_OUTPUT_AREA), 0u);
        EXPECT_EQ(r.readWord(REG_MASTER_STATUS), master);
        EXPECT_EQ(r.readWord(REG_INPUT_AREA), 0u);
        EXPECT_EQ(r.readWord(REG_SLAVE_DIRECTORY + 1), 0u);
    }
    // Two undecoded reads on one rig. Each answers all ones in its own width, and the board counts
    // both, which the dump shows as two protocol errors. The loop above used separate rigs, so it
    // adds nothing to this count.
    Rig r;
    r.board->out32(PORT_ADDRESS, addressPortValue(REG_MASTER_STATUS, ACCESS_WORD));
    EXPECT_EQ(r.board->in32(PORT_DATA), 0xFFFFFFFFu) << "double word read with a word code";
    EXPECT_EQ(r.board->in16(PORT_INT_STATUS), 0xFFFF) << "16-bit read of the interrupt status";
    EXPECT_NE(r.board->dump().find("protocol errors 2"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Command channel
// ---------------------------------------------------------------------------

TEST(BoardCommands, HandshakeAndDurations) {
    // The expected durations are the default Timing values, matching the rig built here without
    // timing of its own.
    const Timing t;
    struct Case {
        const char* what;
        std::uint32_t code;
        std::int64_t duration;
        std::uint16_t runningBit;
    };
    // A zero duration marks the command that completes at once. A zero running bit marks commands
    // whose run shows as handshake 0, with neither the completion bit nor a running flag set.
    const Case cases[] = {
        {"address recognition", CMD_ADDRESS_RECOGNITION, t.addressRecognitionNs,
         HS_RECOGNITION_RUNNING},
        {"status refresh", CMD_STATUS_REFRESH, t.statusRefreshNs, HS_STATUS_REFRESH_RUNNING},
        {"directory refresh", CMD_DIRECTORY_REFRESH, t.directoryRefreshNs, 0},
        {"slave access", CMD_SLAVE_ACCESS, t.slaveAccessNs, 0},
        {"error reset", CMD_ERROR_RESET, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        // The error reset leaves the completion bit set, and the check below confirms it. That way
        // the next command's start can be seen as that bit falling.
        r.command(CMD_ERROR_RESET);
        ASSERT_TRUE(r.readWord(REG_HANDSHAKE) & HS_COMMAND_DONE);
        // Kind and target describe a read of 0x205, a slave that is present, so the slave access
        // case has a valid job to run.
        r.writeWord(REG_CMD_KIND, ACCESS_KIND_READ);
        r.writeWord(REG_CMD_TARGET, 0x205);
        r.command(c.code);
        const std::uint16_t started = r.readWord(REG_HANDSHAKE);
        if (c.duration == 0) {
            EXPECT_EQ(started, HS_COMMAND_DONE);
            continue;
        }
        EXPECT_EQ(started, c.runningBit) << "completion falls, running bit rises";
        // The handshake changes exactly at the duration. A command lasting T still shows its
        // running bit at T-1 ns and only the completion bit at T.
        r.advance(c.duration - 1);
        EXPECT_EQ(r.readWord(REG_HANDSHAKE), c.runningBit);
        r.advance(1);
        EXPECT_EQ(r.readWord(REG_HANDSHAKE), HS_COMMAND_DONE);
        // Once the command has ended, master status must also report ready.
        EXPECT_TRUE(masterReady(r.readWord(REG_MASTER_STATUS)));
    }
}

TEST(BoardCommands, ClearCancelsAndUnknownCodesAreNotAnswered) {
    Rig r;
    r.command(CMD_ADDRESS_RECOGNITION);
    EXPECT_EQ(r.block(0x205), 0) << "the directory is rebuilt by the recognition";
    // Writing the clear code during the recognition cancels it: the handshake drops to 0 at once,
    // and no completion appears even after ten seconds of virtual time.
    r.writeDword(REG_COMMAND, CMD_CLEAR);
    EXPECT_EQ(r.readWord(REG_HANDSHAKE), 0);
    EXPECT_NE(r.block(0x205), 0) << "a cancelled recognition puts the directory back";
    r.advance(10'000 * kMs);
    EXPECT_EQ(r.readWord(REG_HANDSHAKE), 0);
    // 0x00000003 is not a command the board knows. It starts nothing, and no completion shows
    // within ten seconds.
    r.command(0x00000003);
    r.advance(10'000 * kMs);
    EXPECT_EQ(r.readWord(REG_HANDSHAKE), 0);
    // A new command without a clear step drops the completion bit of the previous one.
    r.command(CMD_ERROR_RESET);
    r.writeDword(REG_COMMAND, CMD_DIRECTORY_REFRESH);
    EXPECT_EQ(r.readWord(REG_HANDSHAKE), 0);
    // The refresh still runs to its end, so waitDone reports a positive time.
    EXPECT_GT(r.waitDone(), 0);
}

TEST(BoardCommands, CommandsWrittenAsWordsLatchOnTheHighWord) {
    Rig r;
    // After the clear, writing only the high word is enough to start the directory refresh. The
    // handshake drops to 0, and completion comes after exactly the refresh duration.
    r.writeDword(REG_COMMAND, CMD_CLEAR);
    r.writeWord(REG_COMMAND + 1, CMD_DIRECTORY_REFRESH >> 16);
    EXPECT_EQ(r.readWord(REG_HANDSHAKE), 0);
    EXPECT_EQ(r.waitDone(), Timing{}.directoryRefreshNs);
}

TEST(BoardCreate, RefusesWhatDoesNotHoldTogether) {
    // Returns the error text, or an empty string when creation succeeds, so each check is a
    // comparison with an expected message.
    auto refused = [](const BusDescription& bus, BoardOptions o) {
        auto made = Board::create(bus, std::move(o));
        return made.ok() ? std::string() : made.error();
    };
    BoardOptions good;
    // Only the clock is set here, and creation succeeds. With default options and no clock,
    // creation fails with the time-source message.
    good.clock = [] { return std::int64_t{0}; };
    EXPECT_EQ(refused(demoBus(), good), "");
    EXPECT_EQ(refused(demoBus(), BoardOptions{}), "board: no time source");
    // A negative duration, a slave duplicated so that its points overlap its own copy, and a
    // setting value of 17 are each refused.
    BoardOptions negative = good;
    negative.timing.slaveAccessNs = -1;
    EXPECT_NE(refused(demoBus(), negative), "");
    BusDescription overlapping = demoBus();
    overlapping.slaves.push_back(overlapping.slaves.front());
    EXPECT_NE(refused(overlapping, good).find("overlap"), std::string::npos);
    BusDescription badSetting = demoBus();
    badSetting.settings[SET_DATA_CHECK] = 17;
    EXPECT_NE(refused(badSetting, good), "");
}

// ---------------------------------------------------------------------------
// Directory and information blocks
// ---------------------------------------------------------------------------

TEST(BoardDirectory, EverySlaveKindHasItsEntriesAndBlock) {
    Rig r;
    struct Case {
        SlaveId id;
        std::uint16_t kindSize;
        std::uint16_t model;
        SlaveId alsoListedAs;  // 0xFFFF: only under its own ID
    };
    const Case cases[] = {
        {0x000, kindSizeWord(KIND_OUTPUT, 8), 0x0401, 0xFFFF},
        {0x040, kindSizeWord(KIND_OUTPUT, 64), 0xA30A, 0xFFFF},
        {0x205, kindSizeWord(KIND_INPUT, 32), 0x0103, 0xFFFF},
        {0x030, 0x0087, 0x0700, 0x230},  // mixed: 4 in + 4 out
        {0x234, kindSizeWord(KIND_MIXED, 16), 0x0702, 0x034},
    };
    std::vector<std::uint16_t> blocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::uint16_t b = r.block(c.id);
        ASSERT_GE(b, INFO_BLOCK_AREA);
        blocks.push_back(b);
        EXPECT_EQ(r.readWord(b + INFO_KIND_SIZE), c.kindSize);
        EXPECT_EQ(r.readWord(b + INFO_MODEL_CODE), c.model);
        // A single-side slave reports its full ID, since the 0x2FF mask keeps every bit. A mixed
        // slave reports only the low byte, the same for both its IDs; e.g. 0x234 & 0xFF = 0x34.
        EXPECT_EQ(r.readWord(b + INFO_SLAVE_OWN_ID),
                  c.id & (c.alsoListedAs == 0xFFFF ? 0x2FF : 0xFF));
        if (c.alsoListedAs != 0xFFFF) {
            // Both IDs of a mixed slave lead to one and the same information block.
            EXPECT_EQ(r.block(c.alsoListedAs), b);
        }
        // Parameters to write and as reported, the read-only parameter 19 included.
        EXPECT_EQ(r.readWord(b + INFO_PARAM_WRITE + 1), 3);
        EXPECT_EQ(r.readWord(b + INFO_PARAM_REPORTED + 1), 3);
        // Parameter 19 is reported as 0x10 plus the model's low nibble: model 0x0103 gives 0x13,
        // and 0xA30A gives 0x1A.
        EXPECT_EQ(r.readWord(b + INFO_PARAM_REPORTED + 19), 0x10 + (c.model & 0xF));
    }
    // After sorting, any two slaves sharing a block would show up as equal neighbours.
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end()) << "distinct blocks";
    EXPECT_EQ(r.readWord(r.block(0x228) + INFO_SENSING_LEVEL), 377);
    // IDs without a slave give block 0. The 0x1xx IDs lie between the output side and the input
    // side and are not slave IDs at all.
    for (SlaveId absent : {0x001, 0x100, 0x1FF, 0x201, 0x2FF}) {
        EXPECT_EQ(r.block(absent), 0) << absent;
    }
}

TEST(BoardDirectory, BusChangesAreNoticedOnTheNextCycle) {
    Timing instant;
    // With zero access time, a slave access finishes without the test advancing through a
    // duration.
    instant.slaveAccessNs = 0;
    Rig r(demoBus(), instant);
    SlaveConfig added;
    added.id = 0x250;
    added.kind = SlaveKind::Input;
    added.points = 4;
    added.model = 0x0100;
    // addSlave changes the bus at once, but the board's directory learns of the change only on the
    // next cycle. A second add of the same slave is refused because its points are taken.
    ASSERT_TRUE(r.board->addSlave(added).ok());
    ASSERT_FALSE(r.board->addSlave(added).ok()) << "points taken";
    r.slaveAccess(ACCESS_KIND_WRITE_PARAM, 0x250);  // before a cycle has seen it
    r.waitDone();
    // No cycle has run since the add, so the board does not know 0x250 and answers with the
    // parameter error.
    EXPECT_TRUE(r.readWord(REG_MASTER_STATUS) & MS_PARAM_ACCESS_ERROR);
    ASSERT_TRUE(r.board->setInput(0x228, 0xFF).ok());
    r.cycles(1);
    // 0x228 sits at point 40, which is word 2 bit 8, so 0xFF lands as 0xFF00.
    ASSERT_EQ(r.readWord(REG_INPUT_AREA + 2), 0xFF00);
    // The sensing level shows in the block immediately. With the low-sensing-level fault set, the
    // block reports 3 instead of the 12 that was set.
    ASSERT_TRUE(r.board->setSensingLevel(0x205, 12).ok());
    EXPECT_EQ(r.readWord(r.block(0x205) + INFO_SENSING_LEVEL), 12);
    ASSERT_TRUE(r.board->setSlaveFault(0x205, SlaveFault::LowSensingLevel, true).ok());
    EXPECT_EQ(r.readWord(r.block(0x205) + INFO_SENSING_LEVEL), 3);
    ASSERT_TRUE(r.board->removeSlave(0x228).ok());
    // Removal clears the slave's input points at once, without waiting for a cycle.
    EXPECT_EQ(r.readWord(REG_INPUT_AREA + 2), 0) << "its points fall to 0";
    EXPECT_FALSE(r.board->removeSlave(0x228).ok());
    ASSERT_TRUE(r.board->moveSlave(0x083, 0x090).ok());
    // After the move, 0x083 no longer exists, so a second move from it is refused.
    EXPECT_FALSE(r.board->moveSlave(0x083, 0x091).ok());
    // This read clears what was latched so far, so the directory-changed bit read after the cycle
    // comes from these bus changes.
    r.board->in32(PORT_INT_STATUS);
    r.cycles(1);
    EXPECT_NE(r.block(0x250), 0);
    EXPECT_EQ(r.block(0x228), 0);
    EXPECT_EQ(r.block(0x083), 0);
    EXPECT_NE(r.block(0x090), 0);
    EXPECT_EQ(r.readWord(r.block(0x090) + INFO_SLAVE_OWN_ID), 0x090);
    EXPECT_TRUE(r.board->in32(PORT_INT_STATUS) & INT_DIRECTORY_CHANGED);
    // A recognition hands out the blocks afresh, in ID order.
    r.command(CMD_ADDRESS_RECOGNITION);
    EXPECT_EQ(r.waitDone(), Timing{}.addressRecognitionNs);
    // 0x000 is the lowest ID, so it takes the first block of the area.
    EXPECT_EQ(r.block(0x000), INFO_BLOCK_AREA);
}

// ---------------------------------------------------------------------------
// Slave accesses: parameters and ID change
// ---------------------------------------------------------------------------

TEST(BoardSlaveAccess, ParameterWrites) {
    struct Case {
        const char* what;
        SlaveId id;
        int param;
        std::uint16_t value;
        std::uint16_t expectMaster;  // MS_PARAM_ACCESS_ERROR or 0
        std::uint32_t expectStatus;
        std::uint16_t expectReported;
    };
    // In range, the value 9 is reported and written back. Out of range (16) and read-only (19) are
    // refused by the slave through its status, and the reported values stay 3 and 0x13. A missing
    // slave gives the master's parameter error and no slave status.
    const Case cases[] = {
        {"in range", 0x205, 1, 9, 0, 0, 9},
        {"out of range", 0x205, 1, 16, 0, SS_PARAM_OUT_OF_RANGE, 3},
        {"read-only", 0x205, 19, 1, 0, SS_PARAM_ACCESS, 0x13},
        {"mixed slave by its output-side ID", 0x030, 2, 1, 0, 0, 1},
        {"no such slave", 0x206, 1, 1, MS_PARAM_ACCESS_ERROR, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        // 0x206 has no block, so 0x205's block gives the write somewhere to land. The access
        // itself still names 0x206.
        const std::uint16_t b = r.block(c.id == 0x206 ? 0x205 : c.id);
        r.writeWord(b + INFO_PARAM_WRITE + c.param, c.value);
        r.slaveAccess(ACCESS_KIND_WRITE_PARAM, c.id);
        EXPECT_EQ(r.waitDone(), Timing{}.slaveAccessNs);
        EXPECT_EQ(r.readWord(REG_MASTER_STATUS) & MS_PARAM_ACCESS_ERROR, c.expectMaster);
        if (c.expectMaster != 0) {
            continue;
        }
        EXPECT_EQ(r.slaveStatus(c.id), c.expectStatus);
        EXPECT_EQ(r.readWord(REG_MASTER_STATUS) & MS_SLAVE_STATUS,
                  c.expectStatus ? MS_SLAVE_STATUS : 0);
        // A read access refreshes the reported parameters and overwrites the write area with them,
        // so a refused value does not stay there.
        r.slaveAccess(ACCESS_KIND_READ, c.id);
        r.waitDone();
        EXPECT_EQ(r.readWord(b + INFO_PARAM_REPORTED + c.param), c.expectReported);
        EXPECT_EQ(r.readWord(b + INFO_PARAM_WRITE + c.param), c.expectReported);
        // Only the written parameter was sent: a later write of another one succeeds.
        r.command(CMD_ERROR_RESET);
        r.writeWord(b + INFO_PARAM_WRITE + 5, 200);
        r.slaveAccess(ACCESS_KIND_WRITE_PARAM, c.id);
        r.waitDone();
        EXPECT_EQ(r.slaveStatus(c.id), 0u);
    }
}

TEST(BoardSlaveAccess, UnreachableSlavesAndUnknownKindsAnswerWithTheParameterError) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> setUp;
        std::uint16_t kind;
    };
    // Builds a set-up step that sets fault f on 0x205 and fails the case if the board refuses it.
    auto slaveFault = [](SlaveFault f) {
        return [f](Rig& r) { ASSERT_TRUE(r.board->setSlaveFault(0x205, f, true).ok()); };
    };
    auto none = [](Rig&) {};
    const Case cases[] = {
        {"hardware error, read", slaveFault(SlaveFault::HardwareError), ACCESS_KIND_READ},
        {"hardware error, write", slaveFault(SlaveFault::HardwareError), ACCESS_KIND_WRITE_PARAM},
        {"DP-DN disconnection", slaveFault(SlaveFault::DpDnDisconnection), ACCESS_KIND_READ},
        {"master error",
         [](Rig& r) { r.board->setMasterFault(MasterFault::TransmissionPowerLow, true); },
         ACCESS_KIND_WRITE_PARAM},
        {"unknown kind", none, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        c.setUp(r);
        r.slaveAccess(c.kind, 0x205);
        EXPECT_EQ(r.waitDone(), Timing{}.slaveAccessNs) << "answered like any access";
        EXPECT_TRUE(r.readWord(REG_MASTER_STATUS) & MS_PARAM_ACCESS_ERROR);
    }
    // The next access starts with the bit cleared.
    Rig r;
    // Kind 3 sets the parameter error bit. The next read access must drop that bit as soon as it
    // starts, which is checked before waitDone, and the bit must still be clear after the access
    // completes.
    r.slaveAccess(3, 0x205);
    r.waitDone();
    r.slaveAccess(ACCESS_KIND_READ, 0x205);
    EXPECT_FALSE(r.readWord(REG_MASTER_STATUS) & MS_PARAM_ACCESS_ERROR);
    r.waitDone();
    EXPECT_FALSE(r.readWord(REG_MASTER_STATUS) & MS_PARAM_ACCESS_ERROR);
}

TEST(BoardSlaveAccess, IdChange) {
    struct Case {
        SlaveId from;
        SlaveId to;
        bool refused;
    };
    const Case cases[] = {
        {0x083, 0x0A0, false},  // output slave to a free address
        {0x234, 0x0C0, false},  // mixed slave, named by its input ID, to an output-side ID
        {0x228, 0x2F8, true},   // points taken by 0x2F0
        {0x228, 0x028, true},   // input slave to the output side
        {0x228, 0x128, true},   // not a slave ID
        {0x2F0, 0x2F8, true},   // would run past point 255
        {0x229, 0x260, true},   // no slave there
        {0x000, 0x008, true},   // overlaps 0x008
    };
    // Refused or accepted, every case is answered after the ID-change duration. The block follows
    // the result: a refused change leaves it under the old ID, while an accepted one moves it to
    // the new ID and raises the directory-changed interrupt.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.from << " -> " << c.to);
        Rig r;
        const std::uint16_t b = r.block(c.from);
        r.slaveAccess(ACCESS_KIND_CHANGE_ID, c.from, c.to);
        EXPECT_EQ(r.waitDone(), Timing{}.idChangeNs);
        EXPECT_EQ((r.readWord(REG_MASTER_STATUS) & MS_ID_CHANGE_REFUSED) != 0, c.refused);
        if (c.refused) {
            EXPECT_EQ(r.block(c.from), b);
            continue;
        }
        EXPECT_EQ(r.block(c.from), 0);
        EXPECT_EQ(r.block(c.to), b);
        EXPECT_TRUE(r.board->in32(PORT_INT_STATUS) & INT_DIRECTORY_CHANGED);
    }
}

TEST(BoardSlaveAccess, DriverSequencesWithTheirDelays) {
    Rig r;
    // Clear, mask every upper source, error reset, then turn the error sources back on, so the
    // reset happens with all upper sources masked.
    auto resetErrorsMasked = [&] {
        r.writeDword(REG_COMMAND, CMD_CLEAR);
        r.board->out16(PORT_INT_MASK_HIGH, UPPER_MASK_ALL);
        r.writeDword(REG_COMMAND, CMD_ERROR_RESET);
        r.board->out16(PORT_INT_MASK_HIGH, UPPER_MASK_ERRORS_ON);
    };
    // Parameter write: value into the block, kind 1, then a 100 ms busy wait.
    const std::uint16_t b = r.block(0x228);
    resetErrorsMasked();
    r.writeDword(REG_COMMAND, CMD_CLEAR);
    // The 1 ms pauses and the single 100 ms wait follow the driver's sequence, and the access must
    // be finished by the end of that wait.
    r.advance(1 * kMs);
    r.writeWord(b + INFO_PARAM_WRITE + 4, 77);
    r.writeWord(REG_CMD_KIND, ACCESS_KIND_WRITE_PARAM);
    r.writeWord(REG_CMD_TARGET, 0x228);
    r.advance(1 * kMs);
    r.writeDword(REG_COMMAND, CMD_SLAVE_ACCESS);
    r.advance(100 * kMs);
    EXPECT_TRUE(r.readWord(REG_HANDSHAKE) & HS_COMMAND_DONE);
    EXPECT_EQ(r.readWord(REG_MASTER_STATUS) & MS_PARAM_ACCESS_ERROR, 0);
    EXPECT_EQ(r.slaveStatus(0x228), 0u);
    // The written 77 is what the slave reports afterwards, and the slave's status stays 0.
    EXPECT_EQ(r.readWord(b + INFO_PARAM_REPORTED + 4), 77);
    // ID change: error reset, then the access without a clear step in between.
    resetErrorsMasked();
    r.writeDword(REG_COMMAND, CMD_CLEAR);
    r.writeDword(REG_COMMAND, CMD_ERROR_RESET);
    r.advance(1 * kMs);
    r.writeWord(REG_CMD_KIND, ACCESS_KIND_CHANGE_ID);
    r.writeWord(REG_CMD_TARGET, 0x228);
    // 0x2E0 is free, so the change is accepted and the block moves there.
    r.writeWord(REG_CMD_NEW_ID, 0x2E0);
    r.writeDword(REG_COMMAND, CMD_SLAVE_ACCESS);
    EXPECT_EQ(r.readWord(REG_HANDSHAKE) & HS_COMMAND_DONE, 0) << "the error reset's bit fell";
    r.advance(100 * kMs);
    EXPECT_TRUE(r.readWord(REG_HANDSHAKE) & HS_COMMAND_DONE);
    EXPECT_EQ(r.readWord(REG_MASTER_STATUS) & MS_ID_CHANGE_REFUSED, 0);
    EXPECT_EQ(r.block(0x2E0), b);
    // The directory change raised the line. Input words were never unmasked on this rig, so the
    // read returns only that bit, and reading it drops the line.
    EXPECT_TRUE(r.line);
    EXPECT_EQ(r.board->in32(PORT_INT_STATUS), INT_DIRECTORY_CHANGED) << "input words masked";
    EXPECT_FALSE(r.line);
}

// ---------------------------------------------------------------------------
// Field bus and interrupts
// ---------------------------------------------------------------------------

TEST(BoardBus, InputsReachTheImageOnTheNextCycle) {
    Rig r;
    // 0x205 has 32 input points starting at point 5. All ones fill word 0 bits 5-15 (0xFFE0), all
    // of word 1, and word 2 bits 0-4 (0x001F).
    auto ticket = r.board->setInput(0x205, 0xFFFFFFFF);  // points 5-36
    ASSERT_TRUE(ticket.ok());
    // The ticket is the cycle that will carry the value. Until that cycle completes, the image
    // keeps its old contents.
    EXPECT_LT(r.board->completedCycles(), *ticket);
    EXPECT_EQ(r.readWord(REG_INPUT_AREA), 0);
    r.cycles(1);
    EXPECT_GE(r.board->completedCycles(), *ticket);
    EXPECT_EQ(r.readWord(REG_INPUT_AREA + 0), 0xFFE0);
    EXPECT_EQ(r.readWord(REG_INPUT_AREA + 1), 0xFFFF);
    EXPECT_EQ(r.readWord(REG_INPUT_AREA + 2), 0x001F);
    ASSERT_TRUE(r.board->setInput(0x030, 0x5).ok());   // mixed: 4 input points at 0x30
    ASSERT_TRUE(r.board->setInput(0x228, 0x81).ok());  // shares word 2 with 0x205
    r.cycles(1);
    // 0x228's 0x81 shifted to bit 8 joins the bits left by 0x205: 0x8100 | 0x001F = 0x811F.
    EXPECT_EQ(r.readWord(REG_INPUT_AREA + 2), 0x811F);
    // The input side of mixed 0x030 sits at point 0x30, which is word 3 bit 0, so 0x5 reads as
    // 0x0005.
    EXPECT_EQ(r.readWord(REG_INPUT_AREA + 3), 0x0005);
    EXPECT_FALSE(r.board->setInput(0x000, 1).ok()) << "output slave";
    EXPECT_FALSE(r.board->setInput(0x200, 0x10).ok()) << "above its 4 points";
}

// The time set-input reports for the carrying cycle is when that cycle ends: the
// value is not there a nanosecond before, and is there at that time.
TEST(BoardBus, TheCarryingCycleEndsAtTheTimeSetInputReports) {
    Rig r;
    r.now += 123'456;  // a phase inside a cycle
    std::int64_t at = 0;
    // `at` receives the virtual time at which the carrying cycle ends.
    auto ticket = r.board->setInput(0x205, 0x1, &at);
    ASSERT_TRUE(ticket.ok());
    EXPECT_GT(at, r.now);
    EXPECT_LE(at - r.now, 4100 * kUs);  // within the longest cycle
    // The clock is moved by hand without advancing the board; the reads below bring it up to date.
    // One ns before the end, nothing has arrived yet.
    r.now = at - 1;
    EXPECT_LT(r.board->completedCycles(), *ticket);
    EXPECT_EQ(r.readWord(REG_INPUT_AREA), 0);
    r.now = at;
    EXPECT_EQ(r.board->completedCycles(), *ticket);
    // Value 1 at point 5 is bit 5 of word 0, which reads 0x0020.
    EXPECT_EQ(r.readWord(REG_INPUT_AREA), 0x0020);
}

TEST(BoardBus, OutputsAreReceivedOnTheNextCycle) {
    Rig r;
    r.writeWord(REG_OUTPUT_AREA + 0, 0x0A5A);  // 0x000: bits 0-7, 0x008: bits 8-11
    r.writeDword(REG_OUTPUT_AREA + 4, 0xDEADBEEF);
    r.writeWord(REG_OUTPUT_AREA + 3, 0x00F0);  // mixed 0x234 outputs at points 0x34-0x3B
    // Outputs leave the image only with a cycle, so before it the slave still holds 0.
    EXPECT_EQ(*r.board->output(0x000), 0u);
    r.cycles(1);
    EXPECT_EQ(*r.board->output(0x000), 0x5Au);
    EXPECT_EQ(*r.board->output(0x008), 0xAu);
    EXPECT_EQ(*r.board->output(0x040), 0xDEADBEEFu);
    // Word 3 bits 4-7 (0xF0) are points 0x34-0x37, the first four outputs of the mixed slave, so
    // the slave receives 0x0F.
    EXPECT_EQ(*r.board->output(0x234), 0x0Fu);
    // 0x205 is an input slave and has no output to read.
    EXPECT_FALSE(r.board->output(0x205).ok());
}

TEST(BoardBus, CyclePeriodGrowsWithTransmissionPointsAndFarPointsAreNotCarried) {
    std::int64_t previous = 0;
    for (std::uint16_t code : {TP_CODE_32, TP_CODE_64, TP_CODE_128, TP_CODE_256}) {
        BusDescription bus = demoBus();
        bus.settings[SET_TRANSMISSION_POINTS] = code;
        Rig r(bus);
        const std::uint64_t c0 = r.board->completedCycles();
        r.advance(1000 * kMs);
        // The period is 1000 ms divided by the number of cycles completed in that second. Each
        // code's period must exceed the previous code's.
        const std::int64_t period =
            1000 * kMs / static_cast<std::int64_t>(r.board->completedCycles() - c0);
        EXPECT_GT(period, previous) << code;
        previous = period;
        // 0x2F0 sits at point 240, which is word 15 of the input image. Only the 256-point setting
        // carries that far.
        ASSERT_TRUE(r.board->setInput(0x2F0, 0xFFFF).ok());
        r.cycles(1);
        EXPECT_EQ(r.readWord(REG_INPUT_AREA + 15), code == TP_CODE_256 ? 0xFFFF : 0) << code;
    }
}

TEST(BoardInterrupts, InputWordsMasksAndReadClear) {
    Rig r;
    EXPECT_FALSE(r.line);
    ASSERT_TRUE(r.board->setInput(0x228, 1).ok());  // word 2
    r.cycles(1);
    EXPECT_FALSE(r.line) << "masked after power-on";
    // Writing this port sets the input-word mask, where a 0 bit unmasks. ~(1 << 2) unmasks word 2
    // alone, and the change already pending there raises the line at once.
    r.board->out16(PORT_INT_STATUS, static_cast<std::uint16_t>(~(1u << 2)));
    EXPECT_TRUE(r.line);
    // The read returns the changed word and clears it, lowering the line, so a second read finds
    // nothing.
    EXPECT_EQ(r.board->in32(PORT_INT_STATUS) & INT_INPUT_WORDS, 1u << 2);
    EXPECT_FALSE(r.line);
    EXPECT_EQ(r.board->in32(PORT_INT_STATUS), 0u);
    // The same value as before leaves word 2 unchanged.
    ASSERT_TRUE(r.board->setInput(0x228, 1).ok());  // no change: no interrupt
    r.cycles(1);
    EXPECT_FALSE(r.line);
    ASSERT_TRUE(r.board->setInput(0x200, 1).ok());  // word 0 stays masked
    r.cycles(1);
    EXPECT_FALSE(r.line);
    // Over the whole test the line rose exactly once and fell exactly once.
    EXPECT_EQ(r.lineChanges, (std::vector<bool>{true, false}));
}

TEST(BoardInterrupts, ErrorSourcesFollowTheUpperMask) {
    Rig r;
    // All input words are masked and the error sources are off. The fault latches but raises
    // nothing until the upper mask turns errors on, and that raises the line immediately.
    r.board->out16(PORT_INT_STATUS, INPUT_MASK_ALL);
    r.board->out16(PORT_INT_MASK_HIGH, UPPER_MASK_ERRORS_OFF);
    ASSERT_TRUE(r.board->setSlaveFault(0x205, SlaveFault::LowVoltage, true).ok());
    r.cycles(1);
    EXPECT_FALSE(r.line);
    r.board->out16(PORT_INT_MASK_HIGH, UPPER_MASK_ERRORS_ON);
    EXPECT_TRUE(r.line);
    EXPECT_EQ(r.board->in32(PORT_INT_STATUS), INT_SLAVE_STATUS);
    EXPECT_FALSE(r.line);
}

// The interrupt service's collection step as the driver runs it: master status,
// then the error maps as double words (IDs 16i..16i+31) and the status double word
// of every ID they name.
TEST(BoardInterrupts, CollectionStepFindsEverySlaveInErrorOnBothSides) {
    Rig r;
    // Returns nothing unless master status reports a slave status. The error map is read two words
    // at a time: bit j of the double word at word i names address 16*i + j, whose status double
    // word sits at table + 2*address. E.g. 0x2F0 has address 240 = 16*14 + 16, so word 14 bit 16,
    // with its status at table + 480.
    auto collect = [&r] {
        std::vector<std::pair<SlaveId, std::uint32_t>> listed;
        if ((r.readWord(REG_MASTER_STATUS) & MS_SLAVE_STATUS) == 0) {
            return listed;
        }
        // On the input side, INPUT_SIDE_BASE is added to the address to rebuild the ID.
        for (auto [map, table, base] :
             {std::tuple{REG_ERROR_MAP_LOW, REG_STATUS_TABLE_LOW, 0},
              std::tuple{REG_ERROR_MAP_HIGH, REG_STATUS_TABLE_HIGH, int{INPUT_SIDE_BASE}}}) {
            for (int i = 0; i < ERROR_MAP_WORDS; i += 2) {
                const std::uint32_t m = r.readDword(static_cast<BoardAddress>(map + i));
                for (int j = 0; j < 32; ++j) {
                    if (m & (1u << j)) {
                        const int address = 16 * i + j;
                        listed.emplace_back(
                            static_cast<SlaveId>(base + address),
                            r.readDword(static_cast<BoardAddress>(table + 2 * address)));
                    }
                }
            }
        }
        return listed;
    };
    const std::pair<SlaveId, SlaveFault> faults[] = {
        {0x000, SlaveFault::LowVoltage},
        {0x030, SlaveFault::IoShortCircuit},  // mixed: listed on both sides
        {0x205, SlaveFault::HardwareError},
        {0x2F0, SlaveFault::IoPowerLow},  // the last map word
    };
    for (auto [id, fault] : faults) {
        ASSERT_TRUE(r.board->setSlaveFault(id, fault, true).ok());
    }
    r.board->out16(PORT_INT_MASK_HIGH, UPPER_MASK_ERRORS_ON);
    r.cycles(1);
    EXPECT_TRUE(r.line);
    EXPECT_EQ(r.board->in32(PORT_INT_STATUS), INT_SLAVE_STATUS);
    using Listed = std::vector<std::pair<SlaveId, std::uint32_t>>;
    // Entries come in scan order, output side first. That is why 0x230, the input-side ID of mixed
    // 0x030, follows 0x205.
    EXPECT_EQ(collect(), (Listed{{0x000, SS_LOW_VOLTAGE},
                                 {0x030, SS_IO_SHORT_CIRCUIT},
                                 {0x205, SS_HARDWARE_ERROR},
                                 {0x230, SS_IO_SHORT_CIRCUIT},
                                 {0x2F0, SS_IO_POWER_LOW}}));
    for (auto [id, fault] : faults) {
        ASSERT_TRUE(r.board->setSlaveFault(id, fault, false).ok());
    }
    // The faults are cleared, then an error reset runs; after the next cycle both maps are empty.
    r.command(CMD_ERROR_RESET);
    r.cycles(1);
    EXPECT_EQ(collect(), Listed{});
    EXPECT_FALSE(r.line) << "clearing statuses raises nothing";
}

// ---------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------

TEST(BoardFaults, EverySlaveFaultReachesItsStatusBit) {
    struct Case {
        SlaveFault fault;
        std::uint32_t bit;
        bool needsStatusRefresh;
        bool stopsExchange;
    };
    // needsStatusRefresh: only the ID-duplicated fault shows up through a status refresh command
    // rather than through cycles alone. stopsExchange: while the fault is set, the mixed slave's
    // inputs do not reach the image.
    const Case cases[] = {
        {SlaveFault::HardwareError, SS_HARDWARE_ERROR, false, true},
        {SlaveFault::DpDnDisconnection, SS_DPDN_DISCONNECTION, false, true},
        {SlaveFault::IdDuplicated, SS_ID_DUPLICATED, true, false},
        {SlaveFault::IdUnallocated, SS_ID_UNALLOCATED, false, false},
        {SlaveFault::LowVoltage, SS_LOW_VOLTAGE, false, false},
        {SlaveFault::LowSensingLevel, SS_LOW_SENSING_LEVEL, false, false},
        {SlaveFault::IoDisconnection, SS_IO_DISCONNECTION, false, false},
        {SlaveFault::IoShortCircuit, SS_IO_SHORT_CIRCUIT, false, false},
        {SlaveFault::IoPowerLow, SS_IO_POWER_LOW, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(faultName(c.fault));
        Rig r;
        // The fault is set through 0x234 and cleared later through 0x034, the two IDs of the same
        // mixed slave.
        ASSERT_TRUE(r.board->setSlaveFault(0x234, c.fault, true).ok());  // mixed: both IDs
        ASSERT_TRUE(r.board->setInput(0x234, 0xFF).ok());
        r.cycles(1);
        if (c.needsStatusRefresh) {
            EXPECT_EQ(r.slaveStatus(0x234), 0u);
            r.command(CMD_STATUS_REFRESH);
            r.waitDone();
        }
        EXPECT_EQ(r.slaveStatus(0x234), c.bit);
        EXPECT_EQ(r.slaveStatus(0x034), c.bit);
        // Address 0x34 = 52 = 16*3 + 4, which is bit 4 of map word 3 on both sides.
        EXPECT_EQ(r.readWord(REG_ERROR_MAP_HIGH + 3), 1u << 4);
        EXPECT_EQ(r.readWord(REG_ERROR_MAP_LOW + 3), 1u << 4);
        EXPECT_TRUE(r.readWord(REG_MASTER_STATUS) & MS_SLAVE_STATUS);
        EXPECT_TRUE(r.board->in32(PORT_INT_STATUS) & INT_SLAVE_STATUS);
        // 0xFF on input points 0x34-0x3B is word 3 bits 4-11, which reads 0x0FF0.
        EXPECT_EQ(r.readWord(REG_INPUT_AREA + 3), c.stopsExchange ? 0 : 0x0FF0);
        // Latched until an error reset, then back while the condition lasts.
        ASSERT_TRUE(r.board->setSlaveFault(0x034, c.fault, false).ok());
        r.cycles(1);
        EXPECT_EQ(r.slaveStatus(0x234), c.bit);
        r.command(CMD_ERROR_RESET);
        r.cycles(1);
        EXPECT_EQ(r.slaveStatus(0x234), 0u);
        EXPECT_FALSE(r.readWord(REG_MASTER_STATUS) & MS_SLAVE_STATUS);
    }
}

TEST(BoardFaults, AutomaticRecoveryDropsEndedConditions) {
    BusDescription bus = demoBus();
    // With automatic recovery on, an ended condition drops from the status on the next cycle,
    // without an error reset.
    bus.settings[SET_AUTO_RECOVERY] = 1;
    Rig r(bus);
    ASSERT_TRUE(r.board->setSlaveFault(0x205, SlaveFault::IoShortCircuit, true).ok());
    r.cycles(1);
    EXPECT_EQ(r.slaveStatus(0x205), SS_IO_SHORT_CIRCUIT);
    ASSERT_TRUE(r.board->setSlaveFault(0x205, SlaveFault::IoShortCircuit, false).ok());
    r.cycles(1);
    EXPECT_EQ(r.slaveStatus(0x205), 0u);
}

TEST(BoardFaults, MasterFaults) {
    for (auto [fault, bit] :
         {std::pair{MasterFault::TransmissionPowerLow, MS_TRANSMISSION_POWER_LOW},
          std::pair{MasterFault::DpDnShortCircuit, MS_DPDN_SHORT}}) {
        SCOPED_TRACE(faultName(fault));
        Rig r;
        r.board->setMasterFault(fault, true);
        // The fault shows as its own bit in the master error field, takes ready away, and raises
        // the master-error interrupt.
        EXPECT_EQ(r.readWord(REG_MASTER_STATUS) & MS_MASTER_ERROR, bit);
        EXPECT_FALSE(masterReady(r.readWord(REG_MASTER_STATUS)));
        EXPECT_TRUE(r.board->in32(PORT_INT_STATUS) & INT_MASTER_ERROR);
        ASSERT_TRUE(r.board->setInput(0x205, 1).ok());
        r.cycles(2);
        EXPECT_EQ(r.readWord(REG_INPUT_AREA), 0) << "the bus stands still";
        r.board->setMasterFault(fault, false);
        r.cycles(2);
        // Once the fault is cleared, cycles resume and 0x205's value 1 arrives at point 5.
        EXPECT_EQ(r.readWord(REG_INPUT_AREA), 1 << 5);
        EXPECT_TRUE(masterReady(r.readWord(REG_MASTER_STATUS)));
    }
}

TEST(BoardFaults, StuckBusProcessor) {
    Rig r;
    r.board->setMasterFault(MasterFault::CpuStuck, true);
    const std::uint16_t alive = r.readWord(REG_CPU_ALIVE);
    r.command(CMD_DIRECTORY_REFRESH);
    // The refresh does not complete within 80 s: waitDone gives -1, and the alive counter stays
    // put.
    EXPECT_EQ(r.waitDone(80'000 * kMs), -1);
    EXPECT_EQ(r.readWord(REG_CPU_ALIVE), alive);
    r.board->out16(PORT_CPU_RESET, CPU_RESET_REQUEST);
    r.advance(5'000 * kMs);
    EXPECT_EQ(r.readWord(REG_CPU_ALIVE), alive) << "a reset does not revive it";
    // After the fault is cleared and one reset duration passes, the counter moves again and master
    // is ready.
    r.board->setMasterFault(MasterFault::CpuStuck, false);
    r.advance(Timing{}.cpuResetNs);
    EXPECT_NE(r.readWord(REG_CPU_ALIVE), alive);
    EXPECT_TRUE(masterReady(r.readWord(REG_MASTER_STATUS)));
}

// ---------------------------------------------------------------------------
// Settings store, CPU reset, persistence
// ---------------------------------------------------------------------------

struct MemoryStore {
    // kept is what load returns, and saves counts calls to save. Each save succeeds and replaces
    // kept. The lambdas capture this, so the store must outlive any board that was given its hook.
    std::optional<PersistentState> kept;
    int saves = 0;
    Persistence hook() {
        return {[this] { return kept; },
                [this](const PersistentState& s) {
                    kept = s;
                    ++saves;
                    return true;
                }};
    }
};

// Reads the five initial-setting words in register order.
std::array<std::uint16_t, 5> readSettings(Rig& r) {
    std::array<std::uint16_t, 5> v{};
    for (int i = 0; i < 5; ++i) {
        v[i] = r.readWord(REG_INIT_SETTINGS + i);
    }
    return v;
}

// Without an unlock value, the key register is not touched before the settings are written. The
// commit value is written last in every case.
void writeSettings(Rig& r, std::optional<std::uint16_t> unlock, std::array<std::uint16_t, 5> v,
                   std::uint16_t commit) {
    if (unlock) {
        r.writeWord(REG_SETTINGS_KEY, *unlock);
    }
    for (int i = 0; i < 5; ++i) {
        r.writeWord(REG_INIT_SETTINGS + i, v[i]);
    }
    r.writeWord(REG_SETTINGS_KEY, commit);
}

TEST(BoardSettings, StoredOnlyBehindTheUnlockAndCommitCodes) {
    // What the registers must show when nothing was stored.
    const std::array<std::uint16_t, 5> initial{3, 0, 0, 0, 0};
    const std::array<std::uint16_t, 5> wanted{1, 1, 16, 1, 1};
    struct Case {
        const char* what;
        std::optional<std::uint16_t> unlock;
        std::array<std::uint16_t, 5> values;
        std::uint16_t commit;
        bool stored;
    };
    const Case cases[] = {
        {"unlock and commit", SETTINGS_UNLOCK_CODE, wanted, SETTINGS_COMMIT_CODE, true},
        {"no unlock", std::nullopt, wanted, SETTINGS_COMMIT_CODE, false},
        {"wrong unlock", 0x1234, wanted, SETTINGS_COMMIT_CODE, false},
        {"wrong commit", SETTINGS_UNLOCK_CODE, wanted, 0x1234, false},
        {"value out of range", SETTINGS_UNLOCK_CODE, {1, 1, 17, 1, 1}, SETTINGS_COMMIT_CODE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStore store;
        Rig r(demoBus(), {}, store.hook());
        writeSettings(r, c.unlock, c.values, c.commit);
        if (c.stored) {
            // Right after the commit the busy word shows SETTINGS_BUSY. Polled every 10 us for up
            // to 1100 ms, it must clear after exactly the store duration.
            EXPECT_EQ(r.readWord(REG_SETTINGS_BUSY), SETTINGS_BUSY);
            const std::int64_t took =
                r.pollUntil([&] { return r.readWord(REG_SETTINGS_BUSY) != SETTINGS_BUSY; },
                            10 * kUs, 1100 * kMs);
            EXPECT_EQ(took, Timing{}.settingsStoreNs);
        }
        // In every case busy ends at 0. After one more store duration, refused attempts show the
        // earlier values instead of the written ones, and only the accepted case has called save,
        // exactly once.
        EXPECT_EQ(r.readWord(REG_SETTINGS_BUSY), 0);
        r.advance(Timing{}.settingsStoreNs);
        EXPECT_EQ(readSettings(r), c.stored ? wanted : initial);
        EXPECT_EQ(store.saves, c.stored ? 1 : 0);
    }
}

TEST(BoardSettings, TakeEffectAtCpuResetAndSurvivePowerCycles) {
    MemoryStore store;
    {
        Rig r(demoBus(), {}, store.hook());
        writeSettings(r, SETTINGS_UNLOCK_CODE, {0, 0, 0, 0, 0}, SETTINGS_COMMIT_CODE);
        r.advance(Timing{}.settingsStoreNs);
        ASSERT_TRUE(r.board->setInput(0x228, 0xFF).ok());  // point 40: beyond 32 points
        r.cycles(1);
        // The committed settings are stored but do not take effect until the CPU reset below.
        EXPECT_EQ(r.readWord(REG_INPUT_AREA + 2), 0xFF00) << "old settings still active";
        // CPU reset: alive counter stops, then runs again.
        std::uint16_t alive = r.readWord(REG_CPU_ALIVE);
        r.advance(5 * kMs);
        EXPECT_NE(r.readWord(REG_CPU_ALIVE), alive);
        // Clears latched interrupts, so the not-ready bit read below comes from the reset.
        r.board->in32(PORT_INT_STATUS);
        r.board->out16(PORT_CPU_RESET, CPU_RESET_REQUEST);
        EXPECT_FALSE(r.readWord(REG_MASTER_STATUS) & MS_NORMAL_OPERATION);
        EXPECT_TRUE(r.board->in32(PORT_INT_STATUS) & INT_MASTER_NOT_READY);
        // The counter is sampled 200 ms into the reset and then polled every 10 us. It first moves
        // one alive tick after the reset ends, i.e. cpuResetNs - 200 ms + aliveTickNs after the
        // poll starts.
        r.advance(200 * kMs);
        alive = r.readWord(REG_CPU_ALIVE);
        const std::int64_t took =
            r.pollUntil([&] { return r.readWord(REG_CPU_ALIVE) != alive; }, 10 * kUs, 1000 * kMs);
        EXPECT_EQ(took, Timing{}.cpuResetNs - 200 * kMs + Timing{}.aliveTickNs);
        EXPECT_TRUE(masterReady(r.readWord(REG_MASTER_STATUS)));
        r.cycles(1);
        EXPECT_EQ(r.readWord(REG_INPUT_AREA + 2), 0) << "32 points now";
    }
    // A new board on the same store loads the saved zeros.
    Rig again(demoBus(), {}, store.hook());
    EXPECT_EQ(readSettings(again), (std::array<std::uint16_t, 5>{0, 0, 0, 0, 0}));
}

TEST(BoardSettings, FilePersistenceRoundTrip) {
    const std::string path = testing::TempDir() + "/board_state.json";
    // Removing any leftover file makes the first load find no file and return nothing.
    std::remove(path.c_str());
    Persistence p = filePersistence(path);
    EXPECT_FALSE(p.load().has_value());
    // Settings and firmware version are saved as JSON, and load must give both back.
    ASSERT_TRUE(p.save(PersistentState{{2, 1, 5, 0, 1}, 0x0207}));
    auto back = p.load();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->settings, (std::array<std::uint16_t, 5>{2, 1, 5, 0, 1}));
    EXPECT_EQ(back->firmwareVersion, 0x0207);
    // The file is rewritten by hand with a first setting of 9, and load refuses the whole state.
    std::ofstream(path) << "{\"settings\": [9, 0, 0, 0, 0], \"firmware_version\": 1}";
    EXPECT_FALSE(p.load().has_value()) << "a setting out of range is not taken";
    std::remove(path.c_str());
}

// Links planted at the state file's name or at the name a fixed scheme would
// use for the new copy are replaced, never written through.
TEST(BoardSettings, FilePersistenceFollowsNoLink) {
    const std::string dir = testing::TempDir() + "/board_state_links";
    std::filesystem::remove_all(dir);
    // A fresh directory holds the victim file, whose content must stay "untouched".
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/sim-board0.json";
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "untouched";
    // The first pass plants a link at path + ".tmp", the second at path itself. Each pass starts
    // by removing path, because the previous save left a file there and create_symlink fails on an
    // existing name.
    for (const std::string& planted : {path + ".tmp", path}) {
        std::filesystem::remove(path);
        std::filesystem::create_symlink(victim, planted);
        Persistence p = filePersistence(path);
        ASSERT_TRUE(p.save(PersistentState{{2, 1, 5, 0, 1}, 0x0207})) << planted;
        std::ifstream in(victim);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "untouched") << planted;
        // After the save, path is a regular file rather than the link, and it loads back.
        EXPECT_FALSE(std::filesystem::is_symlink(path)) << planted;
        EXPECT_TRUE(p.load().has_value()) << planted;
        // Removes the planted name: the .tmp link on the first pass, and the saved file at path on
        // the second.
        std::filesystem::remove(planted);
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Watchdog
// ---------------------------------------------------------------------------

TEST(BoardWatchdog, ExpiryClearsOrKeepsOutputsAndRaisesTheEvent) {
    for (std::uint16_t handling : {WDT_OUTPUT_CLEAR, WDT_OUTPUT_KEEP}) {
        SCOPED_TRACE(handling);
        BusDescription bus = demoBus();
        bus.settings[SET_WDT_OUTPUT] = handling;
        Rig r(bus);
        // Error sources are off, to show that the watchdog event is raised regardless of them.
        r.board->out16(PORT_INT_MASK_HIGH, UPPER_MASK_ERRORS_OFF);
        r.writeWord(REG_OUTPUT_AREA, 0x00FF);
        // Expiry falls 100 ms after the last time write. The restart at 90 ms moves it to 190 ms,
        // so after 99 more ms nothing has fired and the next event is 1 ms away.
        r.board->out16(PORT_WDT_TIME, 100);
        r.board->out16(PORT_WDT_CONTROL, WDT_ON);
        r.advance(90 * kMs);
        r.board->out16(PORT_WDT_TIME, 100);  // restart
        r.advance(99 * kMs);
        EXPECT_FALSE(r.line);
        EXPECT_EQ(r.board->nextEventTime(), r.now + 1 * kMs);
        r.advance(1 * kMs);
        EXPECT_TRUE(r.line) << "the bus-processor event is never masked";
        // The status holds only the event bit.
        EXPECT_EQ(r.board->in32(PORT_INT_STATUS), INT_CPU_EVENT);
        r.cycles(1);
        // After one cycle, clear handling zeroes both the image word and the slave's output, while
        // keep leaves 0xFF in both.
        EXPECT_EQ(r.readWord(REG_OUTPUT_AREA), handling == WDT_OUTPUT_CLEAR ? 0 : 0xFF);
        EXPECT_EQ(*r.board->output(0x000), handling == WDT_OUTPUT_CLEAR ? 0u : 0xFFu);
    }
    // The watchdog is turned off before it expires, so no event comes even after one second.
    Rig off;
    off.board->out16(PORT_WDT_TIME, 10);
    off.board->out16(PORT_WDT_CONTROL, WDT_ON);
    off.board->out16(PORT_WDT_CONTROL, WDT_OFF);
    off.advance(1000 * kMs);
    EXPECT_EQ(off.board->in32(PORT_INT_STATUS) & INT_CPU_EVENT, 0u);
}

// ---------------------------------------------------------------------------
// Firmware update
// ---------------------------------------------------------------------------

// Sends one line the way the driver does: text + CR LF, two bytes per word.
std::uint16_t sendLine(Rig& r, const std::string& text, std::uint16_t command) {
    std::string t = text + "\r\n";
    // Packs two characters per word, the first in the low byte, and pads an odd count with a 0
    // high byte. E.g. "A1" becomes "A1\r\n", giving the words 'A' | '1' << 8 and '\r' | '\n' << 8.
    for (std::size_t i = 0; i < t.size(); i += 2) {
        const std::uint8_t lo = static_cast<std::uint8_t>(t[i]);
        const std::uint8_t hi = i + 1 < t.size() ? static_cast<std::uint8_t>(t[i + 1]) : 0;
        r.writeWord(static_cast<BoardAddress>(REG_FIRM_BUFFER + i / 2), lo | hi << 8);
    }
    // Idle is written, then 20 ms pass before the command. Right after the command, the result
    // reads busy.
    r.writeWord(REG_FIRM_COMMAND, FIRM_CMD_IDLE);
    r.advance(20 * kMs);
    r.writeWord(REG_FIRM_COMMAND, command);
    EXPECT_EQ(r.readWord(REG_FIRM_RESULT), FIRM_RESULT_BUSY);
    std::uint16_t answer = 0;
    // Polls every 100 ms for up to 30 s until the result is nonzero, and returns 0 if it never
    // becomes nonzero.
    r.pollUntil([&] { return (answer = r.readWord(REG_FIRM_RESULT)) != 0; }, 100 * kMs,
                30'000 * kMs);
    return answer;
}

// Builds one data record at the given address with the given bytes.
std::string data(std::uint16_t address, std::vector<std::uint8_t> bytes) {
    return formatHexRecord({HexRecord::kData, address, std::move(bytes)});
}

TEST(BoardFirmware, LinesAndAnswers) {
    MemoryStore store;
    Rig r(demoBus(), {}, store.hook());
    EXPECT_EQ(sendLine(r, data(0, {1, 2}), FIRM_CMD_PROGRAM), FIRM_RESULT_REJECTED)
        << "not in update mode";
    r.board->out16(PORT_WDT_CONTROL, WDT_OFF);
    // Entering update mode takes normal operation away.
    r.writeWord(REG_FIRM_MODE, FIRM_MODE_UPDATE);
    EXPECT_FALSE(r.readWord(REG_MASTER_STATUS) & MS_NORMAL_OPERATION);
    struct Case {
        std::string line;
        std::uint16_t command;
        std::uint16_t answer;
    };
    std::string badSum = data(0x10, {0xAA});
    // The last character is a checksum digit, and toggling it between '0' and '1' makes the
    // checksum wrong.
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    // Traced: base 0, then bytes 0x34 0x02 at 0x00F0, which verify accepts while a different byte
    // fails. Base 2 puts address 0 outside the memory, so a write fails. Base 0 again, then the
    // end record completes the image, and later lines are refused. The two bytes become version
    // 0x0234, low byte first.
    const Case cases[] = {
        {formatHexRecord({HexRecord::kLinearBase, 0, {0, 0}}), FIRM_CMD_PROGRAM,
         FIRM_RESULT_ACCEPTED},
        {data(0x00F0, {0x34, 0x02}), FIRM_CMD_PROGRAM, FIRM_RESULT_ACCEPTED},
        {data(0x00F0, {0x34, 0x02}), FIRM_CMD_VERIFY, FIRM_RESULT_ACCEPTED},
        // A line sent with its own CR LF arrives as CR CR LF.
        {data(0x00F0, {0x34, 0x02}) + "\r", FIRM_CMD_VERIFY, FIRM_RESULT_ACCEPTED},
        {data(0x00F0, {0x35, 0x02}), FIRM_CMD_VERIFY, FIRM_RESULT_WRITE_FAILED},
        {badSum, FIRM_CMD_PROGRAM, FIRM_RESULT_REJECTED},
        {"hello", FIRM_CMD_PROGRAM, FIRM_RESULT_REJECTED},
        {":0000000AF6", FIRM_CMD_PROGRAM, FIRM_RESULT_REJECTED},  // unknown record type
        {formatHexRecord({HexRecord::kLinearBase, 0, {0, 2}}), FIRM_CMD_PROGRAM,
         FIRM_RESULT_ACCEPTED},
        {data(0, {1}), FIRM_CMD_PROGRAM, FIRM_RESULT_WRITE_FAILED},  // beyond the memory
        {formatHexRecord({HexRecord::kLinearBase, 0, {0, 0}}), FIRM_CMD_PROGRAM,
         FIRM_RESULT_ACCEPTED},
        {formatHexRecord({HexRecord::kEnd, 0, {}}), FIRM_CMD_PROGRAM, FIRM_RESULT_IMAGE_COMPLETE},
        {data(0, {1}), FIRM_CMD_PROGRAM, FIRM_RESULT_REJECTED},  // after the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sendLine(r, c.line, c.command), c.answer) << c.line;
    }
    EXPECT_EQ(r.readWord(REG_FIRM_VERSION), 0x0110) << "new version only after a reset";
    r.board->out16(PORT_CPU_RESET, CPU_RESET_REQUEST);
    r.advance(Timing{}.cpuResetNs);
    EXPECT_EQ(r.readWord(REG_FIRM_VERSION), 0x0234);
    EXPECT_TRUE(masterReady(r.readWord(REG_MASTER_STATUS)));
    // The new version is persisted once the reset takes it in.
    ASSERT_TRUE(store.kept.has_value());
    EXPECT_EQ(store.kept->firmwareVersion, 0x0234);
}

TEST(BoardFirmware, FailedWritesAndIncompleteImagesLeaveTheVersion) {
    Rig r;
    r.writeWord(REG_FIRM_MODE, FIRM_MODE_UPDATE);
    // The write fails, so the version bytes never land. The end record is then refused, and the
    // version is still 0x0110 after a reset.
    r.board->setMasterFault(MasterFault::FirmwareWriteFails, true);
    EXPECT_EQ(sendLine(r, data(0x00F0, {0x34, 0x02}), FIRM_CMD_PROGRAM), FIRM_RESULT_WRITE_FAILED);
    r.board->setMasterFault(MasterFault::FirmwareWriteFails, false);
    EXPECT_EQ(sendLine(r, formatHexRecord({HexRecord::kEnd, 0, {}}), FIRM_CMD_PROGRAM),
              FIRM_RESULT_REJECTED)
        << "no version word yet";
    r.board->out16(PORT_CPU_RESET, CPU_RESET_REQUEST);
    r.advance(Timing{}.cpuResetNs);
    EXPECT_EQ(r.readWord(REG_FIRM_VERSION), 0x0110);
}

// ---------------------------------------------------------------------------
// Power cycle
// ---------------------------------------------------------------------------

// Pulled out and plugged in again: the board starts as at power-on with what it
// persisted; the slaves and the simulated conditions stay.
TEST(BoardPower, PowerCycleStartsAsAtPowerOnKeepingTheStore) {
    MemoryStore store;
    Rig r(demoBus(), {}, store.hook());
    writeSettings(r, SETTINGS_UNLOCK_CODE, {2, 1, 5, 0, 1}, SETTINGS_COMMIT_CODE);
    r.advance(Timing{}.settingsStoreNs);
    ASSERT_EQ(store.saves, 1);
    // Everything a power cycle must end: a latched slave status, unmasked and latched
    // interrupts, outputs, an armed watchdog, update mode with a new image under way,
    // settings unlocked and written but not committed.
    ASSERT_TRUE(r.board->setInput(0x200, 0x3).ok());
    ASSERT_TRUE(r.board->setSlaveFault(0x234, SlaveFault::HardwareError, true).ok());
    r.cycles(1);
    ASSERT_TRUE(r.board->setSlaveFault(0x234, SlaveFault::HardwareError, false).ok());
    ASSERT_TRUE(r.board->setSlaveFault(0x228, SlaveFault::LowVoltage, true).ok());
    ASSERT_TRUE(r.board->setInput(0x200, 0x5).ok());
    // A zero mask unmasks every input word.
    r.board->out16(PORT_INT_STATUS, 0);
    r.board->out16(PORT_INT_MASK_HIGH, UPPER_MASK_ERRORS_OFF);
    r.writeWord(REG_OUTPUT_AREA, 0x00FF);
    r.board->out16(PORT_WDT_TIME, 100);
    r.board->out16(PORT_WDT_CONTROL, WDT_ON);
    r.writeWord(REG_FIRM_MODE, FIRM_MODE_UPDATE);
    EXPECT_EQ(sendLine(r, data(0x00F0, {0x34, 0x02}), FIRM_CMD_PROGRAM), FIRM_RESULT_ACCEPTED);
    // The settings are unlocked and written but never committed.
    r.writeWord(REG_SETTINGS_KEY, SETTINGS_UNLOCK_CODE);
    r.writeWord(REG_INIT_SETTINGS, 0);
    r.cycles(1);
    ASSERT_TRUE(r.line);
    ASSERT_EQ(r.slaveStatus(0x234), SS_HARDWARE_ERROR);
    const std::uint64_t cycles = r.board->completedCycles();

    r.board->powerCycle();
    EXPECT_FALSE(r.line) << "every source masked at power-on";
    EXPECT_TRUE(masterReady(r.readWord(REG_MASTER_STATUS))) << "no update mode";
    EXPECT_EQ(r.readWord(REG_FIRM_MODE), 0);
    EXPECT_EQ(r.readWord(REG_FIRM_VERSION), 0x0110) << "the image under way is gone";
    EXPECT_EQ(readSettings(r), (std::array<std::uint16_t, 5>{2, 1, 5, 0, 1}));
    EXPECT_EQ(r.board->in32(PORT_INT_STATUS), 0u) << "nothing latched at power-on";
    EXPECT_EQ(r.readWord(REG_OUTPUT_AREA), 0);
    EXPECT_NE(r.block(0x205), 0) << "blocks handed out";
    // The cycle count does not restart at a power cycle.
    EXPECT_GE(r.board->completedCycles(), cycles);
    r.cycles(1);
    EXPECT_EQ(r.slaveStatus(0x234), 0u) << "the latched status is gone";
    EXPECT_EQ(r.slaveStatus(0x228), SS_LOW_VOLTAGE) << "the lasting condition is found again";
    EXPECT_EQ(r.readWord(REG_INPUT_AREA) & 0xF, 0x5) << "the slave's inputs are carried";
    EXPECT_EQ(r.board->in32(PORT_INT_STATUS) & INT_CPU_EVENT, 0u);
    r.advance(1000 * kMs);
    EXPECT_EQ(r.board->in32(PORT_INT_STATUS) & INT_CPU_EVENT, 0u) << "the watchdog is off";
    // Settings written before the cycle were not stored; the transmission points are
    // the stored ones (128).
    EXPECT_EQ(r.readWord(REG_INIT_SETTINGS), 2);
    const std::string dump = r.board->dump();
    EXPECT_NE(dump.find("points 128"), std::string::npos) << dump;
    EXPECT_NE(dump.find("cpu running"), std::string::npos) << dump;
    EXPECT_EQ(store.saves, 1) << "nothing is saved";
    // The update can start again from the beginning.
    r.writeWord(REG_FIRM_MODE, FIRM_MODE_UPDATE);
    EXPECT_EQ(sendLine(r, formatHexRecord({HexRecord::kEnd, 0, {}}), FIRM_CMD_PROGRAM),
              FIRM_RESULT_REJECTED)
        << "no version word in the new image";

    // What comes back is what was persisted; a board without a kept state keeps the
    // settings it stored.
    store.kept->settings = {1, 0, 0, 0, 0};
    // Editing kept shows that the next power cycle loads whatever the store holds.
    r.board->powerCycle();
    EXPECT_EQ(readSettings(r), (std::array<std::uint16_t, 5>{1, 0, 0, 0, 0}));
    // plain has no store, so its own committed settings survive the power cycle.
    Rig plain;
    writeSettings(plain, SETTINGS_UNLOCK_CODE, {0, 1, 2, 1, 0}, SETTINGS_COMMIT_CODE);
    plain.advance(Timing{}.settingsStoreNs);
    plain.board->powerCycle();
    EXPECT_EQ(readSettings(plain), (std::array<std::uint16_t, 5>{0, 1, 2, 1, 0}));
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

TEST(BoardTime, RunsAreRepeatableAndNextEventIsExact) {
    // Runs the same sequence on a fresh rig and returns the dump; two runs must give identical
    // text.
    auto run = [] {
        Rig r;
        r.board->out16(PORT_INT_STATUS, 0);
        for (int i = 0; i < 50; ++i) {
            // Values change each step (i * 0x01010101), and steps grow by 17 us, so each step
            // lands at a different phase of the cycle.
            EXPECT_TRUE(r.board->setInput(0x205, static_cast<std::uint64_t>(i) * 0x01010101u).ok());
            r.advance(3 * kMs + i * 17 * kUs);
            r.board->in32(PORT_INT_STATUS);
        }
        r.command(CMD_ADDRESS_RECOGNITION);
        const std::int64_t start = r.now;
        // Right after the recognition starts, the next event is exactly its end, and advancing to
        // that time finishes it.
        EXPECT_EQ(r.board->nextEventTime(), start + Timing{}.addressRecognitionNs);
        r.board->advanceTo(r.board->nextEventTime());
        return r.board->dump();
    };
    const std::string first = run();
    EXPECT_EQ(first, run());
    EXPECT_NE(first.find("cycles"), std::string::npos);
}

// A driver writes the address before every data access; only the data access can
// see time, so only it reads the clock, and it sees everything that fell due.
TEST(BoardTime, AddressWritesReadNoClockAndTheDataAccessSeesWhatFellDue) {
    Rig r;
    // Word 2 is unmasked, so 0x228's change will raise the line.
    r.board->out16(PORT_INT_STATUS, static_cast<std::uint16_t>(~(1u << 2)));
    r.command(CMD_DIRECTORY_REFRESH);
    ASSERT_TRUE(r.board->setInput(0x228, 0x81).ok());
    // Only the rig's clock moves here; the board is not touched until the reads below.
    r.now += Timing{}.directoryRefreshNs;  // the command ends and cycles run meanwhile
    const int clockReads = r.clockReads;
    for (int i = 0; i < 100; ++i) {
        r.board->out32(PORT_ADDRESS, addressPortValue(REG_INPUT_AREA + 2, ACCESS_WORD));
    }
    EXPECT_EQ(r.clockReads, clockReads);
    // The one data read reads the clock once and catches up on everything that fell due. 0x81 at
    // point 40 reads 0x8100, the line rises, and the handshake shows completion.
    EXPECT_EQ(r.board->in16(PORT_DATA), 0x8100);
    EXPECT_EQ(r.clockReads, clockReads + 1);
    EXPECT_TRUE(r.line);
    EXPECT_EQ(r.readWord(REG_HANDSHAKE), HS_COMMAND_DONE);
}

TEST(BoardTime, WakeupTellsThePumpOfEarlierWork) {
    int wakeups = 0;
    std::int64_t clock = 0;
    bool line = false;
    BoardOptions o;
    // The board is built directly, without a rig, so the test's own clock, line and wakeup counter
    // are in use.
    o.clock = [&] { return clock; };
    o.interruptLine = [&](bool level) { line = level; };
    o.wakeup = [&] { ++wakeups; };
    auto made = Board::create(demoBus(), std::move(o));
    ASSERT_TRUE(made.ok());
    Board& b = **made;
    b.advanceTo(clock = 10 * kMs);
    EXPECT_EQ(b.nextEventTime(), Board::kNoEvent) << "an idle bus has nothing to do";
    wakeups = 0;
    b.out16(PORT_WDT_TIME, 100);
    b.out16(PORT_WDT_CONTROL, WDT_ON);
    // The two watchdog writes together call wakeup once, and the next event is the expiry 100 ms
    // on.
    EXPECT_EQ(wakeups, 1);
    EXPECT_EQ(b.nextEventTime(), clock + 100 * kMs);
    b.out16(PORT_INT_STATUS, 0);
    ASSERT_TRUE(b.setInput(0x200, 1).ok());
    // The unmask and the new input give the board earlier work, so wakeup is called a second time.
    EXPECT_EQ(wakeups, 2);
    // The pump alone brings the interrupt: no port access until the line rises.
    for (int i = 0; i < 3 && !line; ++i) {
        const std::int64_t next = b.nextEventTime();
        clock = next;
        b.advanceTo(next);
    }
    EXPECT_TRUE(line);
    // The line rose before 15 ms, well ahead of the expiry at 110 ms, and the status shows word
    // 0's bit.
    EXPECT_LT(clock, 10 * kMs + 5 * kMs);
    EXPECT_EQ(b.in32(PORT_INT_STATUS), 1u);
}

}  // namespace
}  // namespace vexa::board::test
