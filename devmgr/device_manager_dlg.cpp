#include "devmgr/device_manager_dlg.h"

#include <cstdio>

#include "devmgr/resources.h"
#include "platform/ui/property_sheet.h"
#include "platform/base/ascii.h"
#include "platform/win32/language.h"
#include "platform/win32/module.h"

namespace vexa::devmgr {
namespace {

// Wide property data as UTF-8.
std::string property(win32::DeviceInfoSet& set, const win32::DeviceInfo& device,
                     win32::DeviceProperty which) {
    std::uint32_t bytes = 0;
    std::uint32_t type = 0;
    if (win32::setupDiGetDeviceRegistryProperty(set, device, which, &type, nullptr, &bytes) !=
            win32::RegStatus::kSuccess ||
        type != win32::kRegSz) {
        return {};
    }
    std::string data(bytes, '\0');
    if (win32::setupDiGetDeviceRegistryProperty(set, device, which, nullptr, data.data(),
                                                &bytes) != win32::RegStatus::kSuccess) {
        return {};
    }
    while (bytes >= 2 && data[bytes - 1] == 0 && data[bytes - 2] == 0) {
        bytes -= 2;
    }
    auto text = win32::convertEncoding(std::string_view(data.data(), bytes), "UTF-16LE", "UTF-8");
    return text ? std::move(text).value() : std::string();
}

std::string format(const std::string& pattern, const std::string& argument) {
    const std::size_t at = pattern.find("%s");
    return at == std::string::npos ? pattern
                                   : pattern.substr(0, at) + argument + pattern.substr(at + 2);
}

// The provider the device's installation names: "FILE,ENTRY" in its driver key.
std::optional<std::pair<std::string, std::string>> providerOf(win32::DeviceInfoSet& set,
                                                              const win32::DeviceInfo& device) {
    win32::HKey key = win32::kNoKey;
    if (win32::setupDiOpenDevRegKey(set, device, &key) != win32::RegStatus::kSuccess) {
        return std::nullopt;
    }
    char text[260] = {};
    std::uint32_t bytes = sizeof text - 1;
    std::uint32_t type = 0;
    const auto s = win32::regQueryValue(key, win32::kEnumPropPagesValue, &type, text, &bytes);
    win32::regCloseKey(key);
    const std::string value = s == win32::RegStatus::kSuccess && type == win32::kRegSz ? text : "";
    const std::size_t comma = value.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == value.size()) {
        return std::nullopt;
    }
    return std::make_pair(value.substr(0, comma), value.substr(comma + 1));
}

// The sheet's add function (LPFNADDPROPSHEETPAGE); its parameter is the sheet.
int addPageToSheet(ui::PropSheetPageRecord* page, std::intptr_t lParam) {
    return reinterpret_cast<ui::PropertySheet*>(lParam)->addPage(page) ? 1 : 0;
}

}  // namespace

CDeviceManagerDlg::CDeviceManagerDlg() : Dialog(deviceManagerTemplate()) {
    messageMap({ui::onClicked(kIdcProperties, &CDeviceManagerDlg::onProperties),
                ui::onClicked(kIdcRefresh, &CDeviceManagerDlg::onRefresh),
                ui::onNotify(kIdcDevices, ui::Notify::kDblClick, &CDeviceManagerDlg::onProperties)});
}

std::string CDeviceManagerDlg::text(const ui::Text& t) const {
    return t.in(language());
}

bool CDeviceManagerDlg::onInitDialog() {
    ui::ListView list = listView(kIdcDevices);
    list.setExtendedStyle(ui::lvx::kFullRowSelect);
    list.insertColumn(0, text(kColumnDevice), 300);
    list.insertColumn(1, text(kColumnState), 130);
    list.insertColumn(2, text(kColumnLocation), 120);
    refresh();
    return true;
}

