#include "dll/notification.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "driver/vexa_ioctl.h"

namespace vexa::dll {
namespace {

// The change block's records, at its start; its count, process and result follow.
constexpr std::uint32_t kRecordBytes = offsetof(VEXA_INPUT_CHANGE_BLOCK, count);

// The number of 1 ms waits for a notification thread to end before exit goes on.
constexpr int kThreadStopTries = 1000;

constexpr std::int16_t low16(std::int32_t value) {
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(value) & 0xFFFF);
}

// The notification thread of one slot. Runs on that thread only; reads the slot's
// window and callbacks at each notice.
class NotifyThread {
public:
    NotifyThread(Library& library, DeviceSlot& slot, std::shared_ptr<NotifyState> state)
        : services_(library.services()),
          processId_(library.processId()),
          slot_(slot),
          state_(std::move(state)),
          device_(slot.handle),
          deviceId_(slot.deviceId) {}

    void run() {
        loop();
        // Last acts: the end flag, then the driver handle if exit left it here.
        state_->threadEnded.store(1);
        const Handle left = state_->handOver.exchange(NotifyState::kHandOverEnded);
        if (left != 0) {
            services_.devices->closeDevice(left);
        }
    }

private:
    bool stopping() const { return state_->stopRequested.load() != 0; }

    void loop() {
        NotifyObjects& objects = *services_.notify;
        DeviceFiles& devices = *services_.devices;
        char name[32];
        std::snprintf(name, sizeof name, "VEXAEVENT%X", objects.currentThreadId());
        const Handle event = objects.createEvent(name);
        if (event == 0) {
            return;
        }
        state_->event.store(event);
        const Handle record = devices.createOverlapped(event);
        if (record == kNoHandle) {
            return;
        }
        // The change block is the thread's own, made once (zeroed): a thread's stack
        // size is the application's choice. Between fetches it is kept all zeros
        // in its records (clearFetched), so a fetch neither clears, sends nor
        // receives the 409,600 bytes of records besides the few that are set.
        auto changes = std::make_unique<VEXA_INPUT_CHANGE_BLOCK>();
        VEXA_WAIT_BLOCK wait{};
        bool outstanding = false;
        for (;;) {
            objects.resetEvent(event);
            // Checked after the reset: a stop request set before it is seen here, one
            // set after it signals the event.
            if (stopping()) {
                break;
            }
            wait.result = 0;
            wait.processId = processId_;
            devices.controlOverlapped(device_, IOCTL_VEXA_WAIT_EVENT, &wait, sizeof wait, record);
            outstanding = true;
            if (!waitForNotice(event, record)) {
                break;
            }
            outstanding = false;
            changes->count = 0;
            changes->zero1 = 0;
            changes->processId = processId_;
            changes->result = 0;
            changes->zero2 = 0;
            if (!devices.controlWithZeros(device_, IOCTL_VEXA_GET_INPUT_CHANGE, changes.get(),
                                          sizeof *changes, 0, kRecordBytes) ||
                changes->result != QOR_OK) {
                break;
            }
            deliverInputChanges(*changes);
            clearFetched(*changes);
            if (stopping()) {
                break;  // a callback closed the board
            }
            VEXA_ERROR_CHANGE_BLOCK error{};
            error.processId = processId_;
            if (!devices.control(device_, IOCTL_VEXA_GET_ERROR_CHANGE, &error, sizeof error) ||
                error.result != QOR_OK) {
                break;
            }
            if ((error.changed & 0xFFFF) != 0 && !stopping()) {
                notice(QOR_MSG_ERROR_STATUS, deviceId_, 0, &DeviceSlot::errorStatusProc,
                       &DeviceSlot::errorStatusUser);
            }
        }
        // The wait's block lives in this frame: the request must be over before it
        // goes.
        if (outstanding) {
            devices.cancelOverlapped(device_, record);
        }
        devices.closeOverlapped(record);
    }

    // Waits for the wait request of `record` to complete; false when the thread is
    // to stop. The thread reads the completion itself where the device files can;
    // a stop interrupts that wait (stopNotifyThread), or sets the event.
    bool waitForNotice(Handle event, Handle record) {
        for (;;) {
            switch (services_.devices->waitOverlapped(device_, record)) {
                case DeviceFiles::Waited::kDone:
                    return !stopping();
                case DeviceFiles::Waited::kInterrupted:
                    if (stopping()) {
                        return false;
                    }
                    continue;
                case DeviceFiles::Waited::kUnsupported:
                    return services_.notify->waitEvent(event) && !stopping();
            }
        }
    }

