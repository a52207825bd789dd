// Topic names and payloads of vexa-mqtt. Pure functions, no state.
//
//   <prefix>/<host>/status                      online | offline (retained; offline is the will)
//   <prefix>/<host>/<board>/in/<slave>          {"value": N, "time": "ISO 8601"[, "point": P,
//                                               "edge": "rising" | "falling"]} (retained)
//   <prefix>/<host>/<board>/slaves              the slave list (retained)
//   <prefix>/<host>/<board>/errors              master and slaves, in words and codes (retained)
//   <prefix>/<host>/<board>/status              present | removed (retained)
//   <prefix>/<host>/<board>/out/<slave>/set     N, 0xN or {"value": N}   (subscribed)
//   <prefix>/<host>/<board>/out/<slave>/result  {"code": N, "text": "..."}
//
// Slave IDs in topics: "0x" and three lower-case hexadecimal digits ("0x205").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vexa::mqtt {

// "0x205".
std::string slaveText(std::uint16_t slave);
// Hexadecimal, with or without 0x, up to 0xffff.
bool parseSlaveId(const std::string& text, std::uint16_t& slave);
// Not empty, no '/', '+', '#' or NUL: usable as one level of a topic.
bool validTopicLevel(const std::string& text);

std::string hostTopic(const std::string& prefix, const std::string& host);  // <prefix>/<host>
std::string boardTopic(const std::string& prefix, const std::string& host,
                       const std::string& board);  // <prefix>/<host>/<board>

// A topic <prefix>/<host>/<board>/out/<slave>/set: its board and slave text (as given).
struct SetTopic {
    std::string board;
    std::string slave;
};
std::optional<SetTopic> parseSetTopic(const std::string& prefix, const std::string& host,
                                      const std::string& topic);

// A written value: decimal, 0x hexadecimal, or {"value": N} (N a number, or a string
// in either form); nothing when it is none of these or above 64 bits.
std::optional<std::uint64_t> parseValue(const std::string& payload);

// "2026-12-17T21:08:14.123Z".
std::string isoTime(std::chrono::system_clock::time_point when);

// One reported edge of an input point: the point (0-63) and its direction.
struct InputEdge {
    int point = 0;
    bool rising = true;
};
// {"value": N, "time": "..."}, with "point" and "edge" ("rising" or "falling") when the
// value is the one an edge made.
std::string valuePayload(std::uint64_t value, std::chrono::system_clock::time_point when,
                         std::optional<InputEdge> edge = std::nullopt);
// {"code": N, "text": "..."}.
std::string resultPayload(long long code, const std::string& text);

}  // namespace vexa::mqtt
