// Board table and selection, the access primitives on the port channel, board start
// and stop, and the interim interrupt service.
#include <gtest/gtest.h>

#include <string>

#include "driver/board_table.h"
#include "driver/register_access.h"
#include "tests/driver_board/board_fixture.h"

namespace vexa::driver::test {
namespace {

using board::SlaveKind;

// Builds a zeroed record with only its key and variant set. The key is copied without a
// terminator, so the zeros left by r{} end it.
BoardRecord record(const std::u16string& key, std::uint8_t variant) {
    BoardRecord r{};
    std::copy(key.begin(), key.end(), r.key);
    r.variantCode = variant;
    return r;
}

// BoardTable[0] is the only real board, and its registers array is checked entry by entry against
// the published addresses in index order.
TEST(BoardTableTest, HoldsTheOneBoardWithItsRegisterMapThenEnds) {
    const BoardRecord& q = BoardTable[0];
    EXPECT_EQ(std::u16string(q.key), u"Q4M6-R03");
    EXPECT_EQ(std::u16string(q.modelName), u"Q4M6-R03");
    EXPECT_EQ(q.busKind, 1);
    EXPECT_EQ(q.variantCode, 0);
    EXPECT_EQ(q.vendorId, hw::PCI_VENDOR_ID);
    EXPECT_EQ(q.deviceId, hw::PCI_DEVICE_ID);
    const hw::BoardAddress expected[kRegisterCount] = {
        0x0000, 0x1000, 0x2110, 0x2140, 0x2400, 0x2401, 0x2830, 0x283E, 0x283F,
        0x2840, 0x284E, 0x284F, 0x284C, 0x2850, 0x2851, 0x2853, 0x2900, 0x3000,
        0x6800, 0x6C00, 0x7000, 0x7001, 0x7002, 0x7010, 0x4910, 0x0080};
    for (std::size_t i = 0; i < kRegisterCount; ++i) {
        EXPECT_EQ(q.registers[i], expected[i]) << "register " << i;
    }
    // The table ends with a record keyed "End".
    EXPECT_EQ(std::u16string(BoardTable[1].key), u"End");
}

// Each case gives a key, a variant, and whether a record is expected.
TEST(BoardTableTest, SelectionOfTheBuiltInTable) {
    struct Case {
        std::u16string key;
        std::uint8_t variant;
        bool found;
    } cases[] = {
        {u"Q4M6-R03", 0, true},   // exact
        {u"Q4M6-R03", 5, true},   // variant differs: the fallback record
        {u"q4m6-r03", 0, false},  // keys compare case-sensitively
        {u"Q4M6-R0", 0, false},   // a prefix is not the key
        {u"End", 0, false},       // the end record is never selected
        {u"", 0, false},
    };
    for (const Case& c : cases) {
        std::u16string key = c.key;
        // c_str() passes the key with its terminator, as the selector expects.
        const BoardRecord* r = SelectBoardRecord(BoardTable, key.c_str(), c.variant);
        EXPECT_EQ(r != nullptr, c.found) << std::string(c.key.begin(), c.key.end());
        if (r != nullptr) {
            // Any record that is found must be the table's only board, whether it matched exactly
            // or was the fallback.
            EXPECT_EQ(r, &BoardTable[0]);
        }
    }
}

// Trace for variant 2: K/3 is the first key match, and 3 > 2, so the fallback moves to K/1 at
// index 2. At K/7, 1 > 2 is false, so it stays at index 2. K/2 at index 5 would match exactly but
// lies after End, so it is never reached.
TEST(BoardTableTest, FallbackIsReplacedWhileItsVariantIsAboveTheBoards) {
    const BoardRecord table[] = {record(u"K", 3), record(u"X", 2),   record(u"K", 1),
                                 record(u"K", 7), record(u"End", 0), record(u"K", 2)};
    struct Case {
        std::uint8_t variant;
        int expected;  // index into table, -1 = none
    } cases[] = {
        {1, 2},  // exact match wins over the earlier fallback
        {7, 3},  // exact match at the end
        {2, 2},  // 3 > 2 so the fallback moves to variant 1; 1 > 2 is false: it stays
        {9, 0},  // nothing is greater than 9: the first record stays the fallback
        {0, 3},  // 3 > 0, 1 > 0: the fallback moves each time, ending at variant 7
    };
    for (const Case& c : cases) {
        const BoardRecord* r = SelectBoardRecord(table, u"K", c.variant);
        ASSERT_NE(r, nullptr);
        // The pointer difference is the index of the record in table.
        EXPECT_EQ(r - table, c.expected) << "variant " << int(c.variant);
    }
    // The only X record has variant 2, which is not 0, so it comes back as the fallback.
    EXPECT_EQ(SelectBoardRecord(table, u"X", 0), &table[1]);
    // With no record for the key there is no fallback, so the result is null.
    EXPECT_EQ(SelectBoardRecord(table, u"Y", 0), nullptr);
}

class PrimitivesTest : public BoardFixture {};

// Each primitive first writes a 32-bit address word to PORT_ADDRESS, with an access code in the
// top byte and the board address in the low 16 bits. It then uses the data port. Word accesses at
// odd addresses use PORT_DATA_ODD, as the cases list.
TEST_F(PrimitivesTest, EachPrimitiveUsesItsPortsAndAccessCodes) {
    startBoard(board::demoBus());
    struct Case {
        const char* name;
        void (*run)(HardwareContext&);
        std::vector<PortAccess> expected;
    } cases[] = {
        {"ReadWord even",
         [](HardwareContext& hw) { (void)ReadWord(hw, 0x284E); },
         {out32(hw::PORT_ADDRESS, 0x0100284E), in16(hw::PORT_DATA)}},
        {"ReadWord odd",
         [](HardwareContext& hw) { (void)ReadWord(hw, 0x284F); },
         {out32(hw::PORT_ADDRESS, 0x0100284F), in16(hw::PORT_DATA_ODD)}},
        {"WriteWord even",
         [](HardwareContext& hw) { WriteWord(hw, 0x2850, 0x1234); },
         {out32(hw::PORT_ADDRESS, 0x01002850), out16(hw::PORT_DATA, 0x1234)}},
        {"WriteWord odd",
         [](HardwareContext& hw) { WriteWord(hw, 0x1003, 0xBEEF); },
         {out32(hw::PORT_ADDRESS, 0x02001003), out16(hw::PORT_DATA_ODD, 0xBEEF)}},
        {"ReadDword",
         [](HardwareContext& hw) { (void)ReadDword(hw, 0x6800); },
         {out32(hw::PORT_ADDRESS, 0x03006800), in32(hw::PORT_DATA)}},
        {"WriteDword",
         [](HardwareContext& hw) { WriteDword(hw, 0x284C, 0x00010000); },
         {out32(hw::PORT_ADDRESS, 0x0300284C), out32(hw::PORT_DATA, 0x00010000)}},
    };
    for (const Case& c : cases) {
        // record(true) also clears the log, so each case compares only its own accesses.
        ports_->record(true);
        // withHardware holds the device lock while the primitive runs.
        withHardware([&](HardwareContext& hw) { c.run(hw); });
        EXPECT_EQ(ports_->log(), c.expected) << c.name;
    }
}

// OutputShadow[i] mirrors board word 0x1000 + i for the 16 words 0x1000 to 0x100F. A dword write
// at 0x100E splits across two entries: low half 0x5A5A into [14], high half 0xA5A5 into [15].
TEST_F(PrimitivesTest, OutputShadowFollowsWritesIntoTheOutputImageOnly) {
    startBoard(board::demoBus());
    withHardware([](HardwareContext& hw) {
        WriteWord(hw, 0x1003, 0xBEEF);
        EXPECT_EQ(hw.OutputShadow[3], 0xBEEF);
        WriteDword(hw, 0x100E, 0xA5A55A5A);
        EXPECT_EQ(hw.OutputShadow[14], 0x5A5A);
        EXPECT_EQ(hw.OutputShadow[15], 0xA5A5);
        // A snapshot of the shadow, to show that the three writes below leave it unchanged.
        std::uint16_t before[16];
        std::copy(std::begin(hw.OutputShadow), std::end(hw.OutputShadow), before);
        WriteWord(hw, 0x0FFF, 1);  // just below the image
        WriteWord(hw, 0x1010, 2);  // just above
        WriteDword(hw, 0x2850, 3);
        EXPECT_TRUE(std::equal(std::begin(before), std::end(before), hw.OutputShadow));
        // The board holds what was written.
        EXPECT_EQ(ReadWord(hw, 0x1003), 0xBEEF);
        EXPECT_EQ(ReadDword(hw, 0x100E), 0xA5A55A5Au);
    });
}

// No board is needed here: SetUp installs the virtual clock. Stall and sleep advance it by exactly
// 250 µs and 100 ms, while the busy wait may overshoot 10 ms by less than 10 µs.
TEST_F(PrimitivesTest, DelaysMoveTheKernelClock) {
    const std::int64_t t0 = clock_.nowNanoseconds();
    StallMicroseconds(250);
    EXPECT_EQ(clock_.nowNanoseconds() - t0, 250'000);
    const std::int64_t t1 = clock_.nowNanoseconds();
    BusyWaitMilliseconds(10);
    EXPECT_GE(clock_.nowNanoseconds() - t1, 10'000'000);
    EXPECT_LT(clock_.nowNanoseconds() - t1, 10'010'000);
    const std::int64_t t2 = clock_.nowNanoseconds();
    SleepMilliseconds(100);
    EXPECT_EQ(clock_.nowNanoseconds() - t2, 100'000'000);
}

class BoardStartTest : public BoardFixture {};

// The board starts with both output words at 0x1000 set and input changes unmasked, so StartBoard
// must clear the outputs and write the mask back itself.
TEST_F(BoardStartTest, StartClearsOutputsMasksInputChangesAndReadsTheBoard) {
    board::BusDescription bus = board::demoBus();
    bus.settings[hw::SET_TRANSMISSION_POINTS] = hw::TP_CODE_64;
    makeBoard(bus);
    // Outputs left on by an earlier run of the board.
    kernel::writePort32(kPortBase + hw::PORT_ADDRESS, 0x03001000);
    kernel::writePort32(kPortBase + hw::PORT_DATA, 0xFFFFFFFF);
    kernel::writePort16(kPortBase + hw::PORT_INT_STATUS, 0);  // input changes unmasked

    ASSERT_TRUE(StartBoard(*device_));
    EXPECT_EQ(std::u16string(device_->modelName), u"Q4M6-R03");
    withHardware([](HardwareContext& hw) {
        EXPECT_EQ(hw.initialised, 1);
        EXPECT_EQ(hw.boardRecord, &BoardTable[0]);
        // The five port roles sit at offsets 0, 4, 8, 12 and 16 from the mapped base.
        EXPECT_EQ(hw.addressPort, kPortBase + 0);
        EXPECT_EQ(hw.dataPort, kPortBase + 4);
        EXPECT_EQ(hw.watchdogControlPort, kPortBase + 8);
        EXPECT_EQ(hw.cpuResetPort, kPortBase + 12);
        EXPECT_EQ(hw.interruptPort, kPortBase + 16);
        // 0xFFFF masks every input word; a later test unmasks word 0 with 0xFFFE.
        EXPECT_EQ(hw.inputChangeMask, 0xFFFF);
        EXPECT_EQ(hw.upperMask, 0x7F);
        EXPECT_EQ(hw.transmissionPoints, 64);
        // All 16 output words must read 0 on the board and in the shadow.
        for (int w = 0; w < 16; ++w) {
            EXPECT_EQ(ReadWord(hw, static_cast<hw::BoardAddress>(0x1000 + w)), 0) << w;
            EXPECT_EQ(hw.OutputShadow[w], 0) << w;
        }
        // The directory as the demo bus has it.
        EXPECT_NE(hw.infoBlockAddress[0x030], 0);
        EXPECT_EQ(hw.inputPoints[0x030], 4);
        EXPECT_EQ(hw.outputPoints[0x030], 4);
        EXPECT_EQ(hw.inputPoints[0x205 - 0x100], 32);
        EXPECT_EQ(hw.outputPoints[0x205 - 0x100], 0);
        EXPECT_EQ(hw.outputPoints[0x040], 64);
        // Slot 1 has no slave on the demo bus, so it has no info block address.
        EXPECT_EQ(hw.infoBlockAddress[0x001], 0);
    });
    // Input changes stay masked: a changing input raises no interrupt.
    ASSERT_TRUE(board_->setInput(0x200, 0xF).ok());
    // The board runs 20 ms of virtual time, enough bus cycles to carry the new input.
    runBoard();
    EXPECT_FALSE(kernel::interruptLine(kVector).isAsserted());
}

// Codes 0 to 3 give 32, 64, 128 and 256 points. TearDown and SetUp run between cases, so each case
// maps a fresh board at kPortBase.
TEST_F(BoardStartTest, TransmissionPointsFollowSettingZero) {
    const std::pair<std::uint16_t, int> cases[] = {{0, 32}, {1, 64}, {2, 128}, {3, 256}};
    for (auto [code, points] : cases) {
        board::BusDescription bus;
        bus.settings[hw::SET_TRANSMISSION_POINTS] = code;
        startBoard(bus);
        EXPECT_EQ(withHardware([](HardwareContext& hw) { return hw.transmissionPoints; }), points);
        TearDown();
        SetUp();
    }
}

// Neither the end record, a key that matches nothing, nor an empty key may touch the board: the
// port count stays 0, the context stays uninitialised, and no model name is copied.
TEST_F(BoardStartTest, NoMatchingRecordFailsWithoutTouchingTheBoard) {
    for (const std::u16string key : {u"End", u"Q4M6-R04", u""}) {
        makeBoard(board::demoBus());
        setBoardKey(key);
        EXPECT_FALSE(StartBoard(*device_));
        EXPECT_EQ(ports_->count(), 0u);
        EXPECT_EQ(withHardware([](HardwareContext& hw) { return hw.initialised; }), 0);
        EXPECT_EQ(device_->modelName[0], u'\0');
        TearDown();
        SetUp();
    }
}

// Variant 5 has no exact record, so the start goes ahead with the fallback BoardTable[0].
TEST_F(BoardStartTest, OtherVariantStartsWithTheFallbackRecord) {
    makeBoard(board::demoBus(), /*deviceVariant=*/5);
    ASSERT_TRUE(StartBoard(*device_));
    EXPECT_EQ(withHardware([](HardwareContext& hw) { return hw.boardRecord; }), &BoardTable[0]);
}

// With the master faulted, StartBoard still returns true. It must not write to the command
// register, and it must leave every directory slot empty.
TEST_F(BoardStartTest, MasterNotReadyLeavesTheDirectoryEmptyButStarts) {
    makeBoard(board::demoBus());
    board_->setMasterFault(board::MasterFault::TransmissionPowerLow, true);
    ports_->record(true);
    ASSERT_TRUE(StartBoard(*device_));
    for (const PortAccess& a : ports_->writes()) {
        // writes() drops the address writes that only select a read, so this matches only address
        // words aimed at the command register for a write.
        EXPECT_FALSE(a.offset == hw::PORT_ADDRESS && (a.value & 0xFFFF) == hw::REG_COMMAND)
            << "a command was written";
    }
    withHardware([](HardwareContext& hw) {
        for (int slot = 0; slot < hw::SLAVE_SLOTS; ++slot) {
            ASSERT_EQ(hw.infoBlockAddress[slot], 0) << slot;
        }
    });
}

// Stop masks every input word with one 16-bit write of 0xFFFF and zeroes the context. A second
// Stop makes no port access at all.
TEST_F(BoardStartTest, StopMasksInputChangesAndClearsTheContext) {
    startBoard(board::demoBus());
    withHardware([](HardwareContext& hw) { WriteInputChangeMask(hw, 0x0000); });
    ports_->record(true);
    StopBoard(*device_);
    EXPECT_EQ(ports_->log(), (std::vector<PortAccess>{out16(hw::PORT_INT_STATUS, 0xFFFF)}));
    withHardware([](HardwareContext& hw) {
        EXPECT_EQ(hw.initialised, 0);
        EXPECT_EQ(hw.boardRecord, nullptr);
        EXPECT_EQ(hw.portBase, 0u);
        EXPECT_EQ(hw.infoBlockAddress[0x030], 0);
    });
    ports_->record(true);
    StopBoard(*device_);  // a stopped board is not touched again
    EXPECT_TRUE(ports_->log().empty());
}

// After a plain start everything is masked, so delivery claims nothing. Once word 0 is unmasked
// and changes, the line rises, one delivery claims it, and the service routine clears it.
TEST_F(BoardStartTest, ServiceRoutineClaimsAndClearsUnmaskedInterrupts) {
    makeBoard(board::demoBus());
    connectInterrupt();
    ASSERT_TRUE(StartBoard(*device_));
    EXPECT_EQ(kernel::deliverInterrupts(), 0u);

    // Unmask input word 0 and change an input in it.
    withHardware([](HardwareContext& hw) { WriteInputChangeMask(hw, 0xFFFE); });
    ASSERT_TRUE(board_->setInput(0x200, 0x5).ok());
    runBoard();
    ASSERT_TRUE(kernel::interruptLine(kVector).isAsserted());
    EXPECT_EQ(kernel::deliverInterrupts(), 1u);
    EXPECT_FALSE(kernel::interruptLine(kVector).isAsserted());

    // The data path works with the interrupt connected.
    VEXA_RAW_DATA_BLOCK raw{};
    // The low 4 bits of input word 0 hold the 0x5 set on the board.
    withHardware([&](HardwareContext& hw) { raw.word[0] = ReadWord(hw, hw::REG_INPUT_AREA); });
    EXPECT_EQ(raw.word[0] & 0xF, 0x5);

    // After stop nothing is the device's any more.
    StopBoard(*device_);
    // The line is raised by hand, and the stopped device's routine claims nothing.
    kernel::interruptLine(kVector).setAsserted(true);
    EXPECT_EQ(kernel::deliverInterrupts(), 0u);
    // The line is lowered again so it does not carry over into TearDown.
    kernel::interruptLine(kVector).setAsserted(false);
}

}  // namespace
}  // namespace vexa::driver::test
