// Bus description files, the demo bus and the model table data file.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "board/board.h"

namespace vexa::board {
namespace {

using hw::INFO_PARAM_COUNT;

// Parses a bus text with every optional field set; IDs and codes may be hex strings such as
// "0x205" or plain numbers such as 18. A null param_ranges entry gives that parameter the full
// range, with max 0xFFFF as checked below.
TEST(BusFile, GoodFileWithEveryField) {
    const char* text = R"({
      "settings": [1, 1, 16, 1, 1],
      "firmware_version": "0x0203",
      "board_id": 7,
      "variant": "0x01",
      "slaves": [
        {"id": "0x205", "kind": "input", "points": 12, "model": "0x0100",
         "sensing_level": 321, "params": [1, 2, 3],
         "param_ranges": [[0, 7], null, [3, 3]], "read_only_params": [2, 19]},
        {"id": 18, "kind": "mixed", "points": 9, "model": 1792},
        {"id": "0x0FC", "kind": "output", "points": 4, "model": 1025}
      ]
    })";
    auto bus = parseBusText(text, "good.json");
    ASSERT_TRUE(bus.ok()) << bus.error();
    EXPECT_EQ(bus->settings, (std::array<std::uint16_t, 5>{1, 1, 16, 1, 1}));
    EXPECT_EQ(bus->firmwareVersion, 0x0203);
    EXPECT_EQ(bus->boardId, 7);
    EXPECT_EQ(bus->variant, 1);
    ASSERT_EQ(bus->slaves.size(), 3u);
    const SlaveConfig& s = bus->slaves[0];
    EXPECT_EQ(s.id, 0x205);
    EXPECT_EQ(s.points, 12);
    EXPECT_EQ(s.sensingLevel, 321);
    EXPECT_EQ(s.params[2], 3);
    EXPECT_EQ(s.paramRanges[0].max, 7);
    EXPECT_EQ(s.paramRanges[1].max, 0xFFFF);
    // read_only_params holds 1-based parameter numbers, and each number n sets bit n-1, so [2, 19]
    // yields (1 << 1) | (1 << 18).
    EXPECT_EQ(s.readOnlyParams, (1u << 1) | (1u << 18));
    EXPECT_EQ(bus->slaves[1].kind, SlaveKind::Mixed);
    // A text that has only "slaves" still parses, and its settings take the default {3, 0, 0, 0,
    // 0}.
    auto minimal = parseBusText(R"({"slaves": []})", "m.json");
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(minimal->settings, (std::array<std::uint16_t, 5>{3, 0, 0, 0, 0}));
}

