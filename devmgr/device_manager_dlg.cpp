/*
 * Lists the board class's devices in a four-column list view, joining each device in a
 * DeviceInfoSet with the states the host reports, matched by instance id. refresh rebuilds
 * devices_, the rows and titles_ together, so one row index addresses both devices_ and titles_.
 * Properties, by button or double-click, opens the selected row's sheet, restarts the device when
 * a page asked for it, then refreshes.
 */
#include "devmgr/device_manager_dlg.h"

#include <cstdio>

#include "devmgr/device_properties.h"
#include "devmgr/resources.h"
#include "platform/base/ascii.h"
#include "platform/ui/property_sheet.h"
#include "platform/win32/language.h"
#include "platform/win32/module.h"

namespace vexa::devmgr {
CDeviceManagerDlg::CDeviceManagerDlg() : Dialog(deviceManagerTemplate()) {
    // Double-clicking a list row goes to the same handler as the Properties button.
    messageMap(
        {ui::onClicked(kIdcProperties, &CDeviceManagerDlg::onProperties),
         ui::onClicked(kIdcRefresh, &CDeviceManagerDlg::onRefresh),
         ui::onNotify(kIdcDevices, ui::Notify::kDblClick, &CDeviceManagerDlg::onProperties)});
}

std::string CDeviceManagerDlg::text(const ui::Text& t) const {
    return t.in(language());
}

bool CDeviceManagerDlg::onInitDialog() {
    ui::ListView list = listView(kIdcDevices);
    list.setExtendedStyle(ui::lvx::kFullRowSelect);
    list.insertColumn(0, text(kColumnDevice), 220);
    list.insertColumn(1, text(kColumnDeviceName), 90);
    list.insertColumn(2, text(kColumnState), 100);
    list.insertColumn(3, text(kColumnLocation), 110);
    refresh();
    return true;
}

void CDeviceManagerDlg::refresh() {
    ui::ListView list = listView(kIdcDevices);
    // The selection is kept as an instance id before the list and the set are dropped, so the same
    // device is selected again after the rebuild.
    const int selected = list.nextSelected(0);
    std::string selectedId;
    if (devices_ && selected >= 0 && devices_->device(static_cast<std::size_t>(selected))) {
        selectedId = devices_->device(static_cast<std::size_t>(selected))->instanceId;
    }
    list.deleteAllItems();
    titles_.clear();
    auto set = win32::DeviceInfoSet::forClass(kBoardClassGuid);
    // The old set goes before the new one is checked: after a failed enumeration devices_ is
    // empty, and onProperties answers with the no-selection message.
    devices_.reset();
    if (!set) {
        setItemText(kIdcHostStatus, win32::regStatusName(set.error()));
        return;
    }
    devices_.emplace(std::move(set).value());
    auto host = win32::hostDevices();
    // The status is empty when the host answered; a host that is not running gets its own text,
    // and any other failure shows the error's text.
    setItemText(kIdcHostStatus,
                host ? std::string()
                     : (host.error().notRunning ? text(kHostNotRunning) : host.error().text));
    for (std::size_t i = 0; i < devices_->size(); ++i) {
        win32::DeviceInfo& d = *devices_->device(i);
        std::string title = deviceTitle(*devices_, d);
        // The state is unknown when the host's list is unavailable, and not present when the host
        // answered without this instance id. The id comparison ignores case, and if several
        // entries match, the last one wins.
        std::string state = text(kStateUnknown);
        if (host) {
            state = text(kStateNotPresent);
            for (const win32::HostDevice& h : *host) {
                if (equalsIgnoreCase(h.instanceId, d.instanceId)) {
                    state = text(stateText(h.state));
                }
            }
        }
        // Rows are inserted in set order at index i, the index onProperties uses for devices_ and
        // titles_.
        const int row = list.insertItem(static_cast<int>(i), title);
        list.setItemText(row, 1, deviceName(*devices_, d));
        list.setItemText(row, 2, state);
        list.setItemText(row, 3,
                         deviceProperty(*devices_, d, win32::DeviceProperty::kLocationInformation));
        // With no earlier selection, the first row is selected and focused.
        if (d.instanceId == selectedId || (selectedId.empty() && i == 0)) {
            list.setItemState(row, ui::rowstate::kSelected | ui::rowstate::kFocused,
                              ui::rowstate::kSelected | ui::rowstate::kFocused);
        }
        titles_.push_back(std::move(title));
    }
}

void CDeviceManagerDlg::onRefresh() {
    refresh();
}

void CDeviceManagerDlg::onProperties() {
    const int row = listView(kIdcDevices).nextSelected(0);
    if (!devices_ || row < 0 || devices_->device(static_cast<std::size_t>(row)) == nullptr) {
        ui::messageBox(text(kNoSelection), "", ui::mb::kOk | ui::mb::kIconInformation, this);
        return;
    }
    win32::DeviceInfo& device = *devices_->device(static_cast<std::size_t>(row));
    if (showDeviceProperties(*devices_, device, titles_[static_cast<std::size_t>(row)], this)) {
        restartDevice(*devices_, device, this);
    }
    // The list is rebuilt after the sheet closes, so a restart or a changed name shows.
    refresh();
}

}  // namespace vexa::devmgr
