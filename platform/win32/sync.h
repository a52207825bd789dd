// Waitable objects of the user-mode services: named system mutexes, events and
// threads, and the waits on them.
//
// Events and threads are objects of this process, shared by std::shared_ptr the
// way handles are shared: the object lives while someone holds it, a thread
// runs on whether its handle is kept or not. Named mutexes and named events are
// system objects, shared by all processes of the user that use the same system
// root, 32-bit and 64-bit alike (internal/shared_object.h says where they live
// and how other users are kept out of their names).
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

namespace internal {
class SharedObject;
}

// ---------------------------------------------------------------------------
// Named system mutex. Ownership belongs to a thread and is recursive: the owner
// may wait again and must release as often. When the owning thread or its
// process ends without releasing, the next waiter gets the mutex with
// kAbandoned (waiters look at the owner every 100 ms). A futex word with the
// owner's thread id in shared memory of one layout for 32-bit and 64-bit
// processes; names are case-sensitive. The object exists while a process has a
// handle of it; a thread's ownership is kept in it, so it survives the closing
// and reopening of the thread's handles while the object exists.
class NamedMutex {
public:
    // Opens (creating when needed) the mutex `name` of `root`. kInvalidName for
    // an empty or overlong name; kAccessDenied when the user's object directory
    // or the object is not the user's own (a name squatted by someone else);
    // kInvalidHandle when an object of another kind has the name. The handles of
    // one name in a process share one mapping.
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

    // For a module that is being unloaded. A mapping goes with the last handle of
    // its name, so once no NamedMutex object of the module is left nothing remains
    // mapped; this drops the process's (then empty) table of mappings too.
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
    // Called with the wait lock held when a wait is satisfied by this object;
    // false when another process took the signal first (a named auto-reset event).
    virtual bool consume() { return true; }
    // A system object whose state other processes change.
    virtual bool systemObject() const { return false; }
    // Waits registered on this object; guarded by the wait lock.
    std::vector<struct Waiter*> waiters_;
};

// An event: signalled by set(), unsignalled by reset(); an auto-reset event is
// reset by the one wait it satisfies. A named event is a system object of the
// current root: creating an existing name returns that event (its reset kind and
// state stay); null when it cannot be opened (see NamedMutex::open). A wait on
// several objects that include a named event looks at it every 10 ms.
struct EventLayout;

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
    bool consume() override;
    bool systemObject() const override { return layout_ != nullptr; }

private:
    friend struct WaitList;
    const bool manualReset_;
    bool state_;  // guarded by the wait lock; unused for a named event
    std::string name_;
    std::shared_ptr<internal::SharedObject> object_;  // a named event's
    EventLayout* layout_ = nullptr;                   // its state, in object_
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
