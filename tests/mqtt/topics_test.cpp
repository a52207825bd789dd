// vexa-mqtt's topics and payloads.
#include "mqtt/topics.h"

#include <gtest/gtest.h>

#include <optional>

namespace vexa::mqtt {
namespace {

TEST(Topics, SlaveIdsAreThreeLowerCaseHexDigits) {
    // Always three lower-case hex digits, zero-padded.
    EXPECT_EQ(slaveText(0x205), "0x205");
    EXPECT_EQ(slaveText(0x8), "0x008");
    EXPECT_EQ(slaveText(0x2FF), "0x2ff");
    std::uint16_t id = 0;
    EXPECT_TRUE(parseSlaveId("0x2FF", id));
    EXPECT_EQ(id, 0x2FF);
    // Digits are hex with or without 0x, so 205 is 0x205.
    EXPECT_TRUE(parseSlaveId("205", id));
    EXPECT_EQ(id, 0x205);
    // Rejected because 0x10000 needs more than 16 bits; 0x with no digits and non-hex digits fail
    // as well.
    EXPECT_FALSE(parseSlaveId("0x10000", id));
    EXPECT_FALSE(parseSlaveId("0x", id));
    EXPECT_FALSE(parseSlaveId("20g", id));
}

TEST(Topics, SetTopicsAreRecognisedOnlyUnderTheirHost) {
    const struct {
        const char* topic;
        std::optional<SetTopic> expected;
    } cases[] = {
        {"vexa/pc1/QOR000/out/0x008/set", SetTopic{"QOR000", "0x008"}},
        {"vexa/pc1/QOR001/out/8/set", SetTopic{"QOR001", "8"}},
        {"vexa/pc2/QOR000/out/0x008/set", std::nullopt},  // another host
        {"vexa/pc1/QOR000/out/0x008/result", std::nullopt},
        {"vexa/pc1/QOR000/in/0x205/set", std::nullopt},
        {"vexa/pc1/QOR000/out//set", std::nullopt},
        {"vexa/pc1/QOR000/out/0x008/x/set", std::nullopt},  // two levels
        {"vexa/pc1/out/0x008/set", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseSetTopic("vexa", "pc1", c.topic);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.topic;
        if (parsed) {
            EXPECT_EQ(parsed->board, c.expected->board) << c.topic;
            EXPECT_EQ(parsed->slave, c.expected->slave) << c.topic;
        }
    }
}

TEST(Topics, WrittenValuesAreDecimalHexOrJson) {
    const struct {
        const char* payload;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"12", 12},
        {" 0xA\n", 0xA},
        {"0XFFFFFFFFFFFFFFFF", UINT64_MAX},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // 2^64
        {"0x1FFFFFFFFFFFFFFFF", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"ten", std::nullopt},
        {"", std::nullopt},
        {R"({"value": 5})", 5},
        {R"({"value": "0x10"})", 0x10},
        {R"({"value": -5})", std::nullopt},
        {R"({"value": 5, "other": 1})", std::nullopt},
        {R"({"value": true})", std::nullopt},
        {R"({"value": 5)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseValue(c.payload), c.value) << c.payload;
    }
}

TEST(Topics, PayloadsAreJson) {
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1766005694123));
    EXPECT_EQ(isoTime(when), "2025-12-17T21:08:14.123Z");
    // The value is written in decimal: 0x1234 becomes 4660. Time is UTC with milliseconds.
    EXPECT_EQ(valuePayload(0x1234, when), R"({"value":4660,"time":"2025-12-17T21:08:14.123Z"})");
    // An input edge adds its point and whether the edge was rising or falling.
    EXPECT_EQ(valuePayload(0x1234, when, InputEdge{12, true}),
              R"({"value":4660,"time":"2025-12-17T21:08:14.123Z","point":12,"edge":"rising"})");
    EXPECT_EQ(valuePayload(0, when, InputEdge{63, false}),
              R"({"value":0,"time":"2025-12-17T21:08:14.123Z","point":63,"edge":"falling"})");
    // Quotes inside the text are escaped in the JSON.
    EXPECT_EQ(resultPayload(-1, "refused \"x\""), R"({"code":-1,"text":"refused \"x\""})");
    EXPECT_TRUE(validTopicLevel("QOR000"));
    // Empty levels, slashes and the wildcards + and # are all rejected.
    for (const char* bad : {"", "a/b", "a+", "#", "x#y"}) {
        EXPECT_FALSE(validTopicLevel(bad)) << bad;
    }
}

}  // namespace
}  // namespace vexa::mqtt
