// The simulation commands of a simulated board (`ctl sim BOARD COMMAND...`): dump,
// set-input, get-output, slave-fault, master-fault, sensing-level, add-slave,
// remove-slave, move-slave. Shared by the `sim` board kind and by the stand-ins
// that serve a simulated board as a PCI device.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/ipc/control.h"

namespace vexa::host {

// Runs `words` on `board` (any thread; set-input waits for the bus, up to seconds).
// `interruptWaiting` tells whether the board's interrupt waits for its service:
// set-input answers once a bus cycle has carried the value and that is over.
ipc::CtlAnswer runSimCommand(board::Board& board, const std::vector<std::string>& words,
                             const std::function<bool()>& interruptWaiting);

}  // namespace vexa::host
