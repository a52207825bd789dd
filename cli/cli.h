// Shared pieces of qor's commands: the command table, exit statuses, argument
// parsing, reporting a failed library call, and opening a board for one command.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa.h"

namespace qor {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;  // a library call failed, or the board went away
inline constexpr int kUsage = 2;

using Args = std::vector<std::string_view>;

// One command: its name, its arguments and what it does as the usage shows them,
// and the function that runs it.
struct Command {
    const char* name;
    const char* arguments;
    const char* summary;
    int (*run)(const Args&);
};

// Commands of one concern, shown together in the usage.
struct CommandGroup {
    const char* title;
    std::span<const Command> commands;
};

// The groups, each defined in the file of its commands (qor.cpp lists them).
extern const CommandGroup kBoardCommands;
extern const CommandGroup kDataCommands;
extern const CommandGroup kSlaveCommands;
extern const CommandGroup kErrorCommands;
extern const CommandGroup kWatchCommands;
extern const CommandGroup kMaintenanceCommands;

// The text QorGetErrorString gives for `code`.
std::string errorText(QorResult code);
// "CALL : CODE : TEXT" on standard error (with --json: {"error": {"call", "code",
// "text"}}); kFailed. After QorInit and QorQueryDeviceName, what setupProblem
// finds follows as the detail.
int failed(const char* call, QorResult code);
// The same, then "qor: DETAIL" on its own line (with --json: a "detail" field).
int failed(const char* call, QorResult code, const std::string& detail);
// What keeps the library from the device host or from the user's objects, in
// qor's words, findings joined by "; " (setup_check.cpp); empty when all is in
// order.
std::string setupProblem(QorResult code);
// "qor: MESSAGE" and a pointer to the usage on standard error; kUsage.
int usage(const std::string& message);

// Hexadecimal, with or without 0x, at most `max`.
bool parseHex(std::string_view text, std::uint64_t max, std::uint64_t& value);
// A slave ID: hexadecimal up to 0xffff.
bool parseSlaveId(std::string_view text, std::int16_t& id);
// Decimal, optionally signed, within [min, max].
bool parseDecimal(std::string_view text, long long min, long long max, long long& value);

// QorInit on `name`, `run(id)`, QorExit. A failure of `run` is reported before that
// of QorExit, which runs in every case.
template <typename Run>
int withBoard(std::string_view name, Run&& run) {
    const std::string board(name);
    int16_t id = -1;
    const QorResult opened = QorInit(board.c_str(), &id);
    if (opened != QOR_OK) {
        return failed("QorInit", opened);
    }
    const int status = run(id);
    const QorResult closed = QorExit(id);
    if (status == kOk && closed != QOR_OK) {
        return failed("QorExit", closed);
    }
    return status;
}

}  // namespace qor
