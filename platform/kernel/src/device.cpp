/*
 * Creates and deletes device objects, links them into stacks, and sends config-space reads and
 * power changes to a stack's top. Each device holds links to the device below and above it, all
 * guarded by g_stackMutex. Walking upward finds the top, where requests enter. Walking downward
 * finds the bottom, whose PhysicalDevice answers properties and default requests. A device may own
 * a zeroed record at the fundamental alignment; an optional callback builds it, and the destructor
 * runs the stored destroy callback before freeing it.
 */
#include "platform/kernel/device.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/event.h"
#include "platform/kernel/log.h"

namespace vexa::kernel {

// Guards the lower_/upper_ links of every device object (the shape of all device
// stacks). Leaf lock: nothing is called while it is held.
static std::mutex g_stackMutex;

// Gives this file write access to DeviceObject's private fields; lower and upper return references
// so callers can relink, which they do only with g_stackMutex held.
struct DeviceAccess {
    // Returns null on allocation failure, which callers report as InsufficientResources.
    static DeviceObject* make() { return new (std::nothrow) DeviceObject(); }
    static void setDriver(DeviceObject* d, DriverObject* driver) { d->driver_ = driver; }
    static void setPhysical(DeviceObject* d, PhysicalDevice* p) { d->physical_ = p; }
    static void setType(DeviceObject* d, std::uint32_t type) { d->type_ = type; }
    static void setRecord(DeviceObject* d, void* record, std::size_t size, void (*destroy)(void*)) {
        d->record_ = record;
        d->recordSize_ = size;
        d->recordDestroy_ = destroy;
    }
    static DeviceObject*& lower(DeviceObject* d) { return d->lower_; }
    static DeviceObject*& upper(DeviceObject* d) { return d->upper_; }
};

namespace {

constexpr std::size_t kRecordAlignment = alignof(std::max_align_t);

// Never below kRecordAlignment, so only requests at or under it pass the check in
// createDeviceWithRecord; if kRecordAlignment is 16, alignment 8 gives 16 and is accepted, while
// 64 gives 64 and is rejected.
std::size_t recordAlignment(std::size_t alignment) {
    return std::max(alignment, kRecordAlignment);
}

}  // namespace

// Freed with the same alignment argument it was allocated with; the destroy callback runs first,
// on the still-valid memory.
DeviceObject::~DeviceObject() {
    if (record_ != nullptr) {
        if (recordDestroy_ != nullptr) {
            recordDestroy_(record_);
        }
        ::operator delete(record_, std::align_val_t(kRecordAlignment));
    }
}

DeviceObject* DeviceObject::lowerDevice() const {
    std::lock_guard lock(g_stackMutex);
    return lower_;
}

DeviceObject* DeviceObject::upperDevice() const {
    std::lock_guard lock(g_stackMutex);
    return upper_;
}

Result<DeviceObject*, Status> createDeviceWithRecord(DriverObject* driver, std::size_t size,
                                                     std::size_t alignment,
                                                     void (*construct)(void*),
                                                     void (*destroy)(void*),
                                                     std::uint32_t deviceType) {
    // A null driver or an over-aligned record is rejected before anything is allocated.
    if (driver == nullptr || recordAlignment(alignment) != kRecordAlignment) {
        return Err{Status::InvalidParameter};
    }
    DeviceObject* device = DeviceAccess::make();
    if (device == nullptr) {
        return Err{Status::InsufficientResources};
    }
    // With size 0 no record is made and construct is never called.
    if (size > 0) {
        void* record = ::operator new(size, std::align_val_t(kRecordAlignment), std::nothrow);
        if (record == nullptr) {
            delete device;
            return Err{Status::InsufficientResources};
        }
        // Zeroed before construct runs, so fields the callback leaves alone read as zero.
        std::memset(record, 0, size);
        if (construct != nullptr) {
            construct(record);
        }
        DeviceAccess::setRecord(device, record, size, destroy);
    }
    DeviceAccess::setDriver(device, driver);
    DeviceAccess::setType(device, deviceType);
    device->setFlags(kDeviceFlagInitializing);
    return device;
}

Result<DeviceObject*, Status> createDevice(DriverObject* driver, std::size_t recordSize,
                                           std::uint32_t deviceType) {
    return createDeviceWithRecord(driver, recordSize, kRecordAlignment, nullptr, nullptr,
                                  deviceType);
}

Result<DeviceObject*, Status> createPhysicalDevice(PhysicalDevice* physical) {
    if (physical == nullptr) {
        return Err{Status::InvalidParameter};
    }
    // Physical devices get no driver, record or type, and are not marked initializing.
    DeviceObject* device = DeviceAccess::make();
    if (device == nullptr) {
        return Err{Status::InsufficientResources};
    }
    DeviceAccess::setPhysical(device, physical);
    return device;
}

void deleteDevice(DeviceObject* device) {
    if (device == nullptr) {
        return;
    }
    {
        std::lock_guard lock(g_stackMutex);
        DeviceObject*& lower = DeviceAccess::lower(device);
        DeviceObject*& upper = DeviceAccess::upper(device);
        // An attached device is spliced out, so its neighbours link to each other and the stack
        // stays whole.
        if (lower != nullptr || upper != nullptr) {
            debugPrint("vexa-kernel: deleting a device that is still attached; unlinking it");
            if (lower != nullptr) {
                DeviceAccess::upper(lower) = upper;
            }
            if (upper != nullptr) {
                DeviceAccess::lower(upper) = lower;
            }
            lower = upper = nullptr;
        }
    }
    // Interfaces are removed only for devices backed by a PhysicalDevice, before the object is
    // freed.
    if (device->physical() != nullptr) {
        removeDeviceInterfaces(device);
    }
    delete device;
}

DeviceObject* attachDeviceToDeviceStack(DeviceObject* device, DeviceObject* target) {
    if (device == nullptr || target == nullptr || device == target) {
        return nullptr;
    }
    std::lock_guard lock(g_stackMutex);
    // A device already in a stack, above or below, cannot be attached again.
    if (DeviceAccess::lower(device) != nullptr || DeviceAccess::upper(device) != nullptr) {
        return nullptr;
    }
    // The device goes on the current top, not on target. With B already above A, attaching to A
    // puts the device on B and returns B.
    DeviceObject* top = target;
    while (DeviceAccess::upper(top) != nullptr) {
        top = DeviceAccess::upper(top);
    }
    DeviceAccess::upper(top) = device;
    DeviceAccess::lower(device) = top;
    return top;
}

void detachDevice(DeviceObject* lower) {
    if (lower == nullptr) {
        return;
    }
    std::lock_guard lock(g_stackMutex);
    // Only the link between lower and the device above it is cut; that device keeps its own upper
    // link, and nothing happens when nothing is above.
    DeviceObject* upper = DeviceAccess::upper(lower);
    if (upper != nullptr) {
        DeviceAccess::lower(upper) = nullptr;
        DeviceAccess::upper(lower) = nullptr;
    }
}

DeviceObject* getAttachedDevice(DeviceObject* device) {
    if (device == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(g_stackMutex);
    while (DeviceAccess::upper(device) != nullptr) {
        device = DeviceAccess::upper(device);
    }
    return device;
}

DeviceObject* getPhysicalDevice(DeviceObject* device) {
    if (device == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(g_stackMutex);
    while (DeviceAccess::lower(device) != nullptr) {
        device = DeviceAccess::lower(device);
    }
    // The bottom counts only if it wraps a PhysicalDevice; a stack built on a non-physical device
    // yields null.
    return device->physical() != nullptr ? device : nullptr;
}

Result<std::string, Status> getDeviceProperty(DeviceObject* device, DeviceProperty property) {
    DeviceObject* pdo = getPhysicalDevice(device);
    if (pdo == nullptr) {
        return Err{Status::InvalidDeviceRequest};
    }
    PhysicalDevice* p = pdo->physical();
    switch (property) {
        case DeviceProperty::DeviceDescription:
            return p->deviceDescription();
        case DeviceProperty::HardwareId:
            return p->hardwareId();
        case DeviceProperty::DriverKeyName:
            return p->driverKeyName();
    }
    // Reached only for a property value outside the handled cases.
    return Err{Status::InvalidParameter};
}

Status readConfigSpace(DeviceObject* device, std::uint32_t offset, std::span<std::uint8_t> out) {
    DeviceObject* top = getAttachedDevice(device);
    if (top == nullptr) {
        return Status::InvalidParameter;
    }
    auto request = Request::pnp(PnpMinor::ReadConfig);
    request->readConfig() =
        ReadConfigParameters{out.data(), offset, static_cast<std::uint32_t>(out.size())};
    Event done(EventKind::Notification);
    request->setCompletionNotification([&done](Request&) { done.set(); });
    callDriver(top, *request);
    // Blocking here keeps done and out alive until the completion has run, whichever thread
    // completes the request.
    done.wait();
    return request->status();
}

Status requestPowerChange(DeviceObject* device, DevicePowerState state,
                          PowerCompletionFunction done, void* context) {
    DeviceObject* top = getAttachedDevice(device);
    if (top == nullptr) {
        return Status::InvalidParameter;
    }
    // The completion callback owns the request. It reads the status, deletes the request, then
    // reports to done; the call itself always answers Pending.
    Request* request = Request::devicePower(PowerMinor::SetPower, state).release();
    request->setCompletionNotification([device, state, done, context](Request& r) {
        const Status status = r.status();
        delete &r;
        if (done != nullptr) {
            done(device, state, status, context);
        }
    });
    callDriver(top, *request);
    return Status::Pending;
}

Status PhysicalDevice::handleRequest(DeviceObject*, Request& request) {
    switch (request.majorFunction()) {
        case MajorFunction::Pnp:
            switch (request.pnpMinor()) {
                case PnpMinor::StartDevice:
                case PnpMinor::QueryRemoveDevice:
                case PnpMinor::RemoveDevice:
                case PnpMinor::CancelRemoveDevice:
                case PnpMinor::StopDevice:
                case PnpMinor::QueryStopDevice:
                case PnpMinor::CancelStopDevice:
                case PnpMinor::QueryCapabilities:
                case PnpMinor::SurpriseRemoval:
                    // State-change and capability requests succeed at the bottom with no
                    // information.
                    request.complete(Status::Success, 0);
                    return Status::Success;
                case PnpMinor::ReadConfig: {
                    ReadConfigParameters& p = request.readConfig();
                    const Status s = readConfig(p.offset, std::span(p.buffer, p.length));
                    // On success the information is the full requested length; on failure it is 0.
                    request.complete(s, isSuccess(s) ? p.length : 0);
                    return s;
                }
            }
            {
                // Other PnP minors complete with whatever status and information the request
                // already carries.
                const Status s = request.status();
                request.complete(s, request.information());
                return s;
            }
        case MajorFunction::Power:
            request.complete(Status::Success, 0);
            return Status::Success;
        case MajorFunction::SystemControl: {
            const Status s = request.status();
            request.complete(s, request.information());
            return s;
        }
        default:
            // Any major function not handled above fails with InvalidDeviceRequest.
            request.complete(Status::InvalidDeviceRequest, 0);
            return Status::InvalidDeviceRequest;
    }
}

}  // namespace vexa::kernel
