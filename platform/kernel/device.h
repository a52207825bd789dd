// Device objects, device stacks and the physical device the host provides.
//
// A device stack is a physical device object (PDO, created by the host for each
// board it enumerates, answering through a PhysicalDevice) with function devices
// attached above it. Requests enter at the top (getAttachedDevice) and are passed
// down with callDriver. Creation, attachment, detachment and deletion happen in
// the Plug and Play thread; lookups are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>

#include "platform/base/result.h"
#include "platform/kernel/driver.h"
#include "platform/kernel/request.h"
#include "platform/kernel/status.h"

namespace vexa::kernel {

// Device flags (platform numbering).
inline constexpr std::uint32_t kDeviceFlagBufferedIo = 0x00000004;
inline constexpr std::uint32_t kDeviceFlagInitializing = 0x00000080;  // cleared = ready
inline constexpr std::uint32_t kDeviceFlagPowerPageable = 0x00002000;

inline constexpr std::uint32_t kDeviceTypeUnknown = 0x22;
inline constexpr std::size_t kPciConfigSpaceSize = 256;

enum class DeviceProperty {
    DeviceDescription,  // e.g. "MorvaneQORNET Q4M6-R03"
    HardwareId,         // the first hardware identifier, e.g. "PCI\VEN_1234&DEV_5678&REV_03"
    DriverKeyName,      // "{class guid}\NNNN", the key under ...\Control\Class
};

// What the host implements for each board it enumerates. Calls come from the
// kernel in the thread of the request or query; the object must outlive its
// device object.
class PhysicalDevice {
public:
    virtual ~PhysicalDevice() = default;

    virtual std::string deviceDescription() const = 0;
    virtual std::string hardwareId() const = 0;
    virtual std::string driverKeyName() const = 0;
    // Device instance identifier ("PCI\VEN_1234&DEV_5678\1"); it names the device
    // interface links. Must differ between devices. Default: hardwareId() + "\0".
    virtual std::string instanceId() const { return hardwareId() + "\\0"; }

    // Reads `out.size()` bytes of the 256-byte PCI configuration space from
    // `offset`. InvalidParameter when the range does not fit.
    virtual Status readConfig(std::uint32_t offset, std::span<std::uint8_t> out) = 0;

    // A request that reached the bottom of the stack. It must be completed here
    // (or kept and completed later). The default: PnP start, stop, query/cancel
    // stop and remove, remove, surprise removal and query capabilities complete
    // with Success; ReadConfig is served by readConfig() (information = bytes
    // read); power requests complete with Success; other PnP and system control
    // requests complete with the status they carry; anything else completes with
    // InvalidDeviceRequest.
    virtual Status handleRequest(DeviceObject* self, Request& request);
};

class DeviceObject {
public:
    DeviceObject(const DeviceObject&) = delete;
    DeviceObject& operator=(const DeviceObject&) = delete;

    // The driver that created it (null for a physical device object).
    DriverObject* driver() const { return driver_; }
    // The host's implementation (null for a function device object).
    PhysicalDevice* physical() const { return physical_; }
    std::uint32_t deviceType() const { return type_; }

    // The driver-owned device record: `recordSize()` bytes allocated with the
    // device, zeroed (or value-initialised by createDevice<T>), aligned for any
    // type, freed with the device.
    void* recordData() const { return record_; }
    std::size_t recordSize() const { return recordSize_; }
    template <typename T>
    T* record() const {
        return static_cast<T*>(record_);
    }

    // Flags; the driver clears kDeviceFlagInitializing when the device is ready.
    std::uint32_t flags() const { return flags_.load(std::memory_order_acquire); }
    void setFlags(std::uint32_t bits) { flags_.fetch_or(bits, std::memory_order_acq_rel); }
    void clearFlags(std::uint32_t bits) { flags_.fetch_and(~bits, std::memory_order_acq_rel); }

    // The device this one is attached to (null at the bottom) and the one
    // attached directly above it (null at the top).
    DeviceObject* lowerDevice() const;
    DeviceObject* upperDevice() const;

