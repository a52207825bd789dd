// Driver objects and the driver module's entry point.
//
// A driver is an ELF shared object (vexa.sys) that the device host loads with
// dlopen. It exports, with C linkage, the entry point
//
//     extern "C" vexa::kernel::Status DriverEntry(vexa::kernel::DriverObject* driver,
//                                                 const char* registryPath);
//
// (symbol name kDriverEntrySymbol). The host creates the DriverObject, calls the
// entry once in its Plug and Play thread, and then uses the routines the driver
// registered: addDevice for every physical device it enumerates, dispatch
// routines by major function for every request, unload before dlclose. The
// registry path names the driver's service key ("\Registry\Machine\System\
// CurrentControlSet\Services\<name>").
#pragma once

#include <array>
#include <string>

#include "platform/kernel/request.h"
#include "platform/kernel/status.h"

namespace vexa::kernel {

class DriverObject;
class DeviceObject;

// Dispatch routine: runs in the issuer's thread (request context). It completes
// the request, passes it down, or marks it pending and returns Pending.
using DispatchRoutine = Status (*)(DeviceObject* device, Request& request);
// Add-device routine: Plug and Play thread; creates and attaches the function
// device for `physicalDevice`.
using AddDeviceRoutine = Status (*)(DriverObject* driver, DeviceObject* physicalDevice);
using UnloadRoutine = void (*)(DriverObject* driver);
using DriverEntryFunction = Status (*)(DriverObject* driver, const char* registryPath);

inline constexpr const char* kDriverEntrySymbol = "DriverEntry";

// Filled by the driver entry, then read-only. Owned by the host; it outlives
// every device object the driver creates.
class DriverObject {
public:
    explicit DriverObject(std::string name = {}) : name_(std::move(name)) {}
    DriverObject(const DriverObject&) = delete;
    DriverObject& operator=(const DriverObject&) = delete;

    const std::string& name() const { return name_; }

    void setDispatch(MajorFunction major, DispatchRoutine routine) {
        dispatch_[static_cast<std::size_t>(major)] = routine;
    }
    DispatchRoutine dispatch(MajorFunction major) const {
        return dispatch_[static_cast<std::size_t>(major)];
    }
    void setAddDevice(AddDeviceRoutine routine) { addDevice_ = routine; }
    AddDeviceRoutine addDevice() const { return addDevice_; }
    void setUnload(UnloadRoutine routine) { unload_ = routine; }
    UnloadRoutine unload() const { return unload_; }

private:
    std::string name_;
    std::array<DispatchRoutine, kMajorFunctionCount> dispatch_{};
    AddDeviceRoutine addDevice_ = nullptr;
    UnloadRoutine unload_ = nullptr;
};

}  // namespace vexa::kernel

// Declared here so the driver's definition is checked against it.
extern "C" vexa::kernel::Status DriverEntry(vexa::kernel::DriverObject* driver,
                                            const char* registryPath);
