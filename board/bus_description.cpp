/*
 * Turns bus-file JSON into a BusDescription. The text is first built into a document by a SAX
 * builder that reports failures as one line of text and refuses a key given twice in one object.
 * Every field is then checked through a Checker that keeps only the first error, prefixed with the
 * file name and the path of the field. Each slave entry is read by parseSlave and then fitted by
 * checkSlave against the slaves accepted before it; checkSlave's "field: text" answer is split
 * into a path and a message. parseSlaveText runs the same slave reading for one entry without the
 * fit, parseBusFile bounds the file size before parsing, and demoBus builds a fixed bus in code.
 */
#include "board/bus_description.h"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace vexa::board {

namespace {

using nlohmann::json;

// An unsigned number given as a JSON integer or as "0x..." / decimal text.
std::optional<std::uint64_t> numberOf(const json& v) {
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>();
    }
    // A signed JSON integer counts only when it is not negative; a floating-point number, a
    // boolean or null falls to the string test below and is refused there.
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
    }
    if (!v.is_string()) {
        return std::nullopt;
    }
    const std::string& s = v.get_ref<const std::string&>();
    // Text is decimal unless it starts with "0x" or "0X" followed by at least one more character:
    // "0x1F" gives 31, "42" gives 42, while "0x" alone stays base 10 and from_chars stops at the
    // 'x', so the end check below refuses it.
    int base = 10;
    std::string_view digits = s;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
    // Refuses empty text, a value too large for 64 bits (from_chars reports out of range) and any
    // trailing or leading character that is not a digit, such as "12a", "-5" or "+5".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return n;
}

// Builds the document as json::parse does, but ends every failure with where it
// happened instead of an exception: json::parse throws out_of_range, not a parse
// error, for a number too large for a double (1e400, -1e999).
// A key given twice in one object is refused too: the parser would keep the
// last one silently, and a bus file must mean one thing.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<json>;
    // The false argument turns off exceptions, so a parse failure reaches parse_error below
    // instead of being thrown.
    explicit DocumentBuilder(json& root) : Base(root, false) {}
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& e) {
        // Error id 406 is the library's number-overflow error; every other failure reports only
        // its byte position.
        problem =
            (e.id == 406 ? "number " + token + " too large, at byte " : std::string("at byte ")) +
            std::to_string(position);
        return false;
    }
    // One key set per object that is open, so nested objects and each object inside an array check
    // their keys separately.
    bool start_object(std::size_t elements) {
        keys.emplace_back();
        return Base::start_object(elements);
    }
    bool end_object() {
        keys.pop_back();
        return Base::end_object();
    }
    bool key(json::string_t& name) {
        // Only the innermost open object is checked; returning false stops the parse at the first
        // repeated key.
        if (!keys.empty() && !keys.back().insert(name).second) {
            duplicate = name;
            return false;
        }
        return Base::key(name);
    }
    std::string problem;
    std::optional<std::string> duplicate;
    std::vector<std::set<std::string>> keys;  // of each object being read
};

// The JSON document of `text`, or the one-line problem ("not valid JSON (...)",
// "duplicate key "id" in one object").
Result<json, std::string> parseDocument(std::string_view text) {
    json root;
    DocumentBuilder builder(root);
    const bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
    // The duplicate is tested first because refusing it also makes sax_parse report failure, and
    // the duplicate message is the more precise one.
    if (builder.duplicate) {
        return Err{"duplicate key \"" + *builder.duplicate + "\" in one object"};
    }
    if (!parsed || !builder.problem.empty()) {
        return Err{"not valid JSON (" + builder.problem + ")"};
    }
    return root;
}

// Collects the first error; later checks are skipped once one is found.
class Checker {
public:
    // An empty name adds no prefix, so parseSlaveText's errors start with the entry path "slave".
    explicit Checker(std::string name) : name_(std::move(name)) {}
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    void fail(const std::string& where, const std::string& what) {
        // Only the first failure is kept; later calls to fail are ignored.
        if (error_.empty()) {
            error_ = (name_.empty() ? "" : name_ + ": ") + where + ": " + what;
        }
    }
    std::optional<std::uint64_t> number(const json& v, const std::string& where,
                                        std::uint64_t max) {
        // Combines numberOf with an upper bound; with max 0xFFFF the message reads "must be a
        // number 0-65535".
        auto n = numberOf(v);
        if (!n || *n > max) {
            fail(where, "must be a number 0-" + std::to_string(max));
            return std::nullopt;
        }
        return n;
    }

private:
    std::string name_;
    std::string error_;
};

// Upper-case hexadecimal with a "0x" prefix, e.g. 752 gives "0x2F0".
std::string hex(unsigned v) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << v;
    return s.str();
}

