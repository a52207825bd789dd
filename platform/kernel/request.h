// Requests: the unit of work a driver receives (open, close, cleanup, device
// control, Plug and Play, power, system control).
//
// Life of a request:
// - The issuer (the device host, or the kernel for requests it builds itself)
//   creates it, fills it and sends it with callDriver(topDevice, request).
// - Each driver that gets it in a dispatch routine owns it until it completes it,
//   passes it down with callDriver(lower, request) (optionally after
//   setCompletionRoutine) or marks it pending and hands it to another path
//   (cancellation, deferred work).
// - complete(status, information) runs the completion steps of the drivers above,
//   innermost first. A step that returns Status::MoreProcessingRequired stops
//   completion: the request belongs again to the driver that set that step, which
//   completes it later. When completion reaches the issuer, the completion
//   notification runs (in the completing thread) and the request is finished.
//   Finishing twice is a fault: debug builds assert, release builds ignore the
//   second completion and log it.
// - The issuer keeps the request alive until its completion notification has run
//   and every cancelRequest it started on it has returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/kernel/lock.h"
#include "platform/kernel/status.h"
#include "platform/kernel/thread_annotations.h"

namespace vexa::kernel {

class DeviceObject;
class Request;

enum class MajorFunction : std::uint8_t {
    Create = 0,  // a handle is opened
    Close,       // the last reference of a handle went away
    Cleanup,     // the handle was closed by its process (before Close)
    DeviceControl,
    Pnp,
    Power,
    SystemControl,
};
inline constexpr std::size_t kMajorFunctionCount = 7;

// Minor codes of Plug and Play requests (platform numbering).
enum class PnpMinor : std::uint8_t {
    StartDevice = 0x00,
    QueryRemoveDevice = 0x01,
    RemoveDevice = 0x02,
    CancelRemoveDevice = 0x03,
    StopDevice = 0x04,
    QueryStopDevice = 0x05,
    CancelStopDevice = 0x06,
    QueryCapabilities = 0x09,
    ReadConfig = 0x0F,
    SurpriseRemoval = 0x17,
};

// Minor codes of power requests (platform numbering).
enum class PowerMinor : std::uint8_t {
    WaitWake = 0x00,
    PowerSequence = 0x01,
    SetPower = 0x02,
    QueryPower = 0x03,
};

enum class PowerType : std::uint8_t { System = 0, Device = 1 };

enum class SystemPowerState : std::int32_t {
    Unspecified = 0,
    Working = 1,
    Sleeping1 = 2,
    Sleeping2 = 3,
    Sleeping3 = 4,
    Hibernate = 5,
    Shutdown = 6,
};

// D0 = 1 is full power, D3 = 4 is off.
enum class DevicePowerState : std::int32_t {
    Unspecified = 0,
    D0 = 1,
    D1 = 2,
    D2 = 3,
    D3 = 4,
};

enum class InterruptMode : std::uint8_t { LevelSensitive = 0, Latched = 1 };

struct PortResource {
    std::uint32_t base = 0;
    std::uint32_t length = 0;
};

struct InterruptResource {
    std::uint32_t level = 0;
    std::uint32_t vector = 0;
    std::uint64_t affinity = 0;
    InterruptMode mode = InterruptMode::LevelSensitive;
    bool shared = false;
};

// The resources assigned to a device, in the order the bus assigned them.
struct ResourceList {
    std::vector<PortResource> ports;
    std::vector<InterruptResource> interrupts;
};

// Handle identity of the requests that belong to one open handle (create,
// device control, cleanup, close). Owned by the issuer. `driverContext` is the
// driver's to use between Create and Close.
struct FileObject {
    std::uint64_t id = 0;
    void* driverContext = nullptr;
};

// Completion step: runs when the driver below completes the request, in the
// completing thread, possibly with that driver's locks not held but at deferred
// or request context. Return MoreProcessingRequired to keep the request (and
// complete it later), anything else to let completion go on upwards.
using CompletionRoutine = Status (*)(DeviceObject* device, Request& request, void* context);

// Cancel routine: entered with globalCancelLock held; it must release it (and
// then own and complete the request). `device` is the device that installed it.
using CancelRoutine = void (*)(DeviceObject* device, Request& request);

// Parameters of a configuration space read (PnpMinor::ReadConfig).
struct ReadConfigParameters {
    std::uint8_t* buffer = nullptr;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// Where a buffer may hold bytes other than zero: a few ranges, or anywhere.
struct ByteRanges {
    static constexpr int kMax = 3;
    struct Range {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    Range ranges[kMax];
    int count = 0;
    bool anywhere = false;

