#include "driver/wait_event.h"

#include "driver/handlers.h"
#include "driver/hardware_context.h"
#include "driver/process_table.h"
#include "driver/result_codes.h"

namespace vexa::driver {
namespace {

// Requests taken away from cancellation under the locks, completed after release.
struct Completions {
    kernel::Request* requests[kMaxProcesses] = {};
    std::size_t count = 0;

    // Takes the slot's wait away from cancellation; keeps it when this path now owns it.
    void take(ProcessSlot& slot) {
        kernel::Request* wait = slot.pendingWait;
        slot.pendingWait = nullptr;
        if (wait != nullptr && wait->setCancelRoutine(nullptr) != nullptr) {
            requests[count++] = wait;
        }
    }
    void completeAll() {
        for (std::size_t i = 0; i < count; ++i) {
            requests[i]->complete(Status::Success, 0);
        }
    }
};

// Whether the slot has news for its process: collected records or an error change.
// Read in step with the interrupt service, which writes both. Device lock held.
bool hasNews(DeviceRecord& device, const ProcessSlot& slot) REQUIRES(device.deviceLock) {
    const ProcessSlot* s = &slot;
    bool news = false;
    inStepWithInterrupt(device.hardware,
                        [s, &news] { news = s->recordCount != 0 || s->errorChange != 0; });
    return news;
}

// Frees the slot of `processId`, taking its pending wait into `done`. Cancel lock and
// device lock held.
void freeSlotsOf(DeviceRecord& device, std::uint32_t processId, Completions& done)
    REQUIRES(device.deviceLock) {
    for (ProcessSlot& slot : device.slots) {
        if (slot.processId == processId) {
            done.take(slot);
            resetSlot(device, slot);
        }
    }
}

}  // namespace

Status handleWaitEvent(DeviceRecord& device, Request& request, VEXA_WAIT_BLOCK& block) {
    enum class Decision { CompleteNow, Queued, AlreadyCancelled } decision = Decision::CompleteNow;
    kernel::acquireCancelLock();
    {
        kernel::SpinLockGuard guard(device.deviceLock);
        block.result = QOR_OK;
        ProcessSlot* slot = nullptr;
        if (isOwnProcess(request, block.processId)) {
            slot = findSlot(device, block.processId);
        } else {
            block.result = QOR_ERR_NO_PROCESS;
        }
        // A process with news gets its wait back at once, an error change alone
        // included: otherwise a change that arrived after the last fetch would wait
        // for some later interrupt. A second wait while one is queued is answered at
        // once too: the slot keeps one.
        if (slot != nullptr && slot->pendingWait == nullptr && !hasNews(device, *slot)) {
            if (request.isCancelled()) {
                decision = Decision::AlreadyCancelled;
            } else {
                request.markPending();
                request.setCancelRoutine(device.hooks.cancel);
                slot->pendingWait = &request;
                decision = Decision::Queued;
            }
        }
    }
    kernel::releaseCancelLock();
    switch (decision) {
        case Decision::Queued:
            return Status::Pending;
        case Decision::AlreadyCancelled:
            return Status::Cancelled;
        case Decision::CompleteNow:
        default:
            return Status::Success;
    }
}

void cancelWait(kernel::DeviceObject* device, kernel::Request& request) {
    kernel::releaseCancelLock();
    DeviceRecord& d = recordOf(device);
    {
        kernel::SpinLockGuard guard(d.deviceLock);
        for (ProcessSlot& slot : d.slots) {
            if (slot.pendingWait == &request) {
                slot.pendingWait = nullptr;
            }
        }
    }
    request.complete(Status::Cancelled, 0);
}

void completePendingWaits(DeviceRecord& device) {
    Completions done;
    kernel::acquireCancelLock();
    {
        kernel::SpinLockGuard guard(device.deviceLock);
        for (ProcessSlot& slot : device.slots) {
            if (slot.processId != 0 && slot.pendingWait != nullptr && hasNews(device, slot)) {
                done.take(slot);
            }
        }
    }
    kernel::releaseCancelLock();
    done.completeAll();
}

void unregisterProcess(DeviceRecord& device, std::uint32_t processId) {
    if (processId == 0) {
        return;
    }
    Completions done;
    kernel::acquireCancelLock();
    {
        kernel::SpinLockGuard guard(device.deviceLock);
        freeSlotsOf(device, processId, done);
    }
    kernel::releaseCancelLock();
    done.completeAll();
}

void forgetHandle(DeviceRecord& device, OpenHandle& handle) {
    Completions done;
    kernel::acquireCancelLock();
    {
        kernel::SpinLockGuard guard(device.deviceLock);
        bool otherOfProcess = false;
        for (OpenHandle** link = &device.openHandles; *link != nullptr;) {
            if (*link == &handle) {
                *link = handle.next;
                continue;
            }
            otherOfProcess = otherOfProcess || (*link)->processId == handle.processId;
            link = &(*link)->next;
        }
        handle.next = nullptr;
        if (!otherOfProcess && handle.processId != 0) {
            freeSlotsOf(device, handle.processId, done);
        }
    }
    kernel::releaseCancelLock();
    done.completeAll();
}

}  // namespace vexa::driver
