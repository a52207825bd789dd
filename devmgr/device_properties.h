// A device's property sheet with the pages of the provider its installation
// names, and the restart a page asks for. Dialog thread.
#pragma once

#include <string>

#include "platform/ui/dialog.h"
#include "platform/win32/setup/device_setup.h"
#include "platform/win32/setup/device_state.h"

namespace vexa::devmgr {

inline constexpr const char* kBoardClassGuid = "{672377F8-A62F-4ED1-A715-A9DF12816CB3}";

std::string deviceProperty(win32::DeviceInfoSet& set, const win32::DeviceInfo& device,
                           win32::DeviceProperty which);
// The DeviceName of the device's driver key (the name applications open it by).
std::string deviceName(win32::DeviceInfoSet& set, const win32::DeviceInfo& device);
// The name a device is shown by: its friendly name, else its description.
std::string deviceTitle(win32::DeviceInfoSet& set, const win32::DeviceInfo& device);

// Loads the provider (EnumPropPages32 of the driver key: "FILE,ENTRY") by file
// name, asks it for the advanced pages and shows the sheet over `owner`; the
// provider is unloaded after the sheet and its pages are gone. True when the
// sheet closed with the property change flag set.
bool showDeviceProperties(win32::DeviceInfoSet& set, win32::DeviceInfo& device,
                          const std::string& title, ui::Dialog* owner);

// Clears the flag and has the device host restart the device; tells the user when
// the host is not running, refuses, or waits for open handles.
void restartDevice(win32::DeviceInfoSet& set, win32::DeviceInfo& device, ui::Dialog* owner);

// `vexa-devmgr --properties DEVICE`: the sheet of the board whose DeviceName, or
// instance id, is DEVICE, without the manager's window. The exit status.
int showDevicePropertiesByName(const std::string& device);

}  // namespace vexa::devmgr
