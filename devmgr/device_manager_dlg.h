// The device manager's window: the boards of the class with their friendly names,
// states and locations; Properties opens a board's property sheet with the pages
// of the class's provider and restarts the board when a page asked for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devmgr/device_properties.h"
#include "platform/ui/dialog.h"
#include "platform/win32/setup/device_setup.h"
#include "platform/win32/setup/device_state.h"

namespace vexa::devmgr {

class CDeviceManagerDlg final : public ui::Dialog {
public:
    CDeviceManagerDlg();

protected:
    bool onInitDialog() override;

private:
    void onProperties();
    void onRefresh();
    void refresh();
    std::string text(const ui::Text& t) const;

    std::optional<win32::DeviceInfoSet> devices_;
    std::vector<std::string> titles_;  // per row: the name shown
};

}  // namespace vexa::devmgr
