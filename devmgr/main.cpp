// vexa-devmgr [--properties DEVICE]: the device manager of the system root's
// MorvaneQORNET boards; with --properties only the property sheet of one board
// (by its device name or instance id).
#include <cstdio>
#include <string>
#include <vector>

#include "devmgr/device_manager_dlg.h"
#include "devmgr/device_properties.h"
#include "platform/ui/application.h"
#include "platform/ui/tool_main.h"

namespace {

constexpr const char* kUsageText =
    "usage: vexa-devmgr [--properties DEVICE]\n"
    "\n"
    "The device manager of the QORNET boards: lists the boards of the class with\n"
    "their friendly name, device name, state and location, and shows a board's\n"
    "properties with the pages of the property page provider the installation\n"
    "names (vexapp32.dll: the device name, and the tools started for the board).\n"
    "When a change needs it, the board is restarted through the device host once\n"
    "the sheet closes. --properties DEVICE shows only that board's properties.\n"
    "\n"
    "Environment: VEXA_ROOT, the system root; VEXA_UI=headless with\n"
    "VEXA_UI_SCRIPT=FILE runs it by script (see the README).\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (vexa::ui::printedHelp(argc, argv, kUsageText)) {
        return 0;
    }
    if (!(args.empty() || (args.size() == 2 && args[0] == "--properties"))) {
        std::fputs(kUsageText, stderr);
        return 2;
    }
    return vexa::ui::runTool(argc, argv, [&](vexa::ui::Application&) {
        if (!args.empty()) {
            return vexa::devmgr::showDevicePropertiesByName(args[1]);
        }
        vexa::devmgr::CDeviceManagerDlg dialog;
        dialog.doModal();
        return 0;
    });
}
