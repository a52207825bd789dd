/*
 * Builds the topic names and payloads of vexa-mqtt and reads back the topics and values written to
 * it. Slave IDs and written values go through one strict unsigned parser that accepts digits only,
 * with no sign or spaces, and refuses anything above its limit. parseSetTopic matches an incoming
 * topic against the prefix/host head, and parseValue takes a bare number or a one-key JSON object.
 * Value payloads are built with snprintf, result payloads through the JSON library, and no state
 * is kept between calls.
 */
#include "mqtt/topics.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace vexa::mqtt {

using Json = nlohmann::ordered_json;

std::string slaveText(std::uint16_t slave) {
    char text[16];
    // The width is a minimum: 0x5 gives "0x005" and 0x1234 gives "0x1234".
    std::snprintf(text, sizeof text, "0x%03x", static_cast<unsigned>(slave));
    return text;
}

namespace {

// Unsigned, decimal or 0x hexadecimal, whole text, within `max`.
bool parseNumber(std::string text, bool hexOnly, std::uint64_t max, std::uint64_t& value) {
    // With hexOnly the text is hexadecimal even without 0x, so the slave ID "205" is 0x205, while
    // the written value "205" is decimal 205. A bare "0x" is not stripped and then fails on the
    // 'x'.
    int base = hexOnly ? 16 : 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text = text.substr(2);
        base = 16;
    }
    // Twenty digits hold the largest decimal value; longer text, leading zeros included, is
    // refused here.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    std::uint64_t result = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return false;
        }
        const auto b = static_cast<std::uint64_t>(base);
        // The check keeps result * base + digit within 64 bits: 18446744073709551615 is accepted
        // and 18446744073709551616 is refused.
        if (result > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / b) {
            return false;  // more than 64 bits
        }
        result = result * b + static_cast<std::uint64_t>(digit);
    }
    // The limit is checked after parsing, so the slave "10000" (0x10000) is refused by
    // parseSlaveId.
    if (result > max) {
        return false;
    }
    value = result;
    return true;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

bool parseSlaveId(const std::string& text, std::uint16_t& slave) {
    std::uint64_t value = 0;
    if (!parseNumber(text, true, 0xFFFF, value)) {
        return false;
    }
    slave = static_cast<std::uint16_t>(value);
    return true;
}

bool validTopicLevel(const std::string& text) {
    // The length 4 puts the NUL into the set; a plain literal would end before it.
    return !text.empty() && text.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

std::string hostTopic(const std::string& prefix, const std::string& host) {
    return prefix + "/" + host;
}

std::string boardTopic(const std::string& prefix, const std::string& host,
                       const std::string& board) {
    return hostTopic(prefix, host) + "/" + board;
}

std::optional<SetTopic> parseSetTopic(const std::string& prefix, const std::string& host,
                                      const std::string& topic) {
    const std::string head = hostTopic(prefix, host) + "/";
    // rfind at position 0 is a prefix test.
    if (topic.rfind(head, 0) != 0) {
        return std::nullopt;
    }
    const std::string rest = topic.substr(head.size());  // <board>/out/<slave>/set
    const auto slash = rest.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    const std::string board = rest.substr(0, slash);
    const std::string tail = rest.substr(slash);  // /out/<slave>/set
    const std::string out = "/out/", set = "/set";
    // The size test refuses an empty slave: "/out//set" is 9 characters, which is not more than 5
    // + 4.
    if (tail.rfind(out, 0) != 0 || tail.size() <= out.size() + set.size() ||
        tail.compare(tail.size() - set.size(), set.size(), set) != 0) {
        return std::nullopt;
    }
    const std::string slave = tail.substr(out.size(), tail.size() - out.size() - set.size());
    // The slave text is only checked as a topic level here, not parsed as a number.
    if (!validTopicLevel(board) || !validTopicLevel(slave)) {
        return std::nullopt;
    }
    return SetTopic{board, slave};
}

std::optional<std::uint64_t> parseValue(const std::string& payload) {
    const std::string text = trimmed(payload);
    std::uint64_t value = 0;
    // Text starting with '{' and empty text go to the JSON branch; empty text then fails to parse.
    if (!text.empty() && text.front() != '{') {
        return parseNumber(text, false, UINT64_MAX, value) ? std::optional(value) : std::nullopt;
    }
    const Json json = Json::parse(text, nullptr, false);
    // With exceptions off, bad JSON gives a discarded value. Only an object with the single key
    // "value" passes, so {"value":1,"x":2} is refused.
    if (json.is_discarded() || !json.is_object() || json.size() != 1 || !json.contains("value")) {
        return std::nullopt;
    }
    const Json& v = json["value"];
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>();
    }
    // A negative integer is refused; floats, booleans and null fall through to nullopt.
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        return n >= 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
    }
    if (v.is_string() && parseNumber(v.get<std::string>(), false, UINT64_MAX, value)) {
        return value;
    }
    return std::nullopt;
}

std::string isoTime(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The sub-second part is taken from what the whole seconds leave: 1.123 s gives seconds 1 and
    // millis 123.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const time_t t = static_cast<time_t>(seconds.count());
    tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(millis));
    return text;
}

std::string valuePayload(std::uint64_t value, std::chrono::system_clock::time_point when,
                         std::optional<InputEdge> edge) {
    // Formatted here rather than through the JSON library: it is made for every edge,
    // on the notification thread.
    char text[128];
    const std::string time = isoTime(when);
    int n = std::snprintf(text, sizeof text, R"({"value":%llu,"time":"%s")",
                          static_cast<unsigned long long>(value), time.c_str());
    if (edge) {
        // The edge fields are written right after the first part, using the count snprintf
        // returned; the closing brace is appended outside the buffer.
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                           R"(,"point":%d,"edge":"%s")", edge->point,
                           edge->rising ? "rising" : "falling");
    }
    return std::string(text, static_cast<std::size_t>(n)) + "}";
}

std::string resultPayload(long long code, const std::string& text) {
    // dump(-1) gives compact output, and the replace handler turns invalid UTF-8 in `text` into
    // U+FFFD instead of throwing.
    return Json{{"code", code}, {"text", text}}.dump(-1, ' ', false,
                                                     Json::error_handler_t::replace);
}

}  // namespace vexa::mqtt
