// VexaInitSet [DEVICE]: the initial setting tool. Without an argument (or with
// more than one) the device selection dialog asks which board.
#include <cstdio>
#include <string>
#include <vector>

#include "VexaInitSet/init_set_dlg.h"
#include "VexaInitSet/library_api.h"
#include "devselect/board_id.h"
#include "platform/ui/tool_main.h"

namespace {

constexpr const char* kUsageText =
    "usage: VexaInitSet [DEVICE]\n"
    "\n"
    "The initial setting tool of the QORNET boards: shows a board's start-up\n"
    "settings (transmission points, data check mode, handling of the outputs on a\n"
    "watchdog error), writes them (Setup), restores their defaults (Restore) and\n"
    "resets the board's bus processor. DEVICE is a board's device name (qor\n"
    "devices lists them); without it, or with more than one, the device selection\n"
    "dialog asks which board.\n"
    "\n"
    "Environment: LANG=ja_JP.UTF-8 for Japanese; VEXA_ROOT, the system root;\n"
    "VEXA_UI=headless with VEXA_UI_SCRIPT=FILE runs it by script (see the README).\n";

}  // namespace

int main(int argc, char** argv) {
    // When printedHelp reports that it printed the usage text, the program ends with status 0
    // before any dialog or library call.
    if (vexa::ui::printedHelp(argc, argv, kUsageText)) {
        return 0;
    }
    // argv[0] is skipped only when argc > 0, so argc 0 gives an empty range rather than one that
    // starts past the end; argc 2 gives one argument, argv[1].
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // main returns runTool's result; the callback builds the app with the linked library and
    // returns its run status.
    return vexa::ui::runTool(argc, argv, [&](vexa::ui::Application& app) {
        vexa::initset::CVexaInitSetApp theApp(vexa::initset::linkedLibrary(), arguments,
                                              [](const char* name, std::string& boardId) {
                                                  vexa::devselect::FindBoardId(name, boardId);
                                              });
        return theApp.run(app);
    });
}
