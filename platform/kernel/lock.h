// The device lock and the global cancel lock.
//
// Lock order, everywhere: global cancel lock -> a device's SpinLock -> the
// interrupt lock of a line (taken by synchronizeExecution). The interrupt
// service never takes a SpinLock or the cancel lock, so no request path can make
// the interrupt path wait.
#pragma once

#include <mutex>

#include "platform/kernel/thread_annotations.h"

namespace vexa::kernel {

// Mutual exclusion for one device's board dialogue and tables. A sleeping mutex
// underneath: holding it across stalls and busy waits is allowed; it is not
// recursive. A constructed lock is ready for use.
//
// A contended acquire first retries for a short while (a board dialogue usually
// ends within microseconds) and only then sleeps: sleeping waiters would take the
// lock one wake-up after another, so many requests on one device would queue
// behind scheduler latency rather than behind the dialogue itself.
class CAPABILITY("mutex") SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void acquire() ACQUIRE() {
        for (int i = 0; i < kSpinRounds; ++i) {
            if (m_.try_lock()) {
                return;
            }
            spinPause();
        }
        m_.lock();
    }
    void release() RELEASE() { m_.unlock(); }
    bool tryAcquire() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    // Retries of a contended acquire before it sleeps: tens of microseconds at most.
    static constexpr int kSpinRounds = 200;

    static void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::mutex m_;
};

// Holds a SpinLock for the guard's scope.
class SCOPED_CAPABILITY SpinLockGuard {
public:
    explicit SpinLockGuard(SpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.acquire(); }
    ~SpinLockGuard() RELEASE() { lock_.release(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock& lock_;
};

// The one cancel lock of the process (shared by the host and the driver module).
// It guards every request's cancelled flag as seen by cancelRequest and the
// installation decisions drivers make around their cancel routines; it is always
// taken before any device lock. cancelRequest calls a cancel routine with it
// held, and the routine releases it (releaseCancelLock) before anything else.
extern SpinLock globalCancelLock;

void acquireCancelLock() ACQUIRE(globalCancelLock);
void releaseCancelLock() RELEASE(globalCancelLock);

}  // namespace vexa::kernel