    ~DeviceObject();

private:
    friend struct DeviceAccess;
    DeviceObject() = default;

    DriverObject* driver_ = nullptr;
    PhysicalDevice* physical_ = nullptr;
    std::uint32_t type_ = kDeviceTypeUnknown;
    void* record_ = nullptr;
    std::size_t recordSize_ = 0;
    void (*recordDestroy_)(void*) = nullptr;
    std::atomic<std::uint32_t> flags_{0};
    DeviceObject* lower_ = nullptr;  // guarded by the kernel's device stack mutex
    DeviceObject* upper_ = nullptr;  // guarded by the kernel's device stack mutex
};

// Creates an unnamed device object of `driver` with a zeroed record of
// `recordSize` bytes. The device starts with kDeviceFlagInitializing set.
Result<DeviceObject*, Status> createDevice(DriverObject* driver, std::size_t recordSize,
                                           std::uint32_t deviceType = kDeviceTypeUnknown);

// As above with a record of type T, value-initialised in zeroed storage (so
// members with constructors such as SpinLock, Event, Dpc, RemoveLock are
// constructed) and destroyed when the device is deleted.
template <typename T>
Result<DeviceObject*, Status> createDevice(DriverObject* driver,
                                           std::uint32_t deviceType = kDeviceTypeUnknown);

// Host side: a physical device object answering through `physical`.
Result<DeviceObject*, Status> createPhysicalDevice(PhysicalDevice* physical);

// Deletes a device object; it should be detached from any device above and
// below it (one that is not is unlinked from its stack, and the fault logged).
// A physical device's interfaces are disabled and forgotten. Deferred work
// embedded in a createDevice<T> record is taken off the queue by Dpc's
// destructor.
void deleteDevice(DeviceObject* device);

// Attaches `device` on top of the stack that `target` belongs to. Returns the
// device it was attached to (the previous top), or null when `target` is null or
// `device` is already attached.
DeviceObject* attachDeviceToDeviceStack(DeviceObject* device, DeviceObject* target);

// Detaches whatever is attached above `lower` (the device returned by attach).
void detachDevice(DeviceObject* lower);

// The top of the stack `device` belongs to.
DeviceObject* getAttachedDevice(DeviceObject* device);
// The physical device object at the bottom of `device`'s stack.
DeviceObject* getPhysicalDevice(DeviceObject* device);

// Properties of the physical device at the bottom of `device`'s stack.
Result<std::string, Status> getDeviceProperty(DeviceObject* device, DeviceProperty property);

// Reads the PCI configuration space through the device stack: a PnP ReadConfig
// request sent to the top of `device`'s stack and waited for. Request context
// only (not interrupt or deferred work); no device lock held.
Status readConfigSpace(DeviceObject* device, std::uint32_t offset, std::span<std::uint8_t> out);

// Asks for a device power change of the stack `device` belongs to: a SetPower
// device request is sent to the top of the stack, and `done` runs (in the thread
// that completes it) with the request's final status. Returns Pending once sent.
using PowerCompletionFunction = void (*)(DeviceObject* device, DevicePowerState state,
                                         Status status, void* context);
Status requestPowerChange(DeviceObject* device, DevicePowerState state,
                          PowerCompletionFunction done, void* context);

// Implementation detail of createDevice<T>.
Result<DeviceObject*, Status> createDeviceWithRecord(DriverObject* driver, std::size_t size,
                                                     std::size_t alignment,
                                                     void (*construct)(void*),
                                                     void (*destroy)(void*),
                                                     std::uint32_t deviceType);

template <typename T>
Result<DeviceObject*, Status> createDevice(DriverObject* driver, std::uint32_t deviceType) {
    return createDeviceWithRecord(
        driver, sizeof(T), alignof(T), [](void* p) { ::new (p) T(); },
        [](void* p) { static_cast<T*>(p)->~T(); }, deviceType);
}

}  // namespace vexa::kernel