    // Zeroes what a fetch can have set in the records: the driver returns every record
    // from the count on as zeros, so clearing the records below it leaves the whole
    // block zero; a count out of range clears it all.
    static void clearFetched(VEXA_INPUT_CHANGE_BLOCK& changes) {
        if (changes.count < 0 || changes.count > VEXA_CHANGE_RECORDS) {
            std::memset(&changes, 0, sizeof changes);
            return;
        }
        const std::size_t bytes =
            static_cast<std::size_t>(changes.count) * sizeof changes.rising[0];
        std::memset(changes.rising, 0, bytes);
        std::memset(changes.falling, 0, bytes);
    }

    void deliverInputChanges(const VEXA_INPUT_CHANGE_BLOCK& changes) {
        const int count = std::clamp<int>(changes.count, 0, VEXA_CHANGE_RECORDS);
        for (int r = 0; r < count; ++r) {
            for (int k = 0; k < VEXA_INPUT_SLAVES; ++k) {
                const std::uint64_t rising = changes.rising[r][k];
                const std::uint64_t falling = changes.falling[r][k];
                if ((rising | falling) == 0) {
                    continue;
                }
                const std::uintptr_t wParam =
                    (static_cast<std::uintptr_t>(0x200 + k) << 16) | deviceId_;
                for (int p = 0; p < 64; ++p) {
                    const std::uint64_t bit = std::uint64_t{1} << p;
                    for (const auto& [set, edge] :
                         {std::pair{rising & bit, 0x10000}, std::pair{falling & bit, 0x20000}}) {
                        if (set == 0) {
                            continue;
                        }
                        if (stopping()) {
                            return;
                        }
                        notice(QOR_MSG_INPUT_CHANGE, wParam, edge | p, &DeviceSlot::inputChangeProc,
                               &DeviceSlot::inputChangeUser);
                    }
                }
            }
        }
    }

    // One notice: the message to the window, then the callback.
    void notice(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                QorNotifyProc DeviceSlot::*procField, void* DeviceSlot::*userField) {
        if (QorWindowHandle window = slot_.notifyWindow.load(); window != nullptr) {
            services_.notify->postMessage(window, message, wParam, lParam);
        }
        QorNotifyProc proc;
        void* user;
        {
            std::lock_guard<std::mutex> guard(slot_.callbackLock);
            proc = slot_.*procField;
            user = slot_.*userField;
        }
        if (proc != nullptr) {
            proc(deviceId_, wParam, lParam, user);
        }
    }

    const Services services_;
    const std::uint32_t processId_;
    DeviceSlot& slot_;
    const std::shared_ptr<NotifyState> state_;
    const Handle device_;
    const std::uint16_t deviceId_;
};

// The common tail of the two registrations: the window, then the thread.
QorResult registered(Library& library, std::int32_t deviceId, QorWindowHandle window) {
    DeviceSlot* slot = library.openSlot(deviceId);
    if (slot == nullptr) {
        return QOR_ERR_ID;
    }
    slot->notifyWindow.store(window);
    return library.startNotifyThread(*slot);
}

QorResult setCallBack(Library& library, std::int32_t deviceId, QorNotifyProc DeviceSlot::*proc,
                      void* DeviceSlot::*user, QorNotifyProc newProc, void* newUser) {
    DeviceSlot* slot = library.openSlot(deviceId);
    if (slot == nullptr) {
        return QOR_ERR_ID;
    }
    std::lock_guard<std::mutex> guard(slot->callbackLock);
    slot->*proc = newProc;
    slot->*user = newUser;
    return QOR_OK;
}

}  // namespace

QorResult Library::startNotifyThread(DeviceSlot& slot) {
    std::lock_guard<std::mutex> guard(notifyLock_);
    if (slot.notifyThread != kNoHandle) {
        return QOR_OK;
    }
    auto state = std::make_shared<NotifyState>(*services_.notify);
    const Handle thread = services_.notify->createThread(
        [runner = std::make_shared<NotifyThread>(*this, slot, state)] { runner->run(); });
    if (thread == kNoHandle) {
        return QOR_ERR_CREATE_THREAD;
    }
    slot.notifyThread = thread;
    slot.notify = std::move(state);
    return QOR_OK;
}

