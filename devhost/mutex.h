// A std::mutex the thread-safety analysis knows about, with a condition variable
// that waits on it. Used by the host's own tables; kernel locks are the kernel's.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/kernel/thread_annotations.h"

namespace vexa::host {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& m) ACQUIRE(m) : lk_(m.native()) {}
    ~Lock() RELEASE() {}
    // Lets go of the mutex for a while; lock() takes it again before the scope ends.
    void unlock() RELEASE() { lk_.unlock(); }
    void lock() ACQUIRE() { lk_.lock(); }
    // Waits on `cv`; the mutex is held again on return.
    void wait(std::condition_variable& cv) { cv.wait(lk_); }
    template <typename Pred>
    void wait(std::condition_variable& cv, Pred pred) {
        cv.wait(lk_, pred);
    }
    template <typename Duration>
    void waitFor(std::condition_variable& cv, Duration d) {
        cv.wait_for(lk_, d);
    }

private:
    std::unique_lock<std::mutex> lk_;
};

}  // namespace vexa::host
