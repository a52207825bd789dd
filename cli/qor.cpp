// qor: a command-line client of the board library, built on its public exports (and
// the window services for watch). One file per group of commands; this one holds
// the list of groups, the usage and the dispatch by command name.
//
// Each command that names a board opens it with QorInit, runs its calls and closes
// it with QorExit.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cli/output.h"

namespace qor {
namespace {

// The groups in the order the usage shows them.
const CommandGroup* const kGroups[] = {
    &kBoardCommands, &kDataCommands,  &kSlaveCommands,
    &kErrorCommands, &kWatchCommands, &kMaintenanceCommands,
};

constexpr std::size_t kHeadWidth = 30;
constexpr std::size_t kLineWidth = 80;

// `text` after a column of kHeadWidth + 4, its words wrapped to kLineWidth.
void printWrapped(std::FILE* out, const std::string& head, std::string_view text) {
    std::string line = "  " + head;
    line.resize(std::max(line.size() + 2, kHeadWidth + 4), ' ');
    if (head.size() > kHeadWidth) {
        std::fprintf(out, "  %s\n", head.c_str());
        line.assign(kHeadWidth + 4, ' ');
    }
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find(' ');
        const std::string_view word = text.substr(0, end);
        if (!first && line.size() + 1 + word.size() > kLineWidth) {
            std::fprintf(out, "%s\n", line.c_str());
            line.assign(kHeadWidth + 4, ' ');
            first = true;
        }
        line += (first ? "" : " ") + std::string(word);
        first = false;
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    std::fprintf(out, "%s\n", line.c_str());
}

void printUsage(std::FILE* out) {
    std::fprintf(out, "usage: qor COMMAND [ARGUMENTS]\n       qor --json COMMAND [ARGUMENTS]\n");
    for (const CommandGroup* group : kGroups) {
        std::fprintf(out, "\n%s:\n", group->title);
        for (const Command& command : group->commands) {
            printWrapped(out,
                         std::string(command.name) + (*command.arguments != '\0' ? " " : "") +
                             command.arguments,
                         command.summary);
        }
    }
    std::fprintf(
        out,
        "\n"
        "NAME is a board's device name (qor devices lists them). Slave IDs, values and\n"
        "image words are hexadecimal, with or without 0x (0x205 or 205); result codes,\n"
        "points, parameter numbers and modes are decimal.\n"
        "\n"
        "Exit status: 0 success; 1 a library call failed (the call, its code and its\n"
        "text on standard error) or the board went away; 2 a usage error.\n"
        "\n"
        "--json: one JSON document per command on standard output (one line per\n"
        "event for watch), with the fields the text shows; errors as\n"
        "{\"error\": {\"call\", \"code\", \"text\"}} on standard error, same exit status.\n");
}

}  // namespace
}  // namespace qor

int main(int argc, char** argv) {
    using namespace qor;
    int first = 1;
    if (argc > first && std::string_view(argv[first]) == "--json") {
        setJsonOutput(true);
        ++first;
    }
    if (argc <= first) {
        if (jsonOutput()) {
            return usage("a command is missing");
        }
        printUsage(stderr);
        return kUsage;
    }
    const std::string_view name = argv[first];
    if (name == "--help" || name == "-h" || name == "help") {
        printUsage(stdout);
        return kOk;
    }
    const Args args(argv + first + 1, argv + argc);
    for (const CommandGroup* group : kGroups) {
        for (const Command& command : group->commands) {
            if (name == command.name) {
                const int status = command.run(args);
                if (status == kOk) {
                    finishDocument();
                }
                return status;
            }
        }
    }
    return usage("unknown command " + std::string(name));
}
