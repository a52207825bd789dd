// The test driver module: what the host's tests load instead of the board
// driver. One function device per physical device, with a device interface;
// control codes in testdriver_codes.h.
//
// Locks: the global cancel lock, then the device's lock (guards `pending`).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/deferred_work.h"
#include "platform/kernel/device.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/driver.h"
#include "platform/kernel/event.h"
#include "platform/kernel/lock.h"
#include "platform/kernel/port_io.h"
#include "platform/kernel/request.h"
#include "tests/testdriver/testdriver_codes.h"

namespace vexa::testdriver {
namespace {

using kernel::DeviceObject;
using kernel::Request;
using kernel::Status;

// Interface class that addDevice registers for each device; the link returned for it is enabled
// once the device is attached, and disabled on RemoveDevice or kDisableInterface.
const kernel::Guid kInterfaceClass = {
    0xB2F5757C, 0xA506, 0x4F3C, {0xA5, 0x19, 0x72, 0xB1, 0x21, 0xEE, 0x8B, 0xC6}};

// Per-device record, created with the device by createDevice<TestDevice>. Counters are atomics so
// concurrent dispatch routines can bump them without a lock; only `pending` needs `lock`.
struct TestDevice {
    DeviceObject* self = nullptr;
    DeviceObject* lower = nullptr;
    // Symbolic link from registerDeviceInterface, kept so the interface can be switched on and off
    // later.
    std::string link;
    kernel::SpinLock lock;
    // kPend requests parked with cancelPend installed. A request leaves this list through
    // cancelPend (forget) or completePending (clear), whichever runs first.
    std::vector<Request*> pending GUARDED_BY(lock);
    // Initialized in addDevice with this record as context; queued by kCompletePending.
    kernel::Dpc completeDpc;
    std::atomic<uint32_t> creates{0}, cleanups{0}, closes{0}, cancels{0}, completedLater{0};
    std::atomic<bool> refuseOpens{false};
    // Notification event, initially unset. Nothing shown resets it, so after one kRelease every
    // later kBlock returns at once.
    kernel::Event released{kernel::EventKind::Notification, false};
    // Base of the first translated port range from StartDevice; stays 0 if no start resources
    // carried ports.
    std::atomic<uint32_t> portBase{0};
    std::atomic<uint32_t> slowCleanupMs{0};
    std::atomic<uint64_t> cleaningFile{0};  // id of the handle whose Cleanup runs, 0: none
    // Incremented by dispatchClose when the Close's file id equals cleaningFile.
    std::atomic<uint32_t> closesInCleanup{0};
};

TestDevice* rec(DeviceObject* d) {
    return d->record<TestDevice>();
}

// Erases every occurrence of &r under the device lock. If completePending already cleared the
// list, nothing happens.
void forget(TestDevice* dev, Request& r) {
    kernel::SpinLockGuard g(dev->lock);
    dev->pending.erase(std::remove(dev->pending.begin(), dev->pending.end(), &r),
                       dev->pending.end());
}

// Entered with the cancel lock held (the kernel took it).
void cancelPend(DeviceObject* device, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    // The cancel lock is dropped before the device lock is taken, so this routine never holds
    // both.
    kernel::releaseCancelLock();
    TestDevice* dev = rec(device);
    forget(dev, r);
    dev->cancels.fetch_add(1);
    r.complete(Status::Cancelled, 0);
}

// Deferred work: completes every pending kPend that is not being cancelled.
void completePending(kernel::Dpc*, void* context, void*, void*) {
    // Context is the TestDevice passed to completeDpc.initialize in addDevice.
    TestDevice* dev = static_cast<TestDevice*>(context);
    std::vector<Request*> mine;
    // Cancel lock first, then the device lock, as the lock order requires. A cancel cannot claim a
    // request while its routine is being cleared.
    kernel::acquireCancelLock();
    {
        kernel::SpinLockGuard g(dev->lock);
        for (Request* r : dev->pending) {
            // setCancelRoutine returns the previous routine. Null means the cancel side already
            // took it, so cancelPend completes that request as Cancelled and it is not added to
            // `mine`.
            if (r->setCancelRoutine(nullptr) != nullptr) {
                mine.push_back(r);
            }
        }
        // Also drops requests claimed by a cancel; their later forget() then finds nothing to
        // erase.
        dev->pending.clear();
    }
    kernel::releaseCancelLock();
    // Completion happens after both locks are released.
    for (Request* r : mine) {
        // The marker is written only when the output holds 4 bytes, but the bytes transferred are
        // the full output length either way.
        if (r->outputLength() >= 4) {
            std::memcpy(r->systemBuffer(), &kPendDoneMarker, 4);
        }
        dev->completedLater.fetch_add(1);
        r->complete(Status::Success, r->outputLength());
    }
}

// Reads the first 4 bytes of the buffered input, or returns 0 when fewer than 4 were sent. With
// short input, kSleep sleeps 0 ms and kRefuseOpens allows opens.
uint32_t inputU32(Request& r) {
    uint32_t v = 0;
    if (r.inputLength() >= 4) {
        std::memcpy(&v, r.systemBuffer(), 4);
    }
    return v;
}

// Completes the request and returns the same status, so each case can finish in one return.
Status complete(Request& r, Status s, uint64_t info) {
    r.complete(s, info);
    return s;
}

Status dispatchControl(DeviceObject* device, Request& r) {
    TestDevice* dev = rec(device);
    switch (r.controlCode()) {
        case kEcho:
            // With buffered I/O, input and output share systemBuffer, so echoing needs no copy.
            // For example, 8 bytes in and 4 out returns the first 4 input bytes.
            return complete(r, Status::Success, std::min(r.inputLength(), r.outputLength()));
        case kSlowCleanup:
            dev->slowCleanupMs.store(inputU32(r));
            return complete(r, Status::Success, std::min(r.inputLength(), r.outputLength()));
        case kSleep:
            kernel::sleepMilliseconds(inputU32(r));
            return complete(r, Status::Success, std::min(r.inputLength(), r.outputLength()));
        case kPend: {
            // The cancel lock is held across the cancelled check, markPending, installing
            // cancelPend and listing the request. A cancel therefore sees either a completed
            // request or a fully parked one.
            kernel::acquireCancelLock();
            if (r.isCancelled()) {
                kernel::releaseCancelLock();
                dev->cancels.fetch_add(1);
                return complete(r, Status::Cancelled, 0);
            }
            r.markPending();
            r.setCancelRoutine(&cancelPend);
            {
                kernel::SpinLockGuard g(dev->lock);
                dev->pending.push_back(&r);
            }
            kernel::releaseCancelLock();
            return Status::Pending;
        }
        case kCompletePending: {
            uint32_t n;
            {
                kernel::SpinLockGuard g(dev->lock);
                // The count is taken before queuing. The deferred work may also complete kPend
                // requests that arrive after this point.
                n = static_cast<uint32_t>(dev->pending.size());
            }
            // Queued even when the reply below fails with BufferTooSmall.
            dev->completeDpc.queue();
            if (r.outputLength() < 4) {
                return complete(r, Status::BufferTooSmall, 0);
            }
            std::memcpy(r.systemBuffer(), &n, 4);
            return complete(r, Status::Success, 4);
        }
        case kQuery: {
            if (r.outputLength() < sizeof(Counters)) {
                return complete(r, Status::BufferTooSmall, 0);
            }
            Counters c{};
            c.creates = dev->creates.load();
            c.cleanups = dev->cleanups.load();
            c.closes = dev->closes.load();
            c.cancels = dev->cancels.load();
            {
                kernel::SpinLockGuard g(dev->lock);
                c.pendingNow = static_cast<uint32_t>(dev->pending.size());
            }
            c.completedLater = dev->completedLater.load();
            c.requestorPid = r.requestorProcessId();
            // Unsigned difference; refused opens never reach `creates`. For example, 3 creates and
            // 1 close give 2.
            c.openHandles = c.creates - c.closes;
            c.closesInCleanup = dev->closesInCleanup.load();
            std::memcpy(r.systemBuffer(), &c, sizeof c);
            return complete(r, Status::Success, sizeof c);
        }
        case kBlock:
            // Waits in the caller's dispatch thread until kRelease sets the event.
            dev->released.wait();
            return complete(r, Status::Success, std::min(r.inputLength(), r.outputLength()));
        case kRelease:
            dev->released.set();
            return complete(r, Status::Success, 0);
        case kPortProbe: {
            if (r.outputLength() < sizeof(PortProbe)) {
                return complete(r, Status::BufferTooSmall, 0);
            }
            PortProbe p{};
            p.portBase = dev->portBase.load();
            // A read that reaches no backend moves the unmapped-access count. For example, 5
            // before and 6 after gives reachedNoBackend = 1.
            uint64_t before = kernel::unmappedPortAccesses();
            p.value = kernel::readPort16(p.portBase);
            p.reachedNoBackend = kernel::unmappedPortAccesses() != before ? 1 : 0;
            std::memcpy(r.systemBuffer(), &p, sizeof p);
            return complete(r, Status::Success, sizeof p);
        }
        case kDisableInterface:
            (void)kernel::setDeviceInterfaceState(dev->link, false);
            return complete(r, Status::Success, std::min(r.inputLength(), r.outputLength()));
        case kRefuseOpens:
            // Any nonzero value refuses opens.
            dev->refuseOpens.store(inputU32(r) != 0);
            return complete(r, Status::Success, 0);
        default:
            return complete(r, Status::InvalidDeviceRequest, 0);
    }
}

Status dispatchCreate(DeviceObject* device, Request& r) {
    TestDevice* dev = rec(device);
    // A refused open completes AccessDenied without counting in `creates`.
    if (dev->refuseOpens.load()) {
        return complete(r, Status::AccessDenied, 0);
    }
    dev->creates.fetch_add(1);
    return complete(r, Status::Success, 0);
}

Status dispatchCleanup(DeviceObject* device, Request& r) {
    TestDevice* dev = rec(device);
    dev->cleanups.fetch_add(1);
    // cleaningFile holds the handle's id only while this sleep runs. That lets dispatchClose tell
    // whether its Close overlapped the Cleanup of the same handle.
    if (const uint32_t ms = dev->slowCleanupMs.load(); ms != 0 && r.fileObject() != nullptr) {
        dev->cleaningFile.store(r.fileObject()->id);
        kernel::sleepMilliseconds(ms);
        dev->cleaningFile.store(0);
    }
    return complete(r, Status::Success, 0);
}

Status dispatchClose(DeviceObject* device, Request& r) {
    TestDevice* dev = rec(device);
    if (r.fileObject() != nullptr && dev->cleaningFile.load() == r.fileObject()->id) {
        dev->closesInCleanup.fetch_add(1);
    }
    dev->closes.fetch_add(1);
    return complete(r, Status::Success, 0);
}

Status dispatchPnp(DeviceObject* device, Request& r) {
    TestDevice* dev = rec(device);
    switch (r.pnpMinor()) {
        case kernel::PnpMinor::StartDevice: {
            // The port base is stored before the request goes down. forwardAndWait waits for the
            // lower driver, and the request is then completed here with that status.
            if (const kernel::ResourceList* res = r.translatedResources();
                res != nullptr && !res->ports.empty()) {
                dev->portBase.store(res->ports[0].base);
            }
            Status s = kernel::forwardAndWait(dev->lower, r);
            return complete(r, s, 0);
        }
        case kernel::PnpMinor::RemoveDevice: {
            (void)kernel::setDeviceInterfaceState(dev->link, false);
            DeviceObject* lower = dev->lower;
            Status s = kernel::callDriver(lower, r);
            kernel::detachDevice(lower);
            kernel::deleteDevice(device);
            return s;
        }
        default:
            return kernel::callDriver(dev->lower, r);
    }
}

// Used for Power and SystemControl: forwards unchanged to the lower device.
Status dispatchPassDown(DeviceObject* device, Request& r) {
    return kernel::callDriver(rec(device)->lower, r);
}

// On any failure, the device created here is deleted before returning. Buffered I/O is set and
// Initializing cleared only after attaching, and the interface is enabled last.
Status addDevice(kernel::DriverObject* driver, DeviceObject* physical) {
    auto created = kernel::createDevice<TestDevice>(driver);
    if (!created) {
        return created.error();
    }
    DeviceObject* device = *created;
    TestDevice* dev = rec(device);
    dev->self = device;
    dev->completeDpc.initialize(&completePending, dev);
    auto link = kernel::registerDeviceInterface(physical, kInterfaceClass);
    if (!link) {
        kernel::deleteDevice(device);
        return link.error();
    }
    dev->link = *link;
    dev->lower = kernel::attachDeviceToDeviceStack(device, physical);
    if (dev->lower == nullptr) {
        kernel::deleteDevice(device);
        return Status::NoSuchDevice;
    }
    device->setFlags(kernel::kDeviceFlagBufferedIo);
    device->clearFlags(kernel::kDeviceFlagInitializing);
    (void)kernel::setDeviceInterfaceState(dev->link, true);
    return Status::Success;
}

}  // namespace
}  // namespace vexa::testdriver

// Routes each handled major function to its routine and registers addDevice; the second argument
// is ignored.
extern "C" vexa::kernel::Status DriverEntry(vexa::kernel::DriverObject* driver, const char*) {
    using namespace vexa::testdriver;
    using vexa::kernel::MajorFunction;
    driver->setDispatch(MajorFunction::Create, &dispatchCreate);
    driver->setDispatch(MajorFunction::Cleanup, &dispatchCleanup);
    driver->setDispatch(MajorFunction::Close, &dispatchClose);
    driver->setDispatch(MajorFunction::DeviceControl, &dispatchControl);
    driver->setDispatch(MajorFunction::Pnp, &dispatchPnp);
    driver->setDispatch(MajorFunction::Power, &dispatchPassDown);
    driver->setDispatch(MajorFunction::SystemControl, &dispatchPassDown);
    driver->setAddDevice(&addDevice);
    return vexa::kernel::Status::Success;
}
