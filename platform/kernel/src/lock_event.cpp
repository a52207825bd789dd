/*
 * Provides the process-wide cancel lock, events and remove locks. An Event is a flag guarded by m_
 * and waited on through cv_. A Notification event stays signalled and wakes all waiters; a
 * Synchronization event wakes one waiter, which clears the flag when its wait succeeds. A
 * RemoveLock counts holds, refuses new ones once removal starts, and lets the remover block until
 * every remaining hold is released.
 */
#include "platform/kernel/clock.h"
#include "platform/kernel/event.h"
#include "platform/kernel/lock.h"
#include "platform/kernel/log.h"
#include "platform/kernel/remove_lock.h"

namespace vexa::kernel {

// Constant-initialised (std::mutex has a constexpr constructor), so it is usable
// before and during static construction of other modules.
constinit SpinLock globalCancelLock;

void acquireCancelLock() {
    globalCancelLock.acquire();
}

void releaseCancelLock() {
    globalCancelLock.release();
}

void Event::initialize(EventKind kind, bool signalled) {
    std::lock_guard lock(m_);
    kind_ = kind;
    signalled_ = signalled;
}

// Returns whether the event was already signalled. Setting a signalled event changes nothing but
// still notifies.
bool Event::set() {
    std::lock_guard lock(m_);
    const bool previous = signalled_;
    signalled_ = true;
    if (kind_ == EventKind::Notification) {
        cv_.notify_all();
    } else {
        cv_.notify_one();
    }
    return previous;
}

bool Event::reset() {
    std::lock_guard lock(m_);
    const bool previous = signalled_;
    signalled_ = false;
    return previous;
}

bool Event::isSet() const {
    std::lock_guard lock(m_);
    return signalled_;
}

Status Event::wait(std::optional<std::int64_t> timeoutNs) {
    std::unique_lock lock(m_);
    bool got;
    if (!timeoutNs) {
        cv_.wait(lock, [this] { return signalled_; });
        got = true;
    } else {
        // Timed waits go through currentClock(), so the clock in use decides how long a timeout
        // lasts. An expired wait leaves the flag untouched.
        got = currentClock().waitFor(cv_, lock, *timeoutNs, [this] { return signalled_; });
    }
    if (!got) {
        return Status::Timeout;
    }
    // Only the waiter that returns Success clears a Synchronization event, so one set() releases
    // at most one waiter.
    if (kind_ == EventKind::Synchronization) {
        signalled_ = false;
    }
    return Status::Success;
}

Status RemoveLock::acquire() {
    std::lock_guard lock(m_);
    // Once releaseAndWait has begun, every new acquire fails with DeletePending, so the count can
    // only fall.
    if (removing_) {
        return Status::DeletePending;
    }
    ++holds_;
    return Status::Success;
}

void RemoveLock::release() {
    std::lock_guard lock(m_);
    // An unbalanced release is logged and ignored, so the count never wraps below zero.
    if (holds_ == 0) {
        debugPrint("vexa-kernel: remove lock released more often than acquired");
        return;
    }
    if (--holds_ == 0) {
        cv_.notify_all();
    }
}

// Marks removal, drops the caller's own hold, then blocks until every other holder has released.
void RemoveLock::releaseAndWait() {
    std::unique_lock lock(m_);
    removing_ = true;
    if (holds_ == 0) {
        debugPrint("vexa-kernel: remove lock released and waited for without a hold");
    } else {
        --holds_;
    }
    cv_.wait(lock, [this] { return holds_ == 0; });
}

std::uint32_t RemoveLock::holds() const {
    std::lock_guard lock(m_);
    return holds_;
}

}  // namespace vexa::kernel
