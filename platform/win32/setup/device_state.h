// The Plug and Play state of devices and their restart, from the device host
// (vexa-devhost, which plays the platform's Plug and Play manager) through its
// control socket for the system root.
//
// Contracts: any thread; each call is one control connection, answered by the
// host; nothing throws. When no host serves the root, the error text says so.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/win32/setup/device_setup.h"

namespace vexa::win32 {

// One board as the host reports it (`ctl devices`).
struct HostDevice {
    int position = -1;       // in the host's board list
    std::string state;       // "started", "stopped", "removing", "removed", ...
    std::string instanceId;  // as in the Enum key
    std::string deviceName;  // the driver key's DeviceName, when set
};

// Why the host could not be asked.
struct HostError {
    bool notRunning = false;  // no host serves this system root
    std::string text;         // the host's or the transport's words
};

// Parses the answer of `ctl devices` (tests feed it directly).
std::vector<HostDevice> parseHostDevices(const std::string& answer);

Result<std::vector<HostDevice>, HostError> hostDevices();

// SetupDiChangeState(DICS_PROPCHANGE): the device is removed and added and
// started again, so that the driver takes its new settings (`ctl pnp POSITION
// restart`). When an application holds the device open, the host answers once
// the removal is under way and finishes it, and the new start, when the last
// handle closes. Ok: the host's answer.
Result<std::string, HostError> changeStateRestart(const DeviceInfo& device);

}  // namespace vexa::win32
