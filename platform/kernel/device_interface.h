// Device interfaces: the named links through which user mode opens a device.
//
// A driver registers an interface of a class for its physical device and gets
// back the link name; enabling it makes the host serve it (one socket per enabled
// interface, opens routed to the top of the physical device's stack).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/kernel/status.h"

namespace vexa::kernel {

class DeviceObject;

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    // "{b2f5757c-a506-4f3c-a519-72b121ee8bc6}" (lower case, with braces).
    std::string toString() const;
    // Accepts the form above in either case, with or without braces.
    static std::optional<Guid> parse(std::string_view text);

    bool operator==(const Guid&) const = default;
};

struct DeviceInterfaceInfo {
    std::string linkName;  // "\??\<instance id with '\' as '#'>#{class guid}"
    Guid classGuid;
    DeviceObject* physicalDevice = nullptr;
    bool enabled = false;
};

// Registers (or finds, when already registered) the interface of `classGuid` for
// the physical device at the bottom of `device`'s stack; returns its link name.
// A registered interface starts disabled. ObjectNameCollision when another
// physical device already has the same link (equal instance identifiers).
Result<std::string, Status> registerDeviceInterface(DeviceObject* device, const Guid& classGuid);

// Enables or disables an interface by link name (case-insensitive). Observers
// are told of every change of state; setting the current state again changes
// nothing and tells nobody. ObjectNameNotFound for an unknown link.
Status setDeviceInterfaceState(std::string_view linkName, bool enable);

// Forgets every interface of a physical device (disabling enabled ones first, with
// notification). The kernel does this when the physical device object is deleted.
void removeDeviceInterfaces(DeviceObject* physicalDevice);

std::vector<DeviceInterfaceInfo> listDeviceInterfaces();
std::optional<DeviceInterfaceInfo> findDeviceInterface(std::string_view linkName);

// Observer of enable/disable changes. Calls are made in the thread that changes
// the state, one at a time and in the order of the changes, with no kernel list
// lock held: an observer may call listDeviceInterfaces/findDeviceInterface but
// must not change interface state itself.
using DeviceInterfaceObserver = std::function<void(const DeviceInterfaceInfo& info)>;
using ObserverId = std::uint64_t;
ObserverId addDeviceInterfaceObserver(DeviceInterfaceObserver observer);
// After it returns the observer is not running and will not be called again.
void removeDeviceInterfaceObserver(ObserverId id);

}  // namespace vexa::kernel
