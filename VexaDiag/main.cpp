// VexaDiag [DEVICE]: the diagnostic monitor. Without an argument (or with more
// than one) the device selection dialog asks which board.
#include <cstdio>
#include <string>
#include <vector>

#include "VexaDiag/diag_app.h"
#include "devselect/board_id.h"
#include "platform/ui/tool_main.h"

namespace {

// Printed by printedHelp when help is asked for; main then exits with 0 before any window or
// library work.
constexpr const char* kUsageText =
    "usage: VexaDiag [DEVICE]\n"
    "\n"
    "The diagnostic monitor of the QORNET boards: lists a board's slaves with their\n"
    "models, I/O types, points and status, shows a chosen slave's inputs, outputs\n"
    "and sensing level and the slaves' and master's errors, live; resets errors,\n"
    "re-detects the slaves, reads and writes slave parameters and writes the\n"
    "diagnostic report. DEVICE is a board's device name (qor devices lists them);\n"
    "without it, or with more than one, the device selection dialog asks which\n"
    "board. The library (VEXA.DLL of the system root) is loaded at start-up.\n"
    "\n"
    "Environment: LANG=ja_JP.UTF-8 for Japanese; VEXA_ROOT, the system root;\n"
    "VEXA_UI=headless with VEXA_UI_SCRIPT=FILE runs it by script (see the README).\n";

}  // namespace

int main(int argc, char** argv) {
    if (vexa::ui::printedHelp(argc, argv, kUsageText)) {
        return 0;
    }
    vexa::diag::DiagContext context;
    // Skips the program name. The argc > 0 guard keeps the range empty, instead of starting past
    // argv, when argc is zero.
    context.arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    context.binder = vexa::diag::moduleBinder();
    // Adapts FindBoardId to the context's callable, which leaves the caller's string for it to
    // fill.
    context.findBoardId = [](const char* name, std::string& boardId) {
        vexa::devselect::FindBoardId(name, boardId);
    };
    // context lives on main's stack and is captured by reference, so it stays valid for every call
    // runTool makes to the lambda before main returns.
    return vexa::ui::runTool(argc, argv, [&](vexa::ui::Application& app) {
        return vexa::diag::CVexaDiagApp(context).run(app);
    });
}