// A mixed slave splits its points evenly between the two sides: 8 points give 4 per side.
int pointsPerSide(const SlaveConfig& s) {
    return s.kind == SlaveKind::Mixed ? s.points / 2 : s.points;
}
// A mixed slave counts on both sides, so it is tested against input and output slaves alike.
bool onOutputSide(const SlaveConfig& s) {
    return s.kind != SlaveKind::Input;
}
bool onInputSide(const SlaveConfig& s) {
    return s.kind != SlaveKind::Output;
}

// Unknown and missing fields end the entry at once; after that, each field is checked in turn, but
// the Checker keeps only the first failure, so `s` may be left partly filled when one is reported.
void parseSlave(Checker& c, const json& j, const std::string& at, SlaveConfig& s) {
    if (!j.is_object()) {
        c.fail(at, "must be an object");
        return;
    }
    static const char* const kKnown[] = {
        "id",     "kind",         "points",          "model", "sensing_level",
        "params", "param_ranges", "read_only_params"};
    for (const auto& [key, value] : j.items()) {
        bool known = false;
        for (const char* k : kKnown) {
            known = known || key == k;
        }
        if (!known) {
            c.fail(at + "." + key, "unknown field");
            return;
        }
    }
    for (const char* required : {"id", "kind", "points", "model"}) {
        if (!j.contains(required)) {
            c.fail(at + "." + required, "missing");
            return;
        }
    }
    // Only the 16-bit bound is checked here; whether the value is a slave ID that fits the kind is
    // left to checkSlave.
    if (auto id = c.number(j["id"], at + ".id", 0xFFFF)) {
        s.id = static_cast<hw::SlaveId>(*id);
    }
    const json& kind = j["kind"];
    // Compared as JSON values, so a kind that is not a string never matches and gets the error.
    if (kind == "input") {
        s.kind = SlaveKind::Input;
    } else if (kind == "output") {
        s.kind = SlaveKind::Output;
    } else if (kind == "mixed") {
        s.kind = SlaveKind::Mixed;
    } else {
        c.fail(at + ".kind", "must be \"input\", \"output\" or \"mixed\"");
    }
    // Read with numberOf directly so that the message gives the 1-64 range rather than the generic
    // 0-max one.
    if (auto points = numberOf(j["points"]); !points || *points < 1 || *points > 64) {
        c.fail(at + ".points", "must be 1-64");
    } else {
        s.points = static_cast<int>(*points);
    }
    if (auto model = c.number(j["model"], at + ".model", 0xFFFF)) {
        s.model = static_cast<std::uint16_t>(*model);
    }
    if (j.contains("sensing_level")) {
        if (auto level = c.number(j["sensing_level"], at + ".sensing_level", 0xFFFF)) {
            s.sensingLevel = static_cast<std::uint16_t>(*level);
        }
    }
    if (j.contains("params")) {
        const json& p = j["params"];
        // The list may be shorter than the parameter count; parameters not listed keep 0.
        if (!p.is_array() || p.size() > hw::INFO_PARAM_COUNT) {
            c.fail(at + ".params", "must be a list of at most 19 numbers");
        } else {
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (auto v = c.number(p[i], at + ".params[" + std::to_string(i) + "]", 0xFFFF)) {
                    s.params[i] = static_cast<std::uint16_t>(*v);
                }
            }
        }
    }
    if (j.contains("param_ranges")) {
        const json& r = j["param_ranges"];
        if (!r.is_array() || r.size() > hw::INFO_PARAM_COUNT) {
            c.fail(at + ".param_ranges", "must be a list of at most 19 [min, max] pairs");
        } else {
            for (std::size_t i = 0; i < r.size(); ++i) {
                const std::string where = at + ".param_ranges[" + std::to_string(i) + "]";
                // A null entry keeps the default range 0-0xFFFF for that parameter.
                if (r[i].is_null()) {
                    continue;
                }
                if (!r[i].is_array() || r[i].size() != 2) {
                    c.fail(where, "must be [min, max] or null");
                    continue;
                }
                // Both ends share one path, so whichever end is bad first gives the error for the
                // pair.
                auto lo = c.number(r[i][0], where, 0xFFFF);
                auto hi = c.number(r[i][1], where, 0xFFFF);
                if (lo && hi && *lo > *hi) {
                    c.fail(where, "min is above max");
                } else if (lo && hi) {
                    s.paramRanges[i] = {static_cast<std::uint16_t>(*lo),
                                        static_cast<std::uint16_t>(*hi)};
                }
            }
        }
    }
    if (j.contains("read_only_params")) {
        const json& r = j["read_only_params"];
        if (!r.is_array()) {
            c.fail(at + ".read_only_params", "must be a list of parameter numbers 1-19");
        } else {
            for (std::size_t i = 0; i < r.size(); ++i) {
                auto n = numberOf(r[i]);
                if (!n || *n < 1 || *n > hw::INFO_PARAM_COUNT) {
                    c.fail(at + ".read_only_params[" + std::to_string(i) + "]",
                           "must be a parameter number 1-19");
                } else {
                    // Parameter n sets bit n - 1: parameter 19 sets bit 18; a number listed twice
                    // changes nothing.
                    s.readOnlyParams |= 1u << (*n - 1);
                }
            }
        }
    }
    // Run only when no earlier error is kept: a parameter not given stays 0, so a range such as
    // [1, 5] without a matching params entry is refused here.
    for (int i = 0; i < hw::INFO_PARAM_COUNT && !c.failed(); ++i) {
        if (s.params[i] < s.paramRanges[i].min || s.params[i] > s.paramRanges[i].max) {
            c.fail(at + ".params[" + std::to_string(i) + "]", "outside its param_ranges entry");
        }
    }
}

}  // namespace

