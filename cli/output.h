// What qor shows: text lines (the default), or with `qor --json COMMAND` one JSON
// document per command on standard output (one line per event for watch) and errors
// as {"error": {"call", "code", "text"}} on standard error. Commands write their text
// with text() and their fields into document(); main prints the document once a
// command succeeded. Single-threaded: only the main thread of qor writes output.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qor {

// Fields in the order the command sets them.
using Json = nlohmann::ordered_json;

// Chosen by main before the command runs.
void setJsonOutput(bool on);
bool jsonOutput();

// printf to standard output, in text mode only.
void text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The command's document (JSON mode); an object, empty until a command sets a field.
Json& document();
// Prints the document now, once, and flushes (a command that reports before it ends,
// as hold and watch do); later calls and main's print nothing more.
void emitDocument();
// Prints the document unless emitDocument already did (main, after success).
void finishDocument();
// One JSON line on standard output, flushed (an event of watch).
void emitLine(const Json& line);

// "0x205": a slave ID as qor prints it.
std::string slaveText(std::uint16_t id);

// An error that no library call returned, on standard error: "qor: MESSAGE", or
// {"error": {"call": null, "code": null, "text": MESSAGE}} plus `extra`'s fields.
void reportProblem(const std::string& message, const Json& extra = Json::object());

}  // namespace qor