    // Past kMax ranges the bytes may be anywhere.
    void add(std::size_t offset, std::size_t length) {
        if (anywhere || length == 0) {
            return;
        }
        if (count == kMax) {
            anywhere = true;
            return;
        }
        ranges[count++] = {offset, length};
    }
};

class Request {
public:
    // Issuer side: builders. Status starts as NotSupported for Plug and Play
    // requests (so one nobody handles reports that) and Success otherwise.
    static std::unique_ptr<Request> create(MajorFunction major, std::uint8_t minor = 0);
    // A device control request whose system buffer is max(input, outputLength)
    // bytes, holding `input` at its start and zeros after it. Null when the
    // request cannot be had (an injected allocation failure, fault_injection.h):
    // the issuer answers InsufficientResources.
    static std::unique_ptr<Request> deviceControl(std::uint32_t controlCode,
                                                  std::span<const std::uint8_t> input,
                                                  std::uint32_t outputLength);
    // The same, with the input written in place by `writeInput` (the issuer's
    // block arrives encoded): it gets the buffer all zeros, writes the input's
    // bytes other than zero and adds where it wrote them to `set`.
    static std::unique_ptr<Request> deviceControl(
        std::uint32_t controlCode, std::uint32_t inputLength, std::uint32_t outputLength,
        const std::function<void(std::uint8_t* input, ByteRanges& set)>& writeInput);
    static std::unique_ptr<Request> pnp(PnpMinor minor);
    static std::unique_ptr<Request> systemPower(PowerMinor minor, SystemPowerState state);
    static std::unique_ptr<Request> devicePower(PowerMinor minor, DevicePowerState state);

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    // What is asked.
    MajorFunction majorFunction() const { return major_; }
    std::uint8_t minorFunction() const { return minor_; }
    PnpMinor pnpMinor() const { return static_cast<PnpMinor>(minor_); }
    PowerMinor powerMinor() const { return static_cast<PowerMinor>(minor_); }

    // Device control.
    std::uint32_t controlCode() const { return controlCode_; }
    std::uint32_t inputLength() const { return inputLength_; }
    std::uint32_t outputLength() const { return outputLength_; }
    // The one buffer for input and output (buffered I/O); owned by the request.
    std::uint8_t* systemBuffer() { return bufferSize_ == 0 ? nullptr : buffer_.get(); }
    std::size_t systemBufferSize() const { return bufferSize_; }

    // Large blocks cost what is set in them, not their length. The issuer knows
    // where the input set bytes: clearSystemBuffer makes the whole buffer zero at
    // the cost of those. A driver that has cleared the buffer and then declares
    // every range it writes (noteWritten) lets the issuer send those ranges alone;
    // a driver that writes anything it does not declare must not clear this way.
    // Past ByteRanges::kMax ranges the issuer reads the whole buffer.
    void clearSystemBuffer();
    void noteWritten(std::size_t offset, std::size_t length);
    // Issuer, once the request is finished: where the buffer may hold bytes other
    // than zero; false when that is not known (anywhere).
    bool writtenRanges(ByteRanges* ranges) const;

    // Requesting process (set by the issuer from the peer's credentials; 0 = the
    // system itself) and the handle the request belongs to (null for PnP/power).
    std::uint32_t requestorProcessId() const { return requestorPid_; }
    void setRequestorProcessId(std::uint32_t pid) { requestorPid_ = pid; }
    FileObject* fileObject() const { return fileObject_; }
    void setFileObject(FileObject* file) { fileObject_ = file; }

    // Start device: the raw and translated resource lists; null when the start
    // request carries none.
    const ResourceList* rawResources() const { return raw_ ? &*raw_ : nullptr; }
    const ResourceList* translatedResources() const {
        return translated_ ? &*translated_ : nullptr;
    }
    void setStartResources(ResourceList raw, ResourceList translated);

    // Power: which kind of state and the state asked for.
    PowerType powerType() const { return powerType_; }
    SystemPowerState systemPowerState() const { return systemState_; }
    DevicePowerState devicePowerState() const { return deviceState_; }

    // Configuration space read: where the answer goes.
    ReadConfigParameters& readConfig() { return readConfig_; }

    // The outcome: status and bytes transferred (or other information).
    Status status() const { return status_; }
    void setStatus(Status s) { status_ = s; }
    std::uint64_t information() const { return information_; }
    void setInformation(std::uint64_t information) { information_ = information; }