// Each bad text must fail with a message that starts with the file label, then the path of the
// offending field such as slaves[0].points, then the rule it breaks. Only the start of each
// message is compared, so cases like "an input slave needs" leave the rest of the wording free.
TEST(BusFile, EachKindOfBadFileNamesFileEntryAndField) {
    // A shared tail of valid slave fields; each case splices an "id" and any extra field in front
    // of it, so an entry differs from a good one only in the field under test.
    const std::string slave = R"("kind": "input", "points": 4, "model": 1)";
    struct Case {
        std::string text;
        std::string error;
    };
    // Byte positions are 1-based and point at the last character read. For "{" that is byte 2, one
    // past the end. For the board_id case, "-1e999" ends at byte 19. For the slave case, "1e400"
    // ends at byte 24.
    const Case cases[] = {
        {"{", "bad.json: not valid JSON (at byte 2)"},
        // Numbers beyond a double end the parse like any other syntax error.
        {R"({"board_id": -1e999, "slaves": []})",
         "bad.json: not valid JSON (number -1e999 too large, at byte 19)"},
        {R"({"slaves": [{"id": 1e400, )" + slave + "}]}",
         "bad.json: not valid JSON (number 1e400 too large, at byte 24)"},
        {"[]", "bad.json: (top level): must be an object"},
        {R"({"slaves": [], "slaves": []})", "bad.json: duplicate key \"slaves\" in one object"},
        {R"({"slaves": [{"id": "0x200", "id": "0x204", )" + slave + "}]}",
         "bad.json: duplicate key \"id\" in one object"},
        {R"({"slaves": [], "extra": 1})", "bad.json: extra: unknown field"},
        {R"({})", "bad.json: slaves: missing"},
        {R"({"slaves": {}})", "bad.json: slaves: must be a list"},
        {R"({"settings": [3, 0, 0], "slaves": []})", "bad.json: settings: must be a list of five"},
        {R"({"settings": [4, 0, 0, 0, 0], "slaves": []})",
         "bad.json: settings[0]: must be a number 0-3"},
        {R"({"settings": [3, 0, 17, 0, 0], "slaves": []})",
         "bad.json: settings[2]: must be a number 0-16"},
        {R"({"board_id": 256, "slaves": []})", "bad.json: board_id: must be a number 0-255"},
        {R"({"firmware_version": "0xZZ", "slaves": []})",
         "bad.json: firmware_version: must be a number"},
        {R"({"slaves": [5]})", "bad.json: slaves[0]: must be an object"},
        {R"({"slaves": [{"kind": "input", "points": 4, "model": 1}]})",
         "bad.json: slaves[0].id: missing"},
        {R"({"slaves": [{"id": "0x200", "kind": "input", "points": 4}]})",
         "bad.json: slaves[0].model: missing"},
        {R"({"slaves": [{"id": "0x200", "colour": 1, )" + slave + "}]}",
         "bad.json: slaves[0].colour: unknown field"},
        {R"({"slaves": [{"id": "0x100", )" + slave + "}]}",
         "bad.json: slaves[0].id: 0x100 is not a slave ID"},
        {R"({"slaves": [{"id": "0x010", )" + slave + "}]}",
         "bad.json: slaves[0].id: an input slave needs"},
        {R"({"slaves": [{"id": "0x210", "kind": "output", "points": 4, "model": 1}]})",
         "bad.json: slaves[0].id: an output slave needs"},
        {R"({"slaves": [{"id": "0x210", "kind": "analog", "points": 4, "model": 1}]})",
         "bad.json: slaves[0].kind: must be"},
        {R"({"slaves": [{"id": "0x210", "kind": "input", "points": 65, "model": 1}]})",
         "bad.json: slaves[0].points: must be 1-64"},
        {R"({"slaves": [{"id": "0x2F8", "kind": "input", "points": 9, "model": 1}]})",
         "bad.json: slaves[0].points: the slave's points run past point 255"},
        {R"({"slaves": [{"id": "0x210", "kind": "input", "points": 4, "model": 70000}]})",
         "bad.json: slaves[0].model: must be a number 0-65535"},
        {R"({"slaves": [{"id": "0x200", )" + slave + R"(}, {"id": "0x202", )" + slave + "}]}",
         "bad.json: slaves[1].id: points overlap those of the slave 0x200"},
        {R"({"slaves": [{"id": "0x200", "params": [1, -2], )" + slave + "}]}",
         "bad.json: slaves[0].params[1]: must be a number"},
        {R"({"slaves": [{"id": "0x200", "params": [9], "param_ranges": [[0, 5]], )" + slave + "}]}",
         "bad.json: slaves[0].params[0]: outside its param_ranges entry"},
        {R"({"slaves": [{"id": "0x200", "param_ranges": [[5, 1]], )" + slave + "}]}",
         "bad.json: slaves[0].param_ranges[0]: min is above max"},
        {R"({"slaves": [{"id": "0x200", "param_ranges": [[5]], )" + slave + "}]}",
         "bad.json: slaves[0].param_ranges[0]: must be [min, max]"},
        {R"({"slaves": [{"id": "0x200", "read_only_params": [20], )" + slave + "}]}",
         "bad.json: slaves[0].read_only_params[0]: must be a parameter number 1-19"},
    };
    for (const Case& c : cases) {
        auto bus = parseBusText(c.text, "bad.json");
        ASSERT_FALSE(bus.ok()) << c.text;
        // rfind(c.error, 0) can only match at position 0, so comparing its result with 0 is a
        // prefix test.
        EXPECT_EQ(bus.error().rfind(c.error, 0), 0u) << bus.error();
        // A message must stay on one line, even for JSON syntax errors.
        EXPECT_EQ(bus.error().find('\n'), std::string::npos);
    }
}

// parseSlaveText takes one slave object with no file name. Its messages use "slave" as the label,
// so a field error reads "slave.points" and a syntax error reads "slave: not valid JSON".
TEST(BusFile, OneSlaveAsText) {
    auto s = parseSlaveText(R"({"id": "0x030", "kind": "mixed", "points": 8, "model": "0x0700"})");
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->kind, SlaveKind::Mixed);
    EXPECT_EQ(s->points, 8);
    auto bad = parseSlaveText(R"({"id": "0x030", "kind": "mixed", "points": 0, "model": 1})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "slave.points: must be 1-64");
    EXPECT_FALSE(parseSlaveText("{").ok());
    // In this text, "1e400" ends at byte 12 counting from 1. That is the position the message
    // reports.
    auto huge = parseSlaveText(R"({"id": 1e400, "kind": "input", "points": 4, "model": 1})");
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "slave: not valid JSON (number 1e400 too large, at byte 12)");
}

TEST(BusFile, ReadsFilesAndReportsUnreadableOnes) {
    const std::string path = testing::TempDir() + "/bus_file_test.json";
    std::ofstream(path)
        << R"({"slaves": [{"id": "0x210", "kind": "input", "points": 4, "model": 1}]})";
    auto bus = parseBusFile(path);
    ASSERT_TRUE(bus.ok()) << bus.error();
    EXPECT_EQ(bus->slaves.size(), 1u);
    // Once the file has been removed, the same path must give the "cannot be read" error rather
    // than a parse error.
    std::remove(path.c_str());
    auto missing = parseBusFile(path);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), path + ": cannot be read");
    // A file past the bound is refused before it is parsed.
    {
        std::ofstream out(path);
        // The padding is kMaxBusFileBytes spaces inside a string, plus the surrounding JSON, so
        // the file is just over the bound. The unknown "pad" field would also be an error, so the
        // size message shows the size check comes before parsing.
        out << R"({"slaves": [], "pad": ")" << std::string(kMaxBusFileBytes, ' ') << "\"}";
    }
    auto large = parseBusFile(path);
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error(), path + ": larger than 1048576 bytes");
    std::remove(path.c_str());
}

