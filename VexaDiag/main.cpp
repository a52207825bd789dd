// VexaDiag [DEVICE]: the diagnostic monitor. Without an argument (or with more
// than one) the device selection dialog asks which board.
#include <string>
#include <vector>

#include "VexaDiag/diag_app.h"
#include "devselect/board_id.h"
#include "platform/ui/tool_main.h"

int main(int argc, char** argv) {
    vexa::diag::DiagContext context;
    context.arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    context.binder = vexa::diag::moduleBinder();
    context.findBoardId = [](const char* name, std::string& boardId) {
        vexa::devselect::FindBoardId(name, boardId);
    };
    return vexa::ui::runTool(argc, argv, [&](vexa::ui::Application& app) {
        return vexa::diag::CVexaDiagApp(context).run(app);
    });
}
