// vexa-devmgr: the device manager of the system root's MorvaneQORNET boards.
#include "devmgr/device_manager_dlg.h"
#include "platform/ui/application.h"
#include "platform/ui/tool_main.h"

int main(int argc, char** argv) {
    return vexa::ui::runTool(argc, argv, [](vexa::ui::Application&) {
        vexa::devmgr::CDeviceManagerDlg dialog;
        dialog.doModal();
        return 0;
    });
}
