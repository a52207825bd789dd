// Waitable objects of the user-mode services: named system mutexes, events and
// threads, and the waits on them.
//
// Events and threads are objects of this process, shared by std::shared_ptr the
// way handles are shared: the object lives while someone holds it, a thread
// runs on whether its handle is kept or not. Named mutexes are shared by all
// processes that use the same system root.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/win32/error.h"

namespace vexa::win32 {

// A wait's limit: nullopt waits without time-out; zero only tests the state.
using Timeout = std::optional<std::chrono::milliseconds>;
inline constexpr Timeout kInfinite = std::nullopt;

enum class WaitStatus {
    kSignaled,   // the object (for a wait on several: the one at `index`) was signalled
    kAbandoned,  // a mutex whose owner ended without releasing it; the caller owns it now
    kTimeout,
    kFailed,
};

struct WaitResult {
    WaitStatus status = WaitStatus::kFailed;
    size_t index = 0;  // wait on several, not all: the first signalled object
};

// ---------------------------------------------------------------------------
// Named system mutex. Ownership belongs to a thread and is recursive: the owner
// may wait again and must release as often. When the owning thread or its
// process ends without releasing, the next waiter gets the mutex with
// kAbandoned. Backed by a robust process-shared mutex in shared memory whose
// name is derived from the root and the mutex name (names are case-sensitive);
// 32- and 64-bit processes have separate objects. A wait with a time-out polls
// with a back-off of at most 10 ms; a wait without one blocks.
class NamedMutex {
public:
    // Opens (creating when needed) the mutex `name` of `root`. kInvalidName for
    // an empty or overlong name. Every open of one
    // name in a process shares one mapping, kept for the life of the process so
    // that a thread's ownership survives the closing of its handle.
    static Result<std::unique_ptr<NamedMutex>, Error> open(std::string_view name,
                                                           const std::filesystem::path& root);
    // The same for the current system root.
    static Result<std::unique_ptr<NamedMutex>, Error> open(std::string_view name);

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    WaitResult wait(Timeout timeout = kInfinite);
    // kNotOwner when the calling thread does not own it.
    Status<Error> release();

    // Unmaps every named mutex of this process that no thread of it owns; a later
    // open maps it again. For a module that is being unloaded: no NamedMutex
    // object of it may be left, nor a thread inside one of its calls.
    static void releaseProcessMappings();

    // Removes the name (for cleaning up a root that is no longer used);
    // processes that have the mutex open keep theirs.
    static void removeName(std::string_view name, const std::filesystem::path& root);

    struct Shared;  // the mapping, private to the implementation

private:
    explicit NamedMutex(Shared* shared) : shared_(shared) {}
    Shared* shared_;
};

// ---------------------------------------------------------------------------
// Objects that the wait functions below accept.
class Waitable {
public:
    virtual ~Waitable() = default;

protected:
    friend struct WaitList;
    Waitable() = default;
    // Called with the process's wait lock held: is the object signalled?
    virtual bool signaled() const = 0;
    // Called with the wait lock held when a wait is satisfied by this object.
    virtual void consume() {}
    // Waits registered on this object; guarded by the wait lock.
    std::vector<struct Waiter*> waiters_;
};

// An event: signalled by set(), unsignalled by reset(); an auto-reset event is
// reset by the one wait it satisfies. A named event of this process: creating
// an existing name returns the existing event (its reset kind stays).
class Event : public Waitable {
public:
    static std::shared_ptr<Event> create(bool manualReset, bool initialState,
                                         std::string_view name = {});
    void set();
    void reset();
    bool manualReset() const { return manualReset_; }

    Event(bool manualReset, bool initialState) : manualReset_(manualReset), state_(initialState) {}
    ~Event() override;

protected:
    bool signaled() const override;
    void consume() override;

private:
    const bool manualReset_;
    bool state_;  // guarded by the wait lock
    std::string name_;
};

// A thread running a function; signalled when the function has returned. Its
// result is the exit code.
class Thread : public Waitable {
public:
    static constexpr uint32_t kStillActive = 259;

    // Starts `body` at once. kNotEnoughMemory when no thread can be created.
    static Result<std::shared_ptr<Thread>, Error> create(std::function<uint32_t()> body);

    // The thread's identifier (the kernel thread id), valid once create returned.
    uint32_t id() const { return id_; }
    // kStillActive while running, then the function's result.
    uint32_t exitCode() const;

    struct Start;

protected:
    bool signaled() const override;

private:
    Thread() = default;
    uint32_t id_ = 0;
    bool ended_ = false;                // guarded by the wait lock
    uint32_t exitCode_ = kStillActive;  // guarded by the wait lock
};

// Identifier of the calling thread (the kernel thread id).
uint32_t currentThreadId();
// Identifier of the calling process.
uint32_t currentProcessId();

WaitResult waitForSingle(Waitable& object, Timeout timeout = kInfinite);
// Several objects (at most 64): wait until any (waitAll false: index is the
// lowest signalled one) or all at once (waitAll true) are signalled. Auto-reset
// events are consumed only by the wait they satisfy. An empty list or more than
// 64 objects fail.
WaitResult waitForMultiple(std::span<Waitable* const> objects, bool waitAll,
                           Timeout timeout = kInfinite);

}  // namespace vexa::win32