// The fallback covers a value outside the three enumerators.
const char* kindName(SlaveKind kind) {
    switch (kind) {
        case SlaveKind::Input:
            return "input";
        case SlaveKind::Output:
            return "output";
        case SlaveKind::Mixed:
            return "mixed";
    }
    return "?";
}

// Checks run in a fixed order and the first problem is returned as "field: text", which
// parseBusText splits at the colon into the path and the message.
std::string checkSlave(const SlaveConfig& s, const std::vector<SlaveConfig>& others) {
    if (!hw::validSlaveId(s.id)) {
        return "id: " + hex(s.id) + " is not a slave ID (0x000-0x0FF, 0x200-0x2FF)";
    }
    // A mixed slave may use an ID of either side, so only pure input and output slaves are tied to
    // one range.
    if (s.kind == SlaveKind::Input && !hw::inputSideId(s.id)) {
        return "id: an input slave needs an ID 0x200-0x2FF";
    }
    if (s.kind == SlaveKind::Output && hw::inputSideId(s.id)) {
        return "id: an output slave needs an ID 0x000-0x0FF";
    }
    // A mixed slave needs at least 2 points so that each side gets one.
    if (s.points < 1 || s.points > hw::MAX_SLAVE_POINTS ||
        (s.kind == SlaveKind::Mixed && s.points < 2)) {
        return "points: must be 1-64 (2-64 for a mixed slave)";
    }
    const int first = hw::firstPoint(s.id);
    if (first + pointsPerSide(s) > hw::IMAGE_POINTS) {
        return "points: the slave's points run past point 255";
    }
    for (const SlaveConfig& o : others) {
        const int ofirst = hw::firstPoint(o.id);
        // Half-open intervals [first, first + n): a slave at point 0 with 8 points and one at
        // point 8 with 4 points do not overlap, since 8 < 8 is false.
        const bool overlap = first < ofirst + pointsPerSide(o) && ofirst < first + pointsPerSide(s);
        // An input slave and an output slave never conflict, even on the same points; a mixed
        // slave conflicts with either.
        const bool sameSide =
            (onOutputSide(s) && onOutputSide(o)) || (onInputSide(s) && onInputSide(o));
        if (sameSide && overlap) {
            return "id: points overlap those of the slave " + hex(o.id);
        }
    }
    return {};
}

// Top-level keys are taken in document order; an unknown one fails, and fields that are not given
// keep the defaults of BusDescription.
Result<BusDescription, std::string> parseBusText(std::string_view text, const std::string& name) {
    auto document = parseDocument(text);
    if (!document) {
        return Err{name + ": " + document.error()};
    }
    const json& root = *document;
    Checker c(name);
    if (!root.is_object()) {
        c.fail("(top level)", "must be an object");
        return Err{c.error()};
    }
    BusDescription bus;
    for (const auto& [key, value] : root.items()) {
        if (key == "settings") {
            // The settings list must have exactly SETTINGS_COUNT entries, each bounded by its own
            // SETTING_MAX value.
            if (!value.is_array() || value.size() != hw::SETTINGS_COUNT) {
                c.fail("settings", "must be a list of five numbers");
                continue;
            }
            for (int i = 0; i < hw::SETTINGS_COUNT; ++i) {
                if (auto v = c.number(value[i], "settings[" + std::to_string(i) + "]",
                                      hw::SETTING_MAX[i])) {
                    bus.settings[i] = static_cast<std::uint16_t>(*v);
                }
            }
        } else if (key == "firmware_version") {
            if (auto v = c.number(value, key, 0xFFFF)) {
                bus.firmwareVersion = static_cast<std::uint16_t>(*v);
            }
        } else if (key == "board_id") {
            if (auto v = c.number(value, key, 0xFF)) {
                bus.boardId = static_cast<std::uint8_t>(*v);
            }
        } else if (key == "variant") {
            if (auto v = c.number(value, key, 0xFF)) {
                bus.variant = static_cast<std::uint8_t>(*v);
            }
        } else if (key == "slaves") {
            if (!value.is_array()) {
                c.fail("slaves", "must be a list");
                continue;
            }
            // Each slave is fitted only against the slaves accepted before it, so an overlap is
            // reported at the later entry and names the earlier slave.
            for (std::size_t i = 0; i < value.size() && !c.failed(); ++i) {
                const std::string at = "slaves[" + std::to_string(i) + "]";
                SlaveConfig s;
                parseSlave(c, value[i], at, s);
                if (c.failed()) {
                    break;
                }
                if (std::string problem = checkSlave(s, bus.slaves); !problem.empty()) {
                    // "id: points overlap ..." becomes the path "slaves[3].id" and the message
                    // "points overlap ..."; the +2 skips the colon and the space.
                    c.fail(at + "." + problem.substr(0, problem.find(':')),
                           problem.substr(problem.find(':') + 2));
                    break;
                }
                bus.slaves.push_back(s);
            }
        } else {
            c.fail(key, "unknown field");
        }
    }
    // The slave list is required but may be empty; the other top-level fields are optional.
    if (!c.failed() && !root.contains("slaves")) {
        c.fail("slaves", "missing");
    }
    if (c.failed()) {
        return Err{c.error()};
    }
    return bus;
}

