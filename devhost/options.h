// vexa-devhost's command line.
//
//   vexa-devhost [--config FILE] [--root DIR] [--driver FILE] [--board KIND[:ARG]]...
//                [--socket-group GROUP] [--admin-group GROUP]
//   vexa-devhost [--root DIR] ctl COMMAND [ARGS...]
//
// Root: --root, else $VEXA_ROOT, else the build tree's or the installation's root
// as the program's place gives it (win32::resolveSystemRoot).
// Config: the settings of FILE stand where --config stands (readConfigFile).
// Driver: --driver, else <root>/Windows/System32/drivers/vexa.sys.
// Boards: every --board in order; none given means one `sim` board.
// --socket-group: its members may open the device interfaces. --admin-group: its
// members may run the operator control commands (not the simulation ones).
#pragma once

#include <string>
#include <vector>

#include "devhost/device_host.h"
#include "platform/base/result.h"

namespace vexa::host {

struct CommandLine {
    bool help = false;
    bool ctl = false;
    std::vector<std::string> ctlWords;
    HostOptions host;
};

// The error is one line naming the problem (the caller exits with status 2).
// `executable` is the path of the running program (for the default root).
Result<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args,
                                                  const std::string& executable);

const char* usageText();

// A configuration file as command-line words: each "NAME = VALUE" line gives
// "--NAME VALUE"; blank lines and what follows '#' are skipped. The error names
// the file and line.
Result<std::vector<std::string>, std::string> readConfigFile(const std::string& path);

}  // namespace vexa::host
