// vexa-devhost's command line.
//
//   vexa-devhost [--root DIR] [--driver FILE] [--board KIND[:ARG]]... [--socket-group GROUP]
//                [--admin-group GROUP]
//   vexa-devhost [--root DIR] ctl COMMAND [ARGS...]
//
// Root: --root, else $VEXA_ROOT, else <directory of the executable>/../root.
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

}  // namespace vexa::host
