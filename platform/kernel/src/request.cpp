/*
 * Implements requests as a stack of levels, one per device they pass through. callDriver pushes a
 * level and runs that device's handler. complete unwinds the levels innermost first, running the
 * completion routine each level set before forwarding, and stops as soon as one returns
 * MoreProcessingRequired. When unwinding reaches the issuer, the request is marked finished and
 * the issuer's notification runs, now or on the ledger's worker if forced pending chose it. Device
 * control requests share one pooled system buffer for input and output; the byte ranges written to
 * it are recorded so it can be handed back. Cancellation swaps out the cancel routine under the
 * global cancel lock.
 */
#include "platform/kernel/request.h"
#include "platform/base/fault_injection.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/kernel/device.h"
#include "platform/kernel/event.h"
#include "platform/kernel/log.h"
#include "platform/kernel/src/ledger_hooks.h"
#include "platform/kernel/src/system_buffers.h"

namespace vexa::kernel {
namespace {

// Deeper than any real stack; a longer chain means a device attached to itself.
constexpr int kMaxStackDepth = 32;

// With the ledger on, the ledger decides what a double completion does. Otherwise it is logged
// and, in debug builds, asserts.
void reportDoubleCompletion(const Request& request) {
    if (ledger::ledgerOn()) {
        ledger::violation(LedgerViolation::CompletedTwice, request);
        return;
    }
    debugPrint(
        "vexa-kernel: request (major %d minor %d code 0x%08X) completed twice; "
        "the second completion is ignored",
        static_cast<int>(request.majorFunction()), request.minorFunction(), request.controlCode());
    assert(!"request completed twice");
}

}  // namespace

// A Pnp request starts as NotSupported, so a stack where no driver sets a status reports that.
// Every other request starts as Success.
Request::Request(MajorFunction major, std::uint8_t minor)
    : major_(major),
      minor_(minor),
      status_(major == MajorFunction::Pnp ? Status::NotSupported : Status::Success) {}

Request::~Request() {
    if (ledger::ledgerOn()) {
        ledger::destroyed(this);
    }
    if (buffer_) {
        // set_ records writes only after clearSystemBuffer. A buffer that was never cleared is
        // handed back as possibly written anywhere.
        ByteRanges set = set_;
        if (!cleared_) {
            set.anywhere = true;  // the driver may have written anywhere
        }
        detail::giveBackBuffer(std::move(buffer_), bufferSize_, set);
    }
}

std::unique_ptr<Request> Request::create(MajorFunction major, std::uint8_t minor) {
    return std::unique_ptr<Request>(new Request(major, minor));
}

std::unique_ptr<Request> Request::deviceControl(std::uint32_t controlCode,
                                                std::span<const std::uint8_t> input,
                                                std::uint32_t outputLength) {
    // The lambda runs inside the call below, before `input` goes out of scope. Copying the input
    // marks bytes [0, input.size()) as written.
    return deviceControl(controlCode, static_cast<std::uint32_t>(input.size()), outputLength,
                         [&input](std::uint8_t* in, ByteRanges& set) {
                             if (!input.empty()) {
                                 std::memcpy(in, input.data(), input.size());
                                 set.add(0, input.size());
                             }
                         });
}

std::unique_ptr<Request> Request::deviceControl(
    std::uint32_t controlCode, std::uint32_t inputLength, std::uint32_t outputLength,
    const std::function<void(std::uint8_t* input, ByteRanges& set)>& writeInput) {
    // With allocation failure injected, callers get nullptr and must check for it.
    if (fault::injected(fault::Site::Allocation)) {
        return nullptr;
    }
    auto r = create(MajorFunction::DeviceControl);
    r->controlCode_ = controlCode;
    r->inputLength_ = inputLength;
    r->outputLength_ = outputLength;
    // Input and output share one buffer. For example, 16 bytes in and 64 out give a zeroed 64-byte
    // buffer with the input at its start.
    r->bufferSize_ = std::max(inputLength, outputLength);
    r->buffer_ = detail::takeZeroedBuffer(r->bufferSize_);
    writeInput(r->buffer_.get(), r->set_);
    return r;
}

std::unique_ptr<Request> Request::pnp(PnpMinor minor) {
    return create(MajorFunction::Pnp, static_cast<std::uint8_t>(minor));
}

std::unique_ptr<Request> Request::systemPower(PowerMinor minor, SystemPowerState state) {
    auto r = create(MajorFunction::Power, static_cast<std::uint8_t>(minor));
    r->powerType_ = PowerType::System;
    r->systemState_ = state;
    return r;
}

std::unique_ptr<Request> Request::devicePower(PowerMinor minor, DevicePowerState state) {
    auto r = create(MajorFunction::Power, static_cast<std::uint8_t>(minor));
    r->powerType_ = PowerType::Device;
    r->deviceState_ = state;
    return r;
}

void Request::clearSystemBuffer() {
    std::uint8_t* buffer = systemBuffer();
    if (buffer == nullptr) {
        return;
    }
    // The buffer came zeroed, so only the recorded ranges need zeroing again. Afterwards,
    // noteWritten records every write.
    detail::zeroSetBytes(buffer, bufferSize_, set_);
    set_ = ByteRanges{};
    cleared_ = true;
}

void Request::noteWritten(std::size_t offset, std::size_t length) {
    // Writes are tracked only after a clear. A range running past the end is trimmed: with a
    // 64-byte buffer, offset 60 and length 16 record 60..64, and an offset of 64 or more records
    // nothing.
    if (cleared_ && offset < bufferSize_) {
        set_.add(offset, std::min(length, bufferSize_ - offset));
    }
}

bool Request::writtenRanges(ByteRanges* ranges) const {
    // No exact list of written ranges exists if the buffer was never cleared, or if a write was
    // recorded as anywhere.
    if (!cleared_ || set_.anywhere) {
        return false;
    }
    *ranges = set_;
    return true;
}

void Request::setStartResources(ResourceList raw, ResourceList translated) {
    raw_ = std::move(raw);
    translated_ = std::move(translated);
}

void Request::markPending() {
    pending_.store(true, std::memory_order_release);
    if (ledger::ledgerOn()) {
        ledger::markedPending(this);
    }
}

void Request::setCompletionNotification(std::function<void(Request&)> notify) {
    notify_ = std::move(notify);
}

void Request::setCompletionRoutine(CompletionRoutine routine, void* context) {
    const int level = current_.load(std::memory_order_acquire);
    // A negative level means the request has not been sent, so the issuer has no level to hold a
    // routine.
    if (level < 0) {
        debugPrint("vexa-kernel: completion routine set by the issuer; use the notification");
        return;
    }
    // The routine belongs to the current level. It runs when the level below completes, with
    // current_ set back to this level.
    levels_[static_cast<std::size_t>(level)].routine = routine;
    levels_[static_cast<std::size_t>(level)].context = context;
}

CancelRoutine Request::setCancelRoutine(CancelRoutine routine) {
    // The atomic exchange gives the previous routine to exactly one of setCancelRoutine, complete
    // and cancelRequest.
    const CancelRoutine previous = cancelRoutine_.exchange(routine, std::memory_order_acq_rel);
    if (ledger::ledgerOn()) {
        ledger::cancelRoutineSet(routine != nullptr, previous != nullptr);
    }
    return previous;
}

DeviceObject* Request::currentDevice() const {
    const int level = current_.load(std::memory_order_acquire);
    return level < 0 ? nullptr : levels_[static_cast<std::size_t>(level)].device;
}

void Request::complete(Status status, std::uint64_t information) {
    // Early exit for a request already finished. The exchange further down catches two completions
    // that race past this check.
    if (finished_.load(std::memory_order_acquire)) {
        reportDoubleCompletion(*this);
        return;
    }
    status_ = status;
    information_ = information;
    // A cancel routine still installed at completion is taken out and reported, so cancelRequest
    // can no longer run it.
    if (cancelRoutine_.exchange(nullptr, std::memory_order_acq_rel) != nullptr) {
        if (ledger::ledgerOn()) {
            ledger::violation(LedgerViolation::CompletedWithCancelRoutine, *this);
        } else {
            debugPrint("vexa-kernel: request completed with its cancel routine installed");
        }
    }
    // Completion steps of the levels above the completing one, innermost first.
    for (int k = current_.load(std::memory_order_acquire) - 1; k >= 0; --k) {
        // current_ moves down before each routine runs, so inside the routine currentDevice() is
        // the device of the level that set it.
        current_.store(k, std::memory_order_release);
        Level& level = levels_[static_cast<std::size_t>(k)];
        const CompletionRoutine routine = level.routine;
        void* const context = level.context;
        DeviceObject* const device = level.device;
        level.routine = nullptr;
        if (routine != nullptr &&
            routine(device, *this, context) == Status::MoreProcessingRequired) {
            // status_ and information_ keep the values from this completion, so a caller woken by
            // the routine can read them.
            return;  // level k owns the request again; nothing here may touch it now
        }
    }
    // -1 marks the request as back with its issuer.
    current_.store(-1, std::memory_order_release);
    if (finished_.exchange(true, std::memory_order_acq_rel)) {
        reportDoubleCompletion(*this);
        return;
    }
    if (ledger::ledgerOn()) {
        ledger::finished(this);
    }
    // The issuer may free the request in its notification: take it out first and
    // touch nothing afterwards.
    std::function<void(Request&)> notify = std::move(notify_);
    if (!notify) {
        return;
    }
    if (deferNotification_) {
        // Forced pending: the worker runs the notification later, and `this` must stay alive until
        // it has.
        ledger::runDeferred([notify = std::move(notify), this] { notify(*this); });
        return;
    }
    notify(*this);
}

Status callDriver(DeviceObject* device, Request& request) {
    if (device == nullptr) {
        debugPrint("vexa-kernel: request sent to no device");
        return Status::InvalidParameter;
    }
    // Example: for a request still at its issuer, current_ is -1 and next is 0, so this call is
    // the issue itself.
    const int next = request.current_.load(std::memory_order_acquire) + 1;
    if (next >= kMaxStackDepth) {
        debugPrint("vexa-kernel: device stack deeper than %d levels", kMaxStackDepth);
        request.complete(Status::InvalidDeviceRequest, 0);
        return Status::InvalidDeviceRequest;
    }
    const bool issued = next == 0;
    if (issued && ledger::ledgerOn()) {
        ledger::issued(request);
    }
    // Forced pending: the issuer hears Pending and the notification comes from the
    // worker, whatever the driver does.
    const bool deferred = issued && ledger::deferCompletion(request);
    if (deferred) {
        request.deferNotification_ = true;
    }
    // levels_ grows on demand and never shrinks; each send overwrites its level, clearing any
    // routine left there.
    if (request.levels_.size() <= static_cast<std::size_t>(next)) {
        request.levels_.resize(static_cast<std::size_t>(next) + 1);
    }
    request.levels_[static_cast<std::size_t>(next)] = Request::Level{device, nullptr, nullptr};
    request.current_.store(next, std::memory_order_release);

    PhysicalDevice* physical = device->physical();
    // A physical device handles the request itself. Otherwise the driver's dispatch routine for
    // the major function is used, if there is one.
    DispatchRoutine dispatch = physical != nullptr || device->driver() == nullptr
                                   ? nullptr
                                   : device->driver()->dispatch(request.majorFunction());
    if (physical == nullptr && dispatch == nullptr) {
        // With no handler, the request is completed here. The issuer still hears Pending if its
        // notification was deferred.
        request.complete(Status::InvalidDeviceRequest, 0);
        return deferred ? Status::Pending : Status::InvalidDeviceRequest;
    }
    // `request` may be finished and freed once the routine returns: only its
    // address is used after that.
    const Request* const identity = &request;
    const bool tracked = ledger::ledgerOn();
    if (tracked) {
        ledger::enterDispatch(identity);
    }
    const Status returned =
        physical != nullptr ? physical->handleRequest(device, request) : dispatch(device, request);
    if (tracked) {
        ledger::leaveDispatch(identity, returned);
    }
    // Under forced pending the issuer always hears Pending, whatever the driver returned.
    return deferred ? Status::Pending : returned;
}

Status forwardAndWait(DeviceObject* lower, Request& request) {
    Event done(EventKind::Notification);
    // currentDevice() is null only while the request is at its issuer, so the issuer's
    // notification is the signal that it has finished.
    if (request.currentDevice() == nullptr) {
        // Sent by the issuer itself: its notification is the completion signal.
        request.setCompletionNotification([&done](Request&) { done.set(); });
        callDriver(lower, request);
        done.wait();
        return request.status();
    }
    request.setCompletionRoutine(
        [](DeviceObject*, Request&, void* context) {
            static_cast<Event*>(context)->set();
            // Returning MoreProcessingRequired stops unwinding at this level. After the wait the
            // caller owns the request again and must complete it itself.
            return Status::MoreProcessingRequired;
        },
        &done);
    const Status sent = callDriver(lower, request);
    // callDriver rejects a null device without completing the request, so the routine would never
    // fire and waiting would not return.
    if (sent == Status::InvalidParameter && lower == nullptr) {
        return sent;
    }
    done.wait();
    return request.status();
}

// The cancel lock is released inside the cancel routine rather than here, which the thread-safety
// analysis cannot follow.
bool cancelRequest(Request& request) NO_THREAD_SAFETY_ANALYSIS {
    if (ledger::ledgerOn()) {
        ledger::cancelled();
    }
    acquireCancelLock();
    // The flag is set even when no routine is installed, so a driver that checks it later still
    // sees the cancel.
    request.cancelled_.store(true, std::memory_order_release);
    const CancelRoutine routine =
        request.cancelRoutine_.exchange(nullptr, std::memory_order_acq_rel);
    if (routine == nullptr) {
        releaseCancelLock();
        return false;
    }
    // Returns true only when a cancel routine was installed and has now run.
    routine(request.currentDevice(), request);  // releases the cancel lock
    return true;
}

}  // namespace vexa::kernel
