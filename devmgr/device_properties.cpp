/*
 * Reads a device's registry properties and shows its property sheet, whose pages come from a
 * provider module named "FILE,ENTRY" in the device's driver key. showDeviceProperties loads the
 * provider, calls its entry with addPageToSheet and the sheet as the callback's parameter, and
 * runs the sheet modally. It then unloads the provider and reports whether a page set the
 * property-change-pending flag. restartDevice clears that flag and asks the host to restart the
 * device. showDevicePropertiesByName does the same for one device it finds by name and returns a
 * process exit code.
 */
#include "devmgr/device_properties.h"

#include <cstdio>

#include "devmgr/resources.h"
#include "platform/base/ascii.h"
#include "platform/ui/property_sheet.h"
#include "platform/win32/language.h"
#include "platform/win32/module.h"

namespace vexa::devmgr {
namespace {

// Wide property data as UTF-8.
std::string propertyText(win32::DeviceInfoSet& set, const win32::DeviceInfo& device,
                         win32::DeviceProperty which) {
    // The first call passes no buffer and only learns the size and type. Any type other than
    // kRegSz gives an empty string.
    std::uint32_t bytes = 0;
    std::uint32_t type = 0;
    if (win32::setupDiGetDeviceRegistryProperty(set, device, which, &type, nullptr, &bytes) !=
            win32::RegStatus::kSuccess ||
        type != win32::kRegSz) {
        return {};
    }
    std::string data(bytes, '\0');
    if (win32::setupDiGetDeviceRegistryProperty(set, device, which, nullptr, data.data(), &bytes) !=
        win32::RegStatus::kSuccess) {
        return {};
    }
    // Trailing zero UTF-16 units are trimmed two bytes at a time. For example, "AB" stored as 6
    // bytes with its terminator is cut to 4 before conversion.
    while (bytes >= 2 && data[bytes - 1] == 0 && data[bytes - 2] == 0) {
        bytes -= 2;
    }
    auto text = win32::convertEncoding(std::string_view(data.data(), bytes), "UTF-16LE", "UTF-8");
    // A failed conversion gives an empty string, the same as a missing property.
    return text ? std::move(text).value() : std::string();
}

std::string format(const std::string& pattern, const std::string& argument) {
    // Only the first "%s" is replaced. A pattern without one comes back unchanged and the argument
    // is dropped.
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
    // Reading at most one byte less than the buffer leaves the last zeroed byte as a terminator,
    // even when the value fills the buffer.
    std::uint32_t bytes = sizeof text - 1;
    std::uint32_t type = 0;
    const auto s = win32::regQueryValue(key, win32::kEnumPropPagesValue, &type, text, &bytes);
    win32::regCloseKey(key);
    const std::string value = s == win32::RegStatus::kSuccess && type == win32::kRegSz ? text : "";
    const std::size_t comma = value.find(',');
    // The value is rejected when the comma is missing or either side of it is empty. Only the
    // first comma splits, so "a,b,c" gives file "a" and entry "b,c".
    if (comma == std::string::npos || comma == 0 || comma + 1 == value.size()) {
        return std::nullopt;
    }
    return std::make_pair(value.substr(0, comma), value.substr(comma + 1));
}

// The sheet's add function (LPFNADDPROPSHEETPAGE); its parameter is the sheet.
int addPageToSheet(ui::PropSheetPageRecord* page, std::intptr_t lParam) {
    // Returns 1 when the sheet accepted the page and 0 otherwise.
    return reinterpret_cast<ui::PropertySheet*>(lParam)->addPage(page) ? 1 : 0;
}

std::string in(const ui::Text& t) {
    return t.in(ui::resourceLanguage());
}

}  // namespace

std::string deviceProperty(win32::DeviceInfoSet& set, const win32::DeviceInfo& device,
                           win32::DeviceProperty which) {
    return propertyText(set, device, which);
}

std::string deviceTitle(win32::DeviceInfoSet& set, const win32::DeviceInfo& device) {
    std::string title = propertyText(set, device, win32::DeviceProperty::kFriendlyName);
    // The friendly name is preferred; the device description is used when it is empty or
    // unreadable.
    return title.empty() ? propertyText(set, device, win32::DeviceProperty::kDeviceDesc) : title;
}

bool showDeviceProperties(win32::DeviceInfoSet& set, win32::DeviceInfo& device,
                          const std::string& title, ui::Dialog* owner) {
    const auto provider = providerOf(set, device);
    if (!provider) {
        ui::messageBox(format(in(kNoProvider), title), "", ui::mb::kOk | ui::mb::kIconInformation,
                       owner);
        return false;
    }
    auto module = win32::loadLibrary(provider->first);
    // A load failure is carried as the entry's error, so one check covers both steps.
    auto entry = module ? win32::procAddress(*module, provider->second)
                        : Result<void*, win32::Error>(Err{module.error()});
    if (!entry) {
        // The module is freed only if it was loaded.
        if (module) {
            (void)win32::freeLibrary(*module);
        }
        ui::messageBox(format(in(kProviderNotLoaded), provider->first + "," + provider->second), "",
                       ui::mb::kOk | ui::mb::kIconError, owner);
        return false;
    }
    {
        // The sheet and its pages (whose code lives in the provider) go before the
        // provider is unloaded.
        ui::PropertySheet sheet(format(in(kPropertiesCaption), title), owner);
        win32::PropSheetPageRequest request;
        request.deviceInfoSet = &set;
        request.deviceInfoData = &device;
        auto provide = reinterpret_cast<win32::PropPageProviderFn>(*entry);
        // The provider adds its pages through addPageToSheet, which gets the sheet back as its
        // integer parameter.
        provide(&request, &addPageToSheet, reinterpret_cast<std::intptr_t>(&sheet));
        // A provider that added no pages gets a message instead of an empty sheet.
        if (sheet.pageCount() == 0) {
            ui::messageBox(in(kNoPages), "", ui::mb::kOk | ui::mb::kIconInformation, owner);
        } else {
            sheet.doModal();
        }
    }
    (void)win32::freeLibrary(*module);
    // The install params are read after the sheet has closed, because pages may have set the
    // pending flag on the device through the request's set.
    win32::DeviceInstallParams params;
    win32::setupDiGetDeviceInstallParams(set, device, &params);
    return (params.flagsEx & win32::kDiFlagsExPropChangePending) != 0;
}

void restartDevice(win32::DeviceInfoSet& set, win32::DeviceInfo& device, ui::Dialog* owner) {
    win32::DeviceInstallParams params;
    win32::setupDiGetDeviceInstallParams(set, device, &params);
    // Clearing the flag first means the next showDeviceProperties reports only a new request from
    // a page.
    params.flagsEx &= ~win32::kDiFlagsExPropChangePending;
    win32::setupDiSetDeviceInstallParams(set, device, params);

    auto answer = win32::changeStateRestart(device);
    if (!answer) {
        ui::messageBox(answer.error().notRunning ? in(kRestartWithoutHost)
                                                 : format(in(kRestartFailed), answer.error().text),
                       "", ui::mb::kOk | ui::mb::kIconWarning, owner);
        return;
    }
    // An answer that contains "removal under way" gets an extra notice; the restart request itself
    // did not fail.
    if (answer->find("removal under way") != std::string::npos) {
        ui::messageBox(in(kRestartWaitsForHandles), "", ui::mb::kOk | ui::mb::kIconInformation,
                       owner);
    }
}

std::string deviceName(win32::DeviceInfoSet& set, const win32::DeviceInfo& device) {
    win32::HKey key = win32::kNoKey;
    std::string name;
    // If the key or the DeviceName value cannot be read, the name is empty.
    if (win32::setupDiOpenDevRegKey(set, device, &key) == win32::RegStatus::kSuccess) {
        char text[256] = {};
        // The same one-byte margin keeps a terminator as in providerOf.
        std::uint32_t bytes = sizeof text - 1;
        if (win32::regQueryValue(key, "DeviceName", nullptr, text, &bytes) ==
            win32::RegStatus::kSuccess) {
            name = text;
        }
        win32::regCloseKey(key);
    }
    return name;
}

// Returns 0 once a device matched, whatever the sheet did. Returns 1 when enumeration fails, which
// shows no message, or when nothing matches.
int showDevicePropertiesByName(const std::string& device) {
    auto set = win32::DeviceInfoSet::forClass(kBoardClassGuid);
    if (!set) {
        return 1;
    }
    for (std::size_t i = 0; i < set->size(); ++i) {
        win32::DeviceInfo& d = *set->device(i);
        // The first match wins. The name must match exactly, while the instance id comparison
        // ignores case.
        if (deviceName(*set, d) == device || equalsIgnoreCase(d.instanceId, device)) {
            if (showDeviceProperties(*set, d, deviceTitle(*set, d), nullptr)) {
                restartDevice(*set, d, nullptr);
            }
            return 0;
        }
    }
    ui::messageBox(format(in(kNoSuchDevice), device), "", ui::mb::kOk | ui::mb::kIconError);
    return 1;
}

}  // namespace vexa::devmgr