// The fit on the bus is not checked here, so a slave whose ID would be refused by checkSlave is
// still returned.
Result<SlaveConfig, std::string> parseSlaveText(std::string_view text) {
    auto document = parseDocument(text);
    if (!document) {
        return Err{"slave: " + document.error()};
    }
    Checker c("");
    SlaveConfig s;
    parseSlave(c, *document, "slave", s);
    if (c.failed()) {
        return Err{c.error()};
    }
    return s;
}

Result<BusDescription, std::string> parseBusFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Err{path + ": cannot be read"};
    }
    // Read up to one byte past the bound: a larger file is refused unparsed.
    std::string text(kMaxBusFileBytes + 1, '\0');
    // A file shorter than the buffer sets eof and fail but not bad, so only bad counts as a read
    // error.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        return Err{path + ": cannot be read"};
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Exactly kMaxBusFileBytes bytes is accepted; one byte more is read only to detect a larger
    // file.
    if (text.size() > kMaxBusFileBytes) {
        return Err{path + ": larger than " + std::to_string(kMaxBusFileBytes) + " bytes"};
    }
    return parseBusText(text, path);
}

BusDescription demoBus() {
    auto slave = [](hw::SlaveId id, SlaveKind kind, int points, std::uint16_t model,
                    std::uint16_t level) {
        SlaveConfig s;
        s.id = id;
        s.kind = kind;
        s.points = points;
        s.model = model;
        s.sensingLevel = level;
        // Parameter 1: filter time 0-15; 2: on-delay flag 0-1; 3-18: free 0-255;
        // 19: the slave's profile number, read-only.
        s.params[0] = 3;
        s.paramRanges[0] = {0, 15};
        s.paramRanges[1] = {0, 1};
        // Indexes 2-17 are parameters 3-18; parameter 2 keeps the value 0, which lies inside its
        // 0-1 range.
        for (int n = 2; n < 18; ++n) {
            s.paramRanges[n] = {0, 255};
        }
        // Parameter 19 is 0x10 plus the low four bits of the model: model 0x0402 gives 0x12.
        s.params[18] = static_cast<std::uint16_t>(0x10 + (model & 0xF));
        s.readOnlyParams = 1u << 18;
        return s;
    };
    // Settings, firmware version, board ID and variant keep the defaults of BusDescription.
    BusDescription bus;
    bus.slaves = {
        slave(0x000, SlaveKind::Output, 8, 0x0401, 0),    // words 0, shares word 0
        slave(0x008, SlaveKind::Output, 4, 0x0400, 0),    // with 0x000
        slave(0x010, SlaveKind::Output, 16, 0x0402, 0),   // a whole word
        slave(0x030, SlaveKind::Mixed, 8, 0x0700, 412),   // 4 in, 4 out at point 0x30
        slave(0x040, SlaveKind::Output, 64, 0xA30A, 0),   // words 4-7
        slave(0x083, SlaveKind::Output, 2, 0x0404, 0),    // inside word 8
        slave(0x200, SlaveKind::Input, 4, 0x0100, 388),   // points 0-3, shares word 0
        slave(0x205, SlaveKind::Input, 32, 0x0103, 405),  // wide, points 5-36, words 0-2
        slave(0x228, SlaveKind::Input, 8, 0x0101, 377),   // shares word 2 with 0x205
        slave(0x234, SlaveKind::Mixed, 16, 0x0702, 420),  // 8 in, 8 out at point 0x34
        slave(0x2F0, SlaveKind::Input, 16, 0x2600, 350),  // the last image word
    };
    return bus;
}

}  // namespace vexa::board
