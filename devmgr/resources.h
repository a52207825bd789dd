// The device manager's window (dialog 100) and its texts.
#pragma once

#include "platform/ui/resources.h"

namespace vexa::devmgr {

inline constexpr int kIddDeviceManager = 100;
inline constexpr int kIdcDevices = 1000;     // list view: device, device name, state, location
inline constexpr int kIdcProperties = 1001;  // opens the selected device's properties
inline constexpr int kIdcRefresh = 1002;
inline constexpr int kIdcHostStatus = 1003;  // says when the device host is not running

const ui::DialogTemplate& deviceManagerTemplate();

extern const ui::Text kColumnDevice;
extern const ui::Text kColumnDeviceName;
extern const ui::Text kColumnState;
extern const ui::Text kColumnLocation;
extern const ui::Text kHostNotRunning;
extern const ui::Text kStateUnknown;
extern const ui::Text kStateNotPresent;
extern const ui::Text kPropertiesCaption;  // "%s Properties"
extern const ui::Text kNoProvider;         // "%s"  the device
extern const ui::Text kProviderNotLoaded;  // "%s"  the provider's file and entry
extern const ui::Text kNoPages;
extern const ui::Text kRestartWithoutHost;
extern const ui::Text kRestartWaitsForHandles;
extern const ui::Text kRestartFailed;  // "%s"  the host's answer
extern const ui::Text kNoSelection;
extern const ui::Text kNoSuchDevice;  // "%s"  the name given

// A state word of the host in the user's words.
ui::Text stateText(const std::string& hostState);

}  // namespace vexa::devmgr
