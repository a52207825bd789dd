// The one request that stays pending, IOCTL_VEXA_WAIT_EVENT: queuing, completion and
// cancellation.
//
// Ownership: a queued wait has the cancel routine installed and sits in its process
// slot. Whoever removes the cancel routine (setCancelRoutine(nullptr) returning it)
// owns the request and completes it; a path that finds the routine already gone only
// forgets the request, because the cancel routine is completing it. Locks: the cancel
// lock is taken before the device lock; requests are completed after both are
// released. No request is completed twice.
#pragma once

#include <cstdint>

#include "driver/device_record.h"
#include "platform/kernel/request.h"

namespace vexa::driver {

// Cancel routine of a queued wait. Entered with the cancel lock held (from
// kernel::cancelRequest); releases it, then takes the device lock to forget the request
// and completes it with Status::Cancelled and 0 bytes after releasing that.
void cancelWait(kernel::DeviceObject* device, kernel::Request& request)
    RELEASE(kernel::globalCancelLock);

// Completion step, run by the deferred interrupt work (deferred context): every slot
// with a registered process, a pending wait and either collected records or an error
// change gets its wait completed with success and 0 bytes.
void completePendingWaits(DeviceRecord& device) EXCLUDES(kernel::globalCancelLock);

// Unregisters `processId`: completes its pending wait with success and 0 bytes and
// frees its slot, in one pass under the cancel lock and the device lock (so no wait
// queued in between can be left behind in a freed slot). Identifier 0 does nothing.
void unregisterProcess(DeviceRecord& device, std::uint32_t processId)
    EXCLUDES(kernel::globalCancelLock);

// The close of `handle`: unlinks it from the device's open handles and, when its
// process has no other handle open on the device (it ended without IOCTL_VEXA_EXIT,
// or closed its last handle), unregisters that process as unregisterProcess does;
// all in one pass under the cancel lock and the device lock, so a handle or a
// registration the process makes meanwhile is kept.
void forgetHandle(DeviceRecord& device, OpenHandle& handle) EXCLUDES(kernel::globalCancelLock);

}  // namespace vexa::driver