    // Marks the request as pending at the current level: the dispatch routine
    // returns Status::Pending and completes it later on another path.
    void markPending();
    bool isPending() const { return pending_.load(std::memory_order_acquire); }

    // Completes the request at the current level (see the file comment). The
    // status and information are stored first. A cancel routine still installed
    // is removed (and the fault logged).
    void complete(Status status, std::uint64_t information = 0);
    // True once completion has reached the issuer.
    bool isFinished() const { return finished_.load(std::memory_order_acquire); }

    // Issuer side: runs once, in the thread that finishes the request.
    void setCompletionNotification(std::function<void(Request&)> notify);

    // Sets the completion step of the current level: it runs when the device this
    // driver passes the request to (callDriver) completes it. The issuer has no
    // level (it uses the completion notification); a call from it is logged and
    // ignored.
    void setCompletionRoutine(CompletionRoutine routine, void* context);

    // Installs (or with nullptr removes) the cancel routine in one atomic exchange
    // and returns the previous one. A path that gets back a non-null routine has
    // taken the request away from cancellation and owns its completion; a path
    // that gets back nullptr lost the race to cancelRequest, whose routine owns it.
    CancelRoutine setCancelRoutine(CancelRoutine routine);
    // Set by cancelRequest (under globalCancelLock); never cleared.
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // The device whose driver owns the request at the moment (null at the issuer).
    DeviceObject* currentDevice() const;

private:
    friend Status callDriver(DeviceObject* device, Request& request);
    friend bool cancelRequest(Request& request);
    Request(MajorFunction major, std::uint8_t minor);

    struct Level {
        DeviceObject* device = nullptr;
        CompletionRoutine routine = nullptr;
        void* context = nullptr;
    };

    MajorFunction major_;
    std::uint8_t minor_;
    std::uint32_t controlCode_ = 0;
    std::uint32_t inputLength_ = 0;
    std::uint32_t outputLength_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t bufferSize_ = 0;
    // Where the system buffer may hold bytes other than zero; declared by the
    // driver once it cleared the buffer (cleared_).
    ByteRanges set_;
    bool cleared_ = false;
    std::uint32_t requestorPid_ = 0;
    FileObject* fileObject_ = nullptr;
    std::optional<ResourceList> raw_;
    std::optional<ResourceList> translated_;
    PowerType powerType_ = PowerType::System;
    SystemPowerState systemState_ = SystemPowerState::Unspecified;
    DevicePowerState deviceState_ = DevicePowerState::Unspecified;
    ReadConfigParameters readConfig_;
    Status status_ = Status::Success;
    std::uint64_t information_ = 0;

    // Ownership passes between threads along with the request (dispatch, pending
    // queue, deferred work); these are touched only by the current owner.
    std::vector<Level> levels_;
    std::atomic<int> current_{-1};  // index into levels_ of the owning driver; -1 = issuer
    std::function<void(Request&)> notify_;

    std::atomic<CancelRoutine> cancelRoutine_{nullptr};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> pending_{false};
    std::atomic<bool> finished_{false};
    // Forced pending chose this request: its notification runs on the worker. Set
    // by the issuer's callDriver before the request moves down.
    bool deferNotification_ = false;
};

// Sends the request to `device`'s driver (or, for a physical device, to its
// PhysicalDevice::handleRequest): the request moves one level down and the
// device's dispatch routine for the major function runs in the calling thread.
// Returns what the dispatch routine returned (Pending when it kept the request).
// After the call the caller must not touch the request unless it still owns it
// (a completion step that returned MoreProcessingRequired, or an issuer that
// has not been notified yet). A driver without a dispatch routine for the major
// function completes the request with InvalidDeviceRequest. A null device gives
// InvalidParameter and leaves the request with the caller.
Status callDriver(DeviceObject* device, Request& request);

// Passes the request down to `lower` and waits (untimed) until the lower driver
// has completed it; the request then belongs to the caller again, which must
// complete it. Returns the lower driver's status. Not for interrupt or deferred
// work context.
Status forwardAndWait(DeviceObject* lower, Request& request);

// Cancels a request: takes globalCancelLock, marks the request cancelled, and if
// a cancel routine is installed removes it and calls it with the lock held (the
// routine releases it); otherwise releases the lock. Returns whether a cancel
// routine was called. Any thread; never with a device lock held.
bool cancelRequest(Request& request) EXCLUDES(globalCancelLock);

}  // namespace vexa::kernel
