// The device manager's window: the boards of the class with their friendly names,
// states and locations; Properties opens a board's property sheet with the pages
// of the class's provider and restarts the board when a page asked for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/win32/setup/device_setup.h"
#include "platform/win32/setup/device_state.h"

namespace vexa::devmgr {

inline constexpr const char* kBoardClassGuid = "{672377F8-A62F-4ED1-A715-A9DF12816CB3}";

class CDeviceManagerDlg final : public ui::Dialog {
public:
    CDeviceManagerDlg();

protected:
    bool onInitDialog() override;

private:
    void onProperties();
    void onRefresh();
    void refresh();
    // The sheet of one device; true when a page asked for a restart.
    bool showProperties(win32::DeviceInfo& device, const std::string& title);
    void restart(win32::DeviceInfo& device);
    std::string text(const ui::Text& t) const;

    std::optional<win32::DeviceInfoSet> devices_;
    std::vector<std::string> titles_;  // per row: the name shown
};

}  // namespace vexa::devmgr
