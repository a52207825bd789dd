// The data path against the simulator: field geometry, reads and writes of fields at
// every bit offset and across words without disturbing neighbours, echo back, the raw
// images, and the handlers' result rules.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <tuple>

#include "driver/data_handlers.h"
#include "driver/io_data.h"
#include "driver/register_access.h"
#include "driver/result_codes.h"
#include "tests/driver_board/board_fixture.h"

namespace vexa::driver::test {
namespace {

using board::SlaveKind;

// Masked to a field's width, this is the value written and read. Its complement is written too, so
// each bit is checked at both levels.
constexpr std::uint64_t kPattern = 0xA5C396E10F1E2D3Cull;
// dataBlock fills every value slot with this, so a slot the handler never wrote still reads as the
// sentinel.
constexpr std::uint64_t kSentinel = 0x5E5E5E5E5E5E5E5Eull;

// The n >= 64 branch is needed because 1ull << 64 is undefined behaviour. For example, lowBits(12)
// is 0xFFF and lowBits(0) is 0.
std::uint64_t lowBits(int n) {
    return n >= 64 ? ~0ull : (1ull << n) - 1;
}

// The ID's low byte is the first point, and each word holds 16 points. For 0x0C1 with 64 points,
// the first point is 193 and the last is 256, past point 255, so the field does not fit.
TEST(FieldGeometryTest, WorkedCases) {
    struct Case {
        hw::SlaveId id;
        int points;
        int firstWord, firstBit, words;
        bool fits;
    } cases[] = {
        {0x012, 4, 1, 2, 1, true},    // inside word 1
        {0x000, 64, 0, 0, 4, true},   // words 0-3
        {0x20A, 12, 0, 10, 2, true},  // bits 10-15 of word 0, 0-5 of word 1
        {0x20F, 2, 0, 15, 2, true},   // one bit in each of two words
        {0x041, 64, 4, 1, 5, true},   // 64 points at offset 1 touch five words
        {0x2F0, 16, 15, 0, 1, true},  // the last word
        {0x0C0, 64, 12, 0, 4, true},  // ends exactly at point 255
        {0x0C1, 64, 12, 1, 5, false}, {0x2FF, 2, 15, 15, 2, false},
        {0x030, 0, 3, 0, 0, true},  // no points: touches nothing
    };
    for (const Case& c : cases) {
        const FieldGeometry g = GeometryOf(c.id, c.points);
        EXPECT_EQ(g.firstWord, c.firstWord) << std::hex << c.id;
        EXPECT_EQ(g.firstBit, c.firstBit) << std::hex << c.id;
        EXPECT_EQ(g.wordCount(), c.words) << std::hex << c.id;
        EXPECT_EQ(FieldFitsImage(c.id, c.points), c.fits) << std::hex << c.id;
    }
}

class DataTest : public BoardFixture {
protected:
    // The block is zeroed first so that padding too compares equal in memcmp checks. count is
    // ids.size(), and entries without a given value keep the sentinel.
    VEXA_DATA_BLOCK dataBlock(std::int16_t operation, std::vector<hw::SlaveId> ids,
                              std::vector<std::uint64_t> values = {}) {
        VEXA_DATA_BLOCK b;
        std::memset(&b, 0, sizeof b);
        b.operation = operation;
        b.count = static_cast<std::int16_t>(ids.size());
        for (std::size_t i = 0; i < VEXA_MAX_LIST_ENTRIES; ++i) {
            b.value[i] = kSentinel;
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            b.slaveId[i] = static_cast<std::int16_t>(ids[i]);
            if (i < values.size()) {
                b.value[i] = values[i];
            }
        }
        return b;
    }
    std::uint32_t data(VEXA_DATA_BLOCK& b) {
        HandleData(*device_, b);
        return b.result;
    }
    // A missing output is recorded as a test failure and reads as 0.
    std::uint64_t boardOutput(hw::SlaveId id) {
        auto out = board_->output(id);
        EXPECT_TRUE(out.ok());
        return out.ok() ? out.value() : 0;
    }
};

// A field of n points at bit offset s of word 2, for inputs and outputs, with
// neighbours that share its first and last words.
class FieldSweepTest : public DataTest,
                       public ::testing::WithParamInterface<std::tuple<int, int>> {};

// Word 2 starts at point 32. For s = 3 and n = 16, the target is points 35..50, below covers
// 16..34 and above covers 51..58. The inputs sit at the same points under the 0x200 IDs.
TEST_P(FieldSweepTest, ReadsWritesAndEchoesWithoutTouchingNeighbours) {
    const auto [s, n] = GetParam();
    const int first = 32 + s;
    const auto target = static_cast<hw::SlaveId>(first);
    const hw::SlaveId below = 0x010;  // points 16 .. first - 1
    const auto above = static_cast<hw::SlaveId>(first + n);
    const std::uint64_t mask = lowBits(n);
    board::BusDescription bus;
    bus.slaves = {
        slave(target, SlaveKind::Output, n),
        slave(below, SlaveKind::Output, 16 + s),
        slave(above, SlaveKind::Output, 8),
        slave(static_cast<hw::SlaveId>(0x200 + first), SlaveKind::Input, n),
        slave(0x200 + below, SlaveKind::Input, 16 + s),
        slave(static_cast<hw::SlaveId>(0x200 + above), SlaveKind::Input, 8),
    };
    startBoard(bus);

    // Inputs: each slave reads exactly its own points.
    ASSERT_TRUE(board_->setInput(0x200 + below, lowBits(16 + s)).ok());
    ASSERT_TRUE(board_->setInput(static_cast<hw::SlaveId>(0x200 + above), lowBits(8)).ok());
    ASSERT_TRUE(board_->setInput(static_cast<hw::SlaveId>(0x200 + first), kPattern & mask).ok());
    runBoard();
    VEXA_DATA_BLOCK read =
        dataBlock(VEXA_DATA_READ, {static_cast<hw::SlaveId>(0x200 + first), 0x200 + below,
                                   static_cast<hw::SlaveId>(0x200 + above)});
    ASSERT_EQ(data(read), QOR_OK);
    EXPECT_EQ(valueOf(read, 0), kPattern & mask);
    EXPECT_EQ(valueOf(read, 1), lowBits(16 + s));
    EXPECT_EQ(valueOf(read, 2), lowBits(8));

    // Outputs: neighbours on, then the field written with a pattern and its
    // complement; the neighbours keep their outputs throughout.
    VEXA_DATA_BLOCK on = dataBlock(VEXA_DATA_WRITE, {below, above}, {~0ull, ~0ull});
    ASSERT_EQ(data(on), QOR_OK);
    for (std::uint64_t v : {kPattern, ~kPattern}) {
        VEXA_DATA_BLOCK write = dataBlock(VEXA_DATA_WRITE, {target}, {v});
        ASSERT_EQ(data(write), QOR_OK);
        runBoard();
        EXPECT_EQ(boardOutput(target), v & mask);
        EXPECT_EQ(boardOutput(below), lowBits(16 + s));
        EXPECT_EQ(boardOutput(above), lowBits(8));
        VEXA_DATA_BLOCK echo = dataBlock(VEXA_DATA_ECHO_BACK, {target, below, above});
        ASSERT_EQ(data(echo), QOR_OK);
        EXPECT_EQ(valueOf(echo, 0), v & mask);
        EXPECT_EQ(valueOf(echo, 1), lowBits(16 + s));
        EXPECT_EQ(valueOf(echo, 2), lowBits(8));
    }
}

// For each offset, the sizes fill word 2 exactly (16 - s), cross into the next word by one point
// (17 - s), and reach 64 points. The set drops repeats, such as 16 and 64 both appearing twice
// when s is 0.
std::vector<std::tuple<int, int>> sweepCases() {
    std::vector<std::tuple<int, int>> cases;
    for (int s = 0; s < 16; ++s) {
        std::set<int> sizes = {1, 16 - s, 17 - s, 16, 33, 64 - s, 64};
        for (int n : sizes) {
            if (n >= 1 && n <= 64) {
                cases.emplace_back(s, n);
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryBitOffset, FieldSweepTest, ::testing::ValuesIn(sweepCases()),
                         [](const auto& info) {
                             return "offset" + std::to_string(std::get<0>(info.param)) + "_points" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Writing 0xF to points 2-5 of word 1 sets 0x003C. OR-ed with the shadow's 0x8003 this gives
// 0x803F, which the board's output word 1 at 0x1001 also holds.
TEST_F(DataTest, NarrowWriteKeepsTheRestOfItsWordFromOutputShadow) {
    board::BusDescription bus;
    bus.slaves = {slave(0x012, SlaveKind::Output, 4)};
    startBoard(bus);
    withHardware([](HardwareContext& hw) {
        hw.OutputShadow[1] = 0x8003;  // bits 0-1 and 15 as last written
        WriteOutput(hw, 0x012, 0xF);
        EXPECT_EQ(hw.OutputShadow[1], 0x803F);
        EXPECT_EQ(ReadWord(hw, 0x1001), 0x803F);
        EXPECT_EQ(EchoOutput(hw, 0x012), 0xFu);
    });
}

// The field starts at bit 3 of word 4 and ends at bit 6 of word 5. Writing all ones gives 0xFFF8 |
// 0x0005 = 0xFFFD in word 4 and 0x007F | 0xFF00 = 0xFF7F in word 5.
TEST_F(DataTest, WideUnalignedWriteKeepsTheOutputsBelowItsFirstPoint) {
    board::BusDescription bus;
    bus.slaves = {slave(0x043, SlaveKind::Output, 20)};  // points 0x43-0x56: words 4-5
    startBoard(bus);
    withHardware([](HardwareContext& hw) {
        hw.OutputShadow[4] = 0x0005;  // other slaves' outputs at points 0x40 and 0x42
        hw.OutputShadow[5] = 0xFF00;  // and above the field's end in word 5
        WriteOutput(hw, 0x043, 0);
        EXPECT_EQ(ReadWord(hw, 0x1004), 0x0005);
        EXPECT_EQ(ReadWord(hw, 0x1005), 0xFF00);
        WriteOutput(hw, 0x043, lowBits(20));
        EXPECT_EQ(ReadWord(hw, 0x1004), 0xFFFD);
        EXPECT_EQ(ReadWord(hw, 0x1005), 0xFF7F);
    });
}

// A read of many slaves takes each image word from the board once, and gives
// every slave the value a read of that slave alone gives.
TEST_F(DataTest, ManySlavesReadEachImageWordOnce) {
    board::BusDescription bus;
    std::vector<hw::SlaveId> ids;
    for (int k = 0; k < 127; ++k) {
        ids.push_back(static_cast<hw::SlaveId>(0x200 + 2 * k));
        bus.slaves.push_back(slave(ids.back(), SlaveKind::Input, 2));
    }
    startBoard(bus);
    for (int k = 0; k < 127; ++k) {
        ASSERT_TRUE(
            board_->setInput(ids[static_cast<size_t>(k)], static_cast<uint64_t>(k % 4)).ok());
    }
    runBoard();
    // Counts only the port accesses of the one list read.
    const std::uint64_t before = ports_->count();
    VEXA_DATA_BLOCK all = dataBlock(VEXA_DATA_READ, ids);
    ASSERT_EQ(data(all), QOR_OK);
    // Sixteen image words: an address write and a data read each.
    EXPECT_LE(ports_->count() - before, 2u * hw::IMAGE_WORDS);
    for (int k = 0; k < 127; ++k) {
        VEXA_DATA_BLOCK one = dataBlock(VEXA_DATA_READ, {ids[static_cast<size_t>(k)]});
        ASSERT_EQ(data(one), QOR_OK);
        EXPECT_EQ(valueOf(all, k), valueOf(one, 0)) << "slave " << k;
        EXPECT_EQ(valueOf(one, 0), static_cast<std::uint64_t>(k % 4));
    }
}

// Points 0-63 span words 0-3, and the four words must be joined into one 64-bit value.
TEST_F(DataTest, SixtyFourPointInputIsOneValueFromFourWords) {
    board::BusDescription bus;
    bus.slaves = {slave(0x200, SlaveKind::Input, 64)};
    startBoard(bus);
    ASSERT_TRUE(board_->setInput(0x200, kPattern).ok());
    runBoard();
    VEXA_DATA_BLOCK read = dataBlock(VEXA_DATA_READ, {0x200});
    ASSERT_EQ(data(read), QOR_OK);
    EXPECT_EQ(valueOf(read, 0), kPattern);
}

TEST_F(DataTest, EchoIsWhatTheDriverWroteRawEchoIsTheBoardsImage) {
    board::BusDescription bus = board::demoBus();
    bus.settings[hw::SET_TRANSMISSION_POINTS] = hw::TP_CODE_256;
    startBoard(bus);
    // Point 0x10 is bit 0 of output word 1, so 0x1234 fills that word.
    VEXA_DATA_BLOCK write = dataBlock(VEXA_DATA_WRITE, {0x010}, {0x1234});
    ASSERT_EQ(data(write), QOR_OK);
    // Someone else changes the board's output word 1.
    kernel::writePort32(kPortBase + hw::PORT_ADDRESS, 0x02001001);
    kernel::writePort16(kPortBase + hw::PORT_DATA_ODD, 0x4321);
    VEXA_DATA_BLOCK echo = dataBlock(VEXA_DATA_ECHO_BACK, {0x010});
    ASSERT_EQ(data(echo), QOR_OK);
    // Echo back returns the driver's shadow, not the board's changed word.
    EXPECT_EQ(valueOf(echo, 0), 0x1234u);
    VEXA_RAW_DATA_BLOCK raw{};
    HandleEchoBackRawData(*device_, raw);
    EXPECT_EQ(raw.result, QOR_OK);
    EXPECT_EQ(raw.word[1], 0x4321);
}

TEST_F(DataTest, RawImagesCoverTheTransmissionPoints) {
    struct Case {
        std::uint16_t code;
        int words;
    } cases[] = {{hw::TP_CODE_32, 2}, {hw::TP_CODE_64, 4}, {hw::TP_CODE_256, 16}};
    for (const Case& c : cases) {
        board::BusDescription bus;
        bus.settings[hw::SET_TRANSMISSION_POINTS] = c.code;
        startBoard(bus);
        withHardware([](HardwareContext& hw) {
            for (int w = 0; w < 16; ++w) {
                WriteWord(hw, static_cast<hw::BoardAddress>(hw::REG_OUTPUT_AREA + w),
                          static_cast<std::uint16_t>(0x100 + w));
            }
        });
        // The board's input image as the field bus left it.
        std::uint16_t inputs[16];
        withHardware([&](HardwareContext& hw) {
            for (int w = 0; w < 16; ++w) {
                inputs[w] = ReadWord(hw, static_cast<hw::BoardAddress>(w));
            }
        });
        for (bool echo : {false, true}) {
            VEXA_RAW_DATA_BLOCK raw;
            // Every word is filled with 0xEE bytes, so any word the handler leaves unwritten still
            // shows the fill.
            std::memset(&raw, 0xEE, sizeof raw);
            raw.result = 0;
            ports_->record(true);
            (echo ? HandleEchoBackRawData : HandleReadRawData)(*device_, raw);
            EXPECT_EQ(raw.result, QOR_OK);
            // Two accesses per word read, none beyond the transmission points.
            EXPECT_EQ(ports_->log().size(), static_cast<std::size_t>(2 * c.words));
            for (int w = 0; w < 16; ++w) {
                // Words beyond the transmission points read as 0, so the handler clears them
                // rather than leaving the fill.
                const std::uint16_t expected = w >= c.words ? 0
                                               : echo       ? static_cast<std::uint16_t>(0x100 + w)
                                                            : inputs[w];
                EXPECT_EQ(raw.word[w], expected) << "echo " << echo << " word " << w;
            }
        }
        // Each case starts its own board with different settings, so the fixture is rebuilt
        // between cases.
        TearDown();
        SetUp();
    }
}

TEST_F(DataTest, HandlerRefusesBeforeAnyBoardAccess) {
    startBoard(board::demoBus());
    withHardware([](HardwareContext& hw) {
        // 0x2F0 starts at point 240, so 20 points would end at 259. 0x083 starts at 131, so 126
        // points would end at 256.
        hw.inputPoints[0x2F0 - 0x100] = 20;  // a field that would run past point 255
        hw.outputPoints[0x083] = 126;
    });
    struct Case {
        const char* name;
        std::int16_t operation;
        std::vector<hw::SlaveId> ids;
        std::uint32_t result;
    } cases[] = {
        {"invalid ID among valid ones", VEXA_DATA_READ, {0x200, 0x100, 0x205}, QOR_ERR_SLAVE_ID},
        {"invalid ID, write", VEXA_DATA_WRITE, {0x000, 0x300}, QOR_ERR_SLAVE_ID},
        {"negative ID", VEXA_DATA_ECHO_BACK, {0x000, 0xFFFF}, QOR_ERR_SLAVE_ID},
        {"absent ID", VEXA_DATA_READ, {0x200, 0x201}, QOR_ERR_SLAVE_ID},
        {"absent ID, write", VEXA_DATA_WRITE, {0x000, 0x001}, QOR_ERR_SLAVE_ID},
        {"input field past point 255", VEXA_DATA_READ, {0x200, 0x2F0}, QOR_ERR_SLAVE_ID},
        {"output field past point 255", VEXA_DATA_WRITE, {0x000, 0x083}, QOR_ERR_SLAVE_ID},
        {"unknown operation", 3, {0x200, 0x000}, QOR_OK},
        {"no entries", VEXA_DATA_READ, {}, QOR_OK},
    };
    for (const Case& c : cases) {
        VEXA_DATA_BLOCK b = dataBlock(c.operation, c.ids, {1, 2, 3});
        // After the call, the result field is restored and the whole block is compared, so a
        // refused request may change nothing but its result.
        const VEXA_DATA_BLOCK sent = b;
        ports_->record(true);
        EXPECT_EQ(data(b), c.result) << c.name;
        EXPECT_TRUE(ports_->log().empty()) << c.name;
        b.result = sent.result;
        EXPECT_EQ(std::memcmp(&b, &sent, sizeof b), 0) << c.name << ": block changed";
    }
    // Counts outside 1-128.
    for (std::int16_t count : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{129}}) {
        VEXA_DATA_BLOCK b = dataBlock(VEXA_DATA_READ, {0x200});
        b.count = count;
        ports_->record(true);
        EXPECT_EQ(data(b), count > 128 ? QOR_ERR_SLAVE_COUNT : QOR_OK) << count;
        EXPECT_EQ(valueOf(b, 0), kSentinel);
        EXPECT_TRUE(ports_->log().empty()) << count;
    }
}

// The handler works through the list in order and stops at the first slave lacking the needed
// points. Earlier entries keep their values or writes, later ones are untouched.
TEST_F(DataTest, SlaveWithoutThePointsStopsTheListAfterTheEarlierEntries) {
    startBoard(board::demoBus());
    ASSERT_TRUE(board_->setInput(0x200, 0x9).ok());
    runBoard();
    // Read: 0x000 has outputs only.
    VEXA_DATA_BLOCK read = dataBlock(VEXA_DATA_READ, {0x200, 0x000, 0x228});
    EXPECT_EQ(data(read), QOR_ERR_SLAVE_ID);
    EXPECT_EQ(valueOf(read, 0), 0x9u);
    EXPECT_EQ(valueOf(read, 1), kSentinel);
    EXPECT_EQ(valueOf(read, 2), kSentinel);
    // Write: 0x200 has inputs only; 0x000 is written, 0x008 is not.
    VEXA_DATA_BLOCK write = dataBlock(VEXA_DATA_WRITE, {0x000, 0x200, 0x008}, {0xAB, 1, 0xF});
    EXPECT_EQ(data(write), QOR_ERR_SLAVE_ID);
    runBoard();
    EXPECT_EQ(boardOutput(0x000), 0xABu);
    EXPECT_EQ(boardOutput(0x008), 0u);
    // Echo back: 0x2F0 has inputs only.
    VEXA_DATA_BLOCK echo = dataBlock(VEXA_DATA_ECHO_BACK, {0x000, 0x2F0});
    EXPECT_EQ(data(echo), QOR_ERR_SLAVE_ID);
    EXPECT_EQ(valueOf(echo, 0), 0xABu);
    EXPECT_EQ(valueOf(echo, 1), kSentinel);
}

TEST_F(DataTest, MixedSlaveEchoesItsOutputPointsUnderEitherId) {
    startBoard(board::demoBus());  // 0x030 / 0x230: 4 inputs, 4 outputs at point 0x30
    // 0xFF is cut to the slave's 4 output points, so both IDs echo 0xF.
    VEXA_DATA_BLOCK write = dataBlock(VEXA_DATA_WRITE, {0x230}, {0xFF});
    ASSERT_EQ(data(write), QOR_OK);
    VEXA_DATA_BLOCK echo = dataBlock(VEXA_DATA_ECHO_BACK, {0x030, 0x230});
    ASSERT_EQ(data(echo), QOR_OK);
    EXPECT_EQ(valueOf(echo, 0), 0xFu);
    EXPECT_EQ(valueOf(echo, 1), 0xFu);
}

TEST_F(DataTest, DeviceStateShortCircuitsEveryDataRequest) {
    startBoard(board::demoBus());
    // In this state every handler returns before any port access.
    device_->deviceState.store(kStateResumed);
    ports_->record(true);
    VEXA_DATA_BLOCK b = dataBlock(VEXA_DATA_READ, {0x200});
    EXPECT_EQ(data(b), QOR_ERR_RESUMED);
    EXPECT_EQ(valueOf(b, 0), kSentinel);
    for (auto handler : {HandleReadRawData, HandleEchoBackRawData}) {
        VEXA_RAW_DATA_BLOCK raw;
        std::memset(&raw, 0xEE, sizeof raw);
        raw.result = 0;
        handler(*device_, raw);
        // The raw handlers report 7 and leave every word at the 0xEEEE fill.
        EXPECT_EQ(raw.result, 7u);
        for (std::uint16_t w : raw.word) {
            EXPECT_EQ(w, 0xEEEE);
        }
    }
    EXPECT_TRUE(ports_->log().empty());
}

}  // namespace
}  // namespace vexa::driver::test
