// VexaInitSet [DEVICE]: the initial setting tool. Without an argument (or with
// more than one) the device selection dialog asks which board.
#include <string>
#include <vector>

#include "VexaInitSet/init_set_dlg.h"
#include "VexaInitSet/library_api.h"
#include "devselect/board_id.h"
#include "platform/ui/tool_main.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vexa::ui::runTool(argc, argv, [&](vexa::ui::Application& app) {
        vexa::initset::CVexaInitSetApp theApp(vexa::initset::linkedLibrary(), arguments,
                                              [](const char* name, std::string& boardId) {
                                                  vexa::devselect::FindBoardId(name, boardId);
                                              });
        return theApp.run(app);
    });
}
