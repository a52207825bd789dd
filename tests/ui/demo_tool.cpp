// ui_demo_tool: the demo dialog as a tool, for the script driver's process tests.
// Exit status: 10 + the dialog's result.
#include "platform/ui/application.h"
#include "platform/ui/tool_main.h"
#include "tests/ui/demo_dialog.h"

int main(int argc, char** argv) {
    return vexa::ui::runTool(argc, argv, [](vexa::ui::Application&) {
        vexa::test::DemoDialog dialog;
        return 10 + dialog.doModal();
    });
}
