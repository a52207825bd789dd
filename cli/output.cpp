/*
 * Keeps the output mode, the command's JSON document and whether that document was printed as
 * file-local state. text() writes only in text mode and emitDocument() prints the document at most
 * once, so main's finishDocument() after an earlier emitDocument() prints nothing more. Problems
 * go to standard error in both modes.
 */
#include "cli/output.h"

#include <cstdarg>
#include <cstdio>

namespace qor {
namespace {

// Set once by main before any command runs.
bool json = false;
// The command's document, and whether it was printed.
Json doc = Json::object();
bool emitted = false;

}  // namespace

void setJsonOutput(bool on) {
    json = on;
}

bool jsonOutput() {
    return json;
}

void text(const char* format, ...) {
    if (json) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

Json& document() {
    return doc;
}

void emitDocument() {
    if (!json || emitted) {
        return;
    }
    emitted = true;
    // dump(-1, ...) gives one compact line, and the replace handler puts U+FFFD in place of
    // invalid UTF-8 instead of throwing.
    std::printf("%s\n", document().dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

void finishDocument() {
    emitDocument();
}

void emitLine(const Json& line) {
    std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

std::string slaveText(std::uint16_t id) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%03x", static_cast<unsigned>(id));
    return buffer;
}

void reportProblem(const std::string& message, const Json& extra) {
    if (!json) {
        std::fprintf(stderr, "qor: %s\n", message.c_str());
        return;
    }
    // Keys in extra overwrite these defaults.
    Json error = {{"call", nullptr}, {"code", nullptr}, {"text", message}};
    for (const auto& [key, value] : extra.items()) {
        error[key] = value;
    }
    std::fprintf(
        stderr, "%s\n",
        Json{{"error", error}}.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

}  // namespace qor
