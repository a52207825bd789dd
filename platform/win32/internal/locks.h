// A std::mutex that the thread-safety analysis knows, and its scoped lock.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
// Under clang the macros become attributes for the thread-safety analysis; other compilers get
// empty macros, so the code builds without the checks.
#define VEXA_W32_TSA(x) __attribute__((x))
#else
#define VEXA_W32_TSA(x)
#endif
#define VEXA_CAPABILITY(x) VEXA_W32_TSA(capability(x))
#define VEXA_SCOPED_CAPABILITY VEXA_W32_TSA(scoped_lockable)
#define VEXA_GUARDED_BY(x) VEXA_W32_TSA(guarded_by(x))
#define VEXA_REQUIRES(...) VEXA_W32_TSA(requires_capability(__VA_ARGS__))
#define VEXA_ACQUIRE(...) VEXA_W32_TSA(acquire_capability(__VA_ARGS__))
#define VEXA_RELEASE(...) VEXA_W32_TSA(release_capability(__VA_ARGS__))

namespace vexa::win32::internal {

// native() hands out the inner std::mutex for Lock and condition variables, out of the analysis's
// sight.
class VEXA_CAPABILITY("mutex") Mutex {
public:
    void lock() VEXA_ACQUIRE() { m_.lock(); }
    void unlock() VEXA_RELEASE() { m_.unlock(); }
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

class VEXA_SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& m) VEXA_ACQUIRE(m) : lock_(m.native()) {}
    // The body is empty because lock_ unlocks on destruction; the annotation only tells the
    // analysis the mutex is released here.
    ~Lock() VEXA_RELEASE() {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // For condition variable waits, which release and retake the mutex.
    std::unique_lock<std::mutex>& unique() { return lock_; }

private:
    // Taken in the constructor; a wait through unique() unlocks and relocks it, so it is held
    // again afterwards.
    std::unique_lock<std::mutex> lock_;
};

}  // namespace vexa::win32::internal
