// The `sim` board kind: the board simulator behind a board's ports and
// interrupt line, brought to its next event times by the host's one board timer.
#pragma once

#include <memory>
#include <string>

#include "devhost/boards.h"
#include "platform/base/result.h"

namespace vexa::host {

// `choice.argument`: a bus file (JSON), or empty for the built-in demo bus.
// The board's kept state (settings, firmware version) lives in
// `context.stateFile` when it is not empty.
// Reads the bus file, if any; the error names the file and the problem.
std::string checkSimulatedBoard(const BoardChoice& choice);

Result<std::unique_ptr<BoardBackend>, std::string> createSimulatedBoard(
    const BoardChoice& choice, const BoardContext& context);

}  // namespace vexa::host
