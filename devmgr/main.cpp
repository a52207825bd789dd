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

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!(args.empty() || (args.size() == 2 && args[0] == "--properties"))) {
        std::fputs("usage: vexa-devmgr [--properties DEVICE]\n", stderr);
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
