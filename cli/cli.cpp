/*
 * Shared helpers for qor's commands: the library's text for a result code, reporting a failed call
 * or a usage error on standard error as plain text or JSON, and strict parsing of hexadecimal and
 * decimal arguments. failed() and usage() return the exit statuses that command functions pass
 * straight back. After QorInit and QorQueryDeviceName, failed() adds setupProblem's findings to
 * the detail.
 */
#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/output.h"

namespace qor {

std::string errorText(QorResult code) {
    char text[QOR_ERROR_TEXT_SIZE] = {};
    // "?" is used when the library has no text for the code, so every message still carries a
    // text.
    if (QorGetErrorString(static_cast<int32_t>(code), text) != QOR_OK) {
        return "?";
    }
    return text;
}

int failed(const char* call, QorResult code) {
    return failed(call, code, std::string());
}

int failed(const char* call, QorResult code, const std::string& detail) {
    std::string note = detail;
    // Only these two calls get setupProblem's findings, joined to any detail given by "; ".
    if (std::string_view(call) == "QorInit" || std::string_view(call) == "QorQueryDeviceName") {
        // What keeps the library from the host or the user's objects, if anything.
        const std::string problem = setupProblem(code);
        if (!problem.empty()) {
            note += (note.empty() ? "" : "; ") + problem;
        }
    }
    if (jsonOutput()) {
        Json error = {{"call", call}, {"code", code}, {"text", errorText(code)}};
        if (!note.empty()) {
            error["detail"] = note;
        }
        // A single-line dump; the replace handler swaps invalid UTF-8 in a text or detail for
        // replacement characters instead of throwing.
        std::fprintf(
            stderr, "%s\n",
            Json{{"error", error}}.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        std::fprintf(stderr, "%s : %u : %s\n", call, code, errorText(code).c_str());
        if (!note.empty()) {
            std::fprintf(stderr, "qor: %s\n", note.c_str());
        }
    }
    return kFailed;
}

int usage(const std::string& message) {
    if (jsonOutput()) {
        reportProblem(message, {{"usage", "qor --help"}});
    } else {
        std::fprintf(stderr, "qor: %s\n(qor --help shows the usage)\n", message.c_str());
    }
    return kUsage;
}

bool parseHex(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    // The prefix is removed only when digits follow, so a bare "0x" stays whole and fails on the
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    // At most 16 digits keeps the value within 64 bits, so the sum below never overflows;
    // "ffffffffffffffff" is the largest text accepted.
    if (text.empty() || text.size() > 16) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value <= max;
}

bool parseSlaveId(std::string_view text, std::int16_t& id) {
    std::uint64_t value = 0;
    if (!parseHex(text, 0xFFFF, value)) {
        return false;
    }
    // Values up to 0xFFFF are narrowed, so 0xFFFF becomes -1 here; callers cast back to uint16_t
    // for display.
    id = static_cast<std::int16_t>(value);
    return true;
}

bool parseDecimal(std::string_view text, long long min, long long max, long long& value) {
    if (text.empty()) {
        return false;
    }
    // The copy supplies the terminating NUL that strtoll needs and a string_view does not carry.
    const std::string copy(text);
    char* end = nullptr;
    // errno is cleared so that an ERANGE seen afterwards comes from this call alone.
    errno = 0;
    value = std::strtoll(copy.c_str(), &end, 10);
    // Trailing characters make the text invalid; strtoll skips leading whitespace, so " 5" is
    // accepted as 5.
    return errno == 0 && end != nullptr && *end == '\0' && value >= min && value <= max;
}

}  // namespace qor