void CDeviceManagerDlg::refresh() {
    ui::ListView list = listView(kIdcDevices);
    const int selected = list.nextSelected(0);
    std::string selectedId;
    if (devices_ && selected >= 0 && devices_->device(static_cast<std::size_t>(selected))) {
        selectedId = devices_->device(static_cast<std::size_t>(selected))->instanceId;
    }
    list.deleteAllItems();
    titles_.clear();
    auto set = win32::DeviceInfoSet::forClass(kBoardClassGuid);
    devices_.reset();
    if (!set) {
        setItemText(kIdcHostStatus, win32::regStatusName(set.error()));
        return;
    }
    devices_.emplace(std::move(set).value());
    auto host = win32::hostDevices();
    setItemText(kIdcHostStatus,
                host ? std::string()
                     : (host.error().notRunning ? text(kHostNotRunning) : host.error().text));
    for (std::size_t i = 0; i < devices_->size(); ++i) {
        win32::DeviceInfo& d = *devices_->device(i);
        std::string title = property(*devices_, d, win32::DeviceProperty::kFriendlyName);
        if (title.empty()) {
            title = property(*devices_, d, win32::DeviceProperty::kDeviceDesc);
        }
        std::string state = text(kStateUnknown);
        if (host) {
            state = text(kStateNotPresent);
            for (const win32::HostDevice& h : *host) {
                if (equalsIgnoreCase(h.instanceId, d.instanceId)) {
                    state = text(stateText(h.state));
                }
            }
        }
        const int row = list.insertItem(static_cast<int>(i), title);
        list.setItemText(row, 1, state);
        list.setItemText(row, 2,
                         property(*devices_, d, win32::DeviceProperty::kLocationInformation));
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
    if (showProperties(device, titles_[static_cast<std::size_t>(row)])) {
        restart(device);
    }
    refresh();
}

bool CDeviceManagerDlg::showProperties(win32::DeviceInfo& device, const std::string& title) {
    win32::DeviceInfoSet& set = *devices_;
    const auto provider = providerOf(set, device);
    if (!provider) {
        ui::messageBox(format(text(kNoProvider), title), "", ui::mb::kOk | ui::mb::kIconInformation,
                       this);
        return false;
    }
    auto module = win32::loadLibrary(provider->first);
    auto entry = module ? win32::procAddress(*module, provider->second)
                        : Result<void*, win32::Error>(Err{module.error()});
    if (!entry) {
        if (module) {
            (void)win32::freeLibrary(*module);
        }
        ui::messageBox(format(text(kProviderNotLoaded), provider->first + "," + provider->second),
                       "", ui::mb::kOk | ui::mb::kIconError, this);
        return false;
    }
    {
        // The sheet and its pages (whose code lives in the provider) go before the
        // provider is unloaded.
        ui::PropertySheet sheet(format(text(kPropertiesCaption), title), this);
        win32::PropSheetPageRequest request;
        request.deviceInfoSet = &set;
        request.deviceInfoData = &device;
        auto provide = reinterpret_cast<win32::PropPageProviderFn>(*entry);
        provide(&request, &addPageToSheet, reinterpret_cast<std::intptr_t>(&sheet));
        if (sheet.pageCount() == 0) {
            ui::messageBox(text(kNoPages), "", ui::mb::kOk | ui::mb::kIconInformation, this);
        } else {
            sheet.doModal();
        }
    }
    (void)win32::freeLibrary(*module);
    win32::DeviceInstallParams params;
    win32::setupDiGetDeviceInstallParams(set, device, &params);
    return (params.flagsEx & win32::kDiFlagsExPropChangePending) != 0;
}

void CDeviceManagerDlg::restart(win32::DeviceInfo& device) {
    win32::DeviceInstallParams params;
    win32::setupDiGetDeviceInstallParams(*devices_, device, &params);
    params.flagsEx &= ~win32::kDiFlagsExPropChangePending;
    win32::setupDiSetDeviceInstallParams(*devices_, device, params);

    auto answer = win32::changeStateRestart(device);
    if (!answer) {
        ui::messageBox(answer.error().notRunning ? text(kRestartWithoutHost)
                                                 : format(text(kRestartFailed), answer.error().text),
                       "", ui::mb::kOk | ui::mb::kIconWarning, this);
        return;
    }
    if (answer->find("removal under way") != std::string::npos) {
        ui::messageBox(text(kRestartWaitsForHandles), "", ui::mb::kOk | ui::mb::kIconInformation,
                       this);
    }
}

}  // namespace vexa::devmgr