TEST(BusFile, DemoBusCoversTheShapesAndUsesTableModels) {
    const BusDescription demo = demoBus();
    // The model table is read from the test root directory, not from the source tree.
    std::ifstream in(VEXA_TEST_ROOT_DIR "/Windows/System32/vexamodels.json");
    ASSERT_TRUE(in) << "the model table is installed in the system root";
    // With allow_exceptions set to false, nlohmann::json returns a discarded value on bad input
    // instead of throwing.
    const auto table = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(table.is_discarded());
    std::set<unsigned> codes;
    unsigned previous = 0;
    for (const auto& row : table["models"]) {
        // Codes are hex strings parsed in base 16. Because each code must exceed the one before,
        // starting from 0, the table is sorted with no duplicates.
        const unsigned code = std::stoul(row["code"].get<std::string>(), nullptr, 16);
        EXPECT_GT(code, previous);
        previous = code;
        // A model name may be at most 19 characters long.
        EXPECT_LE(row["name"].get<std::string>().size(), 19u);
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), 281u);
    EXPECT_EQ(*codes.begin(), 0x0100u);
    EXPECT_EQ(*codes.rbegin(), 0xA626u);
    bool wideOffset = false;
    std::set<SlaveKind> kinds;
    std::map<int, int> inputWordUsers;
    for (const SlaveConfig& s : demo.slaves) {
        EXPECT_TRUE(codes.count(s.model)) << s.id;
        kinds.insert(s.kind);
        // A slave counts as wide-offset when it has more than 16 points and its ID's low four bits
        // are nonzero. For example, 0x205 with 20 points would count, while 0x210 with 20 points
        // would not.
        wideOffset = wideOffset || (s.points > 16 && (s.id & 0xF) != 0);
        if (s.kind == SlaveKind::Input) {
            // The image word of an ID is (id & 0xFF) / 16. Both 0x200 and 0x205 fall in word 0,
            // and 0x210 falls in word 1.
            ++inputWordUsers[(s.id & 0xFF) / 16];
        }
    }
    EXPECT_TRUE(wideOffset);
    EXPECT_EQ(kinds.size(), 3u);
    EXPECT_GE(inputWordUsers[0], 2) << "slaves sharing an image word";
}

// The bus file in the source tree must parse and match demoBus() field by field, in the same slave
// order.
TEST(BusFile, ShippedDemoFileIsTheBuiltInDemo) {
    auto file = parseBusFile(VEXA_TEST_SOURCE_DIR "/board/demo_bus.json");
    ASSERT_TRUE(file.ok()) << file.error();
    const BusDescription demo = demoBus();
    EXPECT_EQ(file->settings, demo.settings);
    EXPECT_EQ(file->firmwareVersion, demo.firmwareVersion);
    ASSERT_EQ(file->slaves.size(), demo.slaves.size());
    for (std::size_t i = 0; i < demo.slaves.size(); ++i) {
        const SlaveConfig& a = file->slaves[i];
        const SlaveConfig& b = demo.slaves[i];
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(a.points, b.points);
        EXPECT_EQ(a.model, b.model);
        EXPECT_EQ(a.sensingLevel, b.sensingLevel);
        EXPECT_EQ(a.params, b.params);
        EXPECT_EQ(a.readOnlyParams, b.readOnlyParams);
        // Each of the INFO_PARAM_COUNT param range entries is compared through its min and max
        // members.
        for (int n = 0; n < INFO_PARAM_COUNT; ++n) {
            EXPECT_EQ(a.paramRanges[n].min, b.paramRanges[n].min);
            EXPECT_EQ(a.paramRanges[n].max, b.paramRanges[n].max);
        }
    }
}

TEST(BusFile, FaultNamesRoundTrip) {
    // The loop casts every integer from 0 up to the named enumerator. It covers the whole enum
    // only while the values run contiguously from 0 and IoPowerLow stays last.
    for (int i = 0; i <= static_cast<int>(SlaveFault::IoPowerLow); ++i) {
        EXPECT_EQ(slaveFaultByName(faultName(static_cast<SlaveFault>(i))),
                  static_cast<SlaveFault>(i));
    }
    // The same rule holds for the master faults, with FirmwareWriteFails as the last value.
    for (int i = 0; i <= static_cast<int>(MasterFault::FirmwareWriteFails); ++i) {
        EXPECT_EQ(masterFaultByName(faultName(static_cast<MasterFault>(i))),
                  static_cast<MasterFault>(i));
    }
    // An unknown name yields an empty optional and not a default fault.
    EXPECT_FALSE(slaveFaultByName("nonsense").has_value());
}

}  // namespace
}  // namespace vexa::board