std::shared_ptr<NotifyState> Library::stopNotifyThread(DeviceSlot& slot) {
    Handle thread;
    std::shared_ptr<NotifyState> state;
    {
        std::lock_guard<std::mutex> guard(notifyLock_);
        thread = slot.notifyThread;
        state = std::move(slot.notify);
        slot.notifyThread = kNoHandle;
    }
    if (thread == kNoHandle) {
        return nullptr;
    }
    NotifyObjects& objects = *services_.notify;
    state->stopRequested.store(1);
    // Once is enough: an interrupt that comes before the thread waits ends its next wait.
    if (slot.handle != kNoHandle) {
        services_.devices->interruptWaits(slot.handle);
    }
    for (int i = 0; i < kThreadStopTries; ++i) {
        if (const Handle event = state->event.load(); event != 0) {
            objects.setEvent(event);
        }
        if (objects.waitThread(thread, 1) || state->threadEnded.load() != 0) {
            break;
        }
    }
    if (objects.waitThread(thread, 0)) {
        objects.closeThread(thread);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(notifyLock_);
    leftThreads_.push_back(thread);
    return state;
}

bool Library::reapLeftThreads(StopWait wait) {
    std::vector<Handle> left;
    {
        std::lock_guard<std::mutex> guard(notifyLock_);
        left.swap(leftThreads_);
    }
    NotifyObjects& objects = *services_.notify;
    std::vector<Handle> running;
    for (const Handle thread : left) {
        // Unloading: the thread's code goes away with the library, so it is waited
        // for however long a callback in progress takes.
        if (wait == StopWait::kUntilEnded &&
            objects.threadId(thread) != objects.currentThreadId()) {
            while (!objects.waitThread(thread, 1000)) {
            }
        }
        if (objects.waitThread(thread, 0)) {
            objects.closeThread(thread);
        } else {
            running.push_back(thread);
        }
    }
    std::lock_guard<std::mutex> guard(notifyLock_);
    leftThreads_.insert(leftThreads_.end(), running.begin(), running.end());
    return running.empty();
}

QorResult notifyInputChange(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                            std::int32_t point, std::int32_t kind, QorWindowHandle window) {
    VEXA_NOTIFY_INPUT_BLOCK block{};
    const QorResult result = library.request(deviceId, IOCTL_VEXA_NOTIFY_INPUT_CHANGE, block,
                                             [&](VEXA_NOTIFY_INPUT_BLOCK& b) {
                                                 b.slaveId = low16(slaveId);
                                                 b.point = low16(point);
                                                 b.kind = low16(kind);
                                                 b.processId = library.processId();
                                                 return QorResult{QOR_OK};
                                             });
    if (result != QOR_OK) {
        return result;
    }
    return registered(library, deviceId, window);
}

QorResult notifyErrorStatus(Library& library, std::int32_t deviceId, std::int32_t mode,
                            QorWindowHandle window) {
    VEXA_NOTIFY_ERROR_BLOCK block{};
    const QorResult result = library.request(deviceId, IOCTL_VEXA_NOTIFY_ERROR_STATUS, block,
                                             [&](VEXA_NOTIFY_ERROR_BLOCK& b) {
                                                 b.processId = library.processId();
                                                 b.mode = static_cast<std::uint16_t>(low16(mode));
                                                 return QorResult{QOR_OK};
                                             });
    if (result != QOR_OK) {
        return result;
    }
    return registered(library, deviceId, window);
}

QorResult setInputChangeCallBack(Library& library, std::int32_t deviceId, QorNotifyProc proc,
                                 void* user) {
    return setCallBack(library, deviceId, &DeviceSlot::inputChangeProc,
                       &DeviceSlot::inputChangeUser, proc, user);
}

QorResult setErrorStatusCallBack(Library& library, std::int32_t deviceId, QorNotifyProc proc,
                                 void* user) {
    return setCallBack(library, deviceId, &DeviceSlot::errorStatusProc,
                       &DeviceSlot::errorStatusUser, proc, user);
}

}  // namespace vexa::dll
