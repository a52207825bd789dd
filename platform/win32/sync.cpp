#include "platform/win32/sync.h"
#include "platform/base/fault_injection.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <semaphore>
#include <thread>

#include "platform/win32/internal/locks.h"
#include "platform/win32/internal/shared_object.h"
#include "platform/win32/root.h"

namespace vexa::win32 {
namespace fs = std::filesystem;
using internal::Lock;
using internal::Mutex;

// ---------------------------------------------------------------------------
// Waits on events and threads.

namespace {

// A time-out too long to be added to a clock reading counts as none.
Timeout bounded(Timeout timeout) {
    if (timeout && *timeout > std::chrono::hours(24 * 365 * 100))
        return kInfinite;
    return timeout;
}

}  // namespace

// One thread's wait, registered on each object it waits for while it sleeps.
struct Waiter {
    std::condition_variable wake;
};

// The process's dispatcher state: one lock for the signal state of every event
// and thread and for their waiter lists. Taken last: no other lock is taken
// while it is held.
struct WaitList {
    static Mutex& lock() {
        static Mutex m;
        return m;
    }

    static bool signaled(const Waitable& w) VEXA_REQUIRES(lock()) { return w.signaled(); }
    static bool consume(Waitable& w) VEXA_REQUIRES(lock()) { return w.consume(); }
    static bool systemObject(const Waitable& w) { return w.systemObject(); }

    static void wakeAll(Waitable& w) VEXA_REQUIRES(lock()) {
        for (Waiter* waiter : w.waiters_)
            waiter->wake.notify_one();
    }

    static void add(Waitable& w, Waiter* waiter) VEXA_REQUIRES(lock()) {
        w.waiters_.push_back(waiter);
    }
    static void remove(Waitable& w, Waiter* waiter) VEXA_REQUIRES(lock()) {
        auto it = std::find(w.waiters_.begin(), w.waiters_.end(), waiter);
        if (it != w.waiters_.end())
            w.waiters_.erase(it);
    }

    static WaitResult wait(std::span<Waitable* const> objects, bool waitAll, Timeout timeout) {
        if (objects.empty() || objects.size() > 64)
            return {WaitStatus::kFailed, 0};
        for (size_t i = 0; i < objects.size(); ++i) {
            if (objects[i] == nullptr)
                return {WaitStatus::kFailed, i};
            if (waitAll && std::find(objects.begin(), objects.begin() + static_cast<long>(i),
                                     objects[i]) != objects.begin() + static_cast<long>(i)) {
                return {WaitStatus::kFailed, i};  // the same object twice
            }
        }
        timeout = bounded(timeout);
        const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                      : std::chrono::steady_clock::time_point::max();
        // Named events change in other processes too, unseen by the waiter list.
        const bool polls = std::any_of(objects.begin(), objects.end(),
                                       [](Waitable* w) { return systemObject(*w); });
        Waiter waiter;
        bool registered = false;
        Lock lk(lock());
        auto unregister = [&]() VEXA_REQUIRES(lock()) {
            if (!registered)
                return;
            for (Waitable* w : objects)
                remove(*w, &waiter);
        };
        for (;;) {
            if (waitAll) {
                // A named auto-reset event that another process takes between the
                // check and the consumption was consumed by this wait anyway.
                if (std::all_of(objects.begin(), objects.end(),
                                [](Waitable* w) VEXA_REQUIRES(lock()) { return signaled(*w); })) {
                    for (Waitable* w : objects)
                        (void)consume(*w);
                    unregister();
                    return {WaitStatus::kSignaled, 0};
                }
            } else {
                for (size_t i = 0; i < objects.size(); ++i) {
                    if (signaled(*objects[i]) && consume(*objects[i])) {
                        unregister();
                        return {WaitStatus::kSignaled, i};
                    }
                }
            }
            if (timeout && std::chrono::steady_clock::now() >= deadline) {
                unregister();
                return {WaitStatus::kTimeout, 0};
            }
            if (!registered) {
                for (Waitable* w : objects)
                    add(*w, &waiter);
                registered = true;
            }
            if (polls) {
                waiter.wake.wait_until(lk.unique(),
                                       std::min(deadline, std::chrono::steady_clock::now() +
                                                              std::chrono::milliseconds(10)));
            } else if (timeout) {
                waiter.wake.wait_until(lk.unique(), deadline);
            } else {
                waiter.wake.wait(lk.unique());
            }
        }
    }

    static WaitResult waitOne(Waitable& object, Timeout timeout) {
        if (auto* event = dynamic_cast<Event*>(&object); event != nullptr && event->layout_)
            return waitNamed(*event, timeout);
        Waitable* one[] = {&object};
        return wait(one, false, timeout);
    }

    // A wait on one named event: on its futex word.
    static WaitResult waitNamed(Event& event, Timeout timeout);
};

WaitResult waitForSingle(Waitable& object, Timeout timeout) {
    return WaitList::waitOne(object, timeout);
}

WaitResult waitForMultiple(std::span<Waitable* const> objects, bool waitAll, Timeout timeout) {
    return WaitList::wait(objects, waitAll, timeout);
}

// ---------------------------------------------------------------------------
// Events.

constexpr uint32_t kEventMagic = 0x5658'4556;  // "VXEV"
constexpr uint32_t kEventVersion = 1;

// The shared memory of a named event, the same in 32-bit and 64-bit processes.
// `state` is the futex word: 1 signalled, 0 not.
struct EventLayout {
    uint32_t magic;
    uint32_t version;
    uint32_t manualReset;
    uint32_t state;
};
static_assert(sizeof(EventLayout) == 16);
static_assert(offsetof(EventLayout, state) == 12);

namespace {

// Named events of this process. The lock guards the map; it is taken before the
// wait lock, never after it.
struct EventNames {
    Mutex lock;
    std::map<std::string, std::weak_ptr<Event>, std::less<>> byName VEXA_GUARDED_BY(lock);

    static EventNames& instance() {
        static EventNames names;
        return names;
    }
};

bool takeState(EventLayout& l) {
    uint32_t expected = 1;
    return __atomic_compare_exchange_n(&l.state, &expected, 0u, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

}  // namespace

std::shared_ptr<Event> Event::create(bool manualReset, bool initialState, std::string_view name) {
    if (name.empty())
        return std::make_shared<Event>(manualReset, initialState);
    EventNames& names = EventNames::instance();
    Lock lk(names.lock);
    auto it = names.byName.find(name);
    if (it != names.byName.end()) {
        if (auto existing = it->second.lock())
            return existing;
    }
    auto object = internal::SharedObject::open(
        "event", name, systemRoot(), sizeof(EventLayout),
        [&](void* data) {
            auto* l = static_cast<EventLayout*>(data);
            l->manualReset = manualReset ? 1 : 0;
            l->state = initialState ? 1 : 0;
            l->version = kEventVersion;
            __atomic_store_n(&l->magic, kEventMagic, __ATOMIC_RELEASE);
        },
        [](const void* data) {
            auto* l = static_cast<const EventLayout*>(data);
            return __atomic_load_n(&l->magic, __ATOMIC_ACQUIRE) == kEventMagic &&
                   l->version == kEventVersion;
        });
    if (!object)
        return nullptr;
    auto* layout = static_cast<EventLayout*>((*object)->data());
    auto event = std::make_shared<Event>(layout->manualReset != 0, false);
    event->name_ = std::string(name);
    event->object_ = std::move(*object);
    event->layout_ = layout;
    names.byName[event->name_] = event;
    return event;
}

Event::~Event() {
    if (name_.empty())
        return;
    EventNames& names = EventNames::instance();
    Lock lk(names.lock);
    auto it = names.byName.find(name_);
    if (it != names.byName.end() && it->second.expired())
        names.byName.erase(it);
}

void Event::set() {
    if (layout_ != nullptr) {
        __atomic_store_n(&layout_->state, 1u, __ATOMIC_RELEASE);
        internal::futexWake(&layout_->state, INT_MAX);
    }
    Lock lk(WaitList::lock());
    state_ = true;
    WaitList::wakeAll(*this);
}

void Event::reset() {
    if (layout_ != nullptr)
        __atomic_store_n(&layout_->state, 0u, __ATOMIC_RELAXED);
    Lock lk(WaitList::lock());
    state_ = false;
}

bool Event::signaled() const {
    if (layout_ != nullptr)
        return __atomic_load_n(&layout_->state, __ATOMIC_ACQUIRE) != 0;
    return state_;
}

bool Event::consume() {
    if (layout_ != nullptr)
        return manualReset_ || takeState(*layout_);
    if (!manualReset_)
        state_ = false;
    return true;
}

WaitResult WaitList::waitNamed(Event& event, Timeout timeout) {
    EventLayout& l = *event.layout_;
    timeout = bounded(timeout);
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        if (__atomic_load_n(&l.state, __ATOMIC_ACQUIRE) != 0) {
            if (event.manualReset_ || takeState(l))
                return {WaitStatus::kSignaled, 0};
            continue;
        }
        std::optional<std::chrono::nanoseconds> left;
        if (timeout) {
            const auto now = Clock::now();
            if (now >= deadline)
                return {WaitStatus::kTimeout, 0};
            left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        }
        internal::futexWait(&l.state, 0, left);
    }
}

// ---------------------------------------------------------------------------
// Threads.

uint32_t currentThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}
uint32_t currentProcessId() {
    return static_cast<uint32_t>(::getpid());
}

// What a new thread needs; owned by the new thread once it runs.
struct Thread::Start {
    std::shared_ptr<Thread> thread;
    std::function<uint32_t()> body;
    std::binary_semaphore idKnown{0};

    static void* run(void* arg) {
        auto* start = static_cast<Start*>(arg);
        std::shared_ptr<Thread> self = start->thread;
        std::function<uint32_t()> body = std::move(start->body);
        self->id_ = currentThreadId();
        start->idKnown.release();  // the creator frees `start` after this
        uint32_t code = body();
        Lock lk(WaitList::lock());
        self->exitCode_ = code;
        self->ended_ = true;
        WaitList::wakeAll(*self);
        return nullptr;
    }
};

Result<std::shared_ptr<Thread>, Error> Thread::create(std::function<uint32_t()> body) {
    if (fault::injected(fault::Site::Thread))
        return Err{Error::kNotEnoughMemory};
    auto start = std::make_unique<Start>();
    start->thread = std::shared_ptr<Thread>(new Thread());
    start->body = std::move(body);
    std::shared_ptr<Thread> thread = start->thread;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return Err{Error::kNotEnoughMemory};
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t native;
    int rc = pthread_create(&native, &attr, &Start::run, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return Err{Error::kNotEnoughMemory};
    start->idKnown.acquire();
    return thread;
}

uint32_t Thread::exitCode() const {
    Lock lk(WaitList::lock());
    return exitCode_;
}

bool Thread::signaled() const {
    return ended_;
}

// ---------------------------------------------------------------------------
// Named system mutex.

namespace {

constexpr uint32_t kMutexMagic = 0x5658'4D58;  // "VXMX"
constexpr uint32_t kMutexVersion = 1;
constexpr uint32_t kOwnerMask = 0x3FFF'FFFF;  // the owner's kernel thread id
constexpr uint32_t kWaiters = 0x8000'0000;    // a thread may sleep on the word

// 8-byte aligned in both builds (a 32-bit build aligns a plain uint64_t to 4).
typedef uint64_t AlignedTag __attribute__((aligned(8)));

// The shared memory of a named mutex, the same in 32-bit and 64-bit processes.
// `word` is the futex: 0 when free, else the owner's kernel thread id, with
// kWaiters once a thread has gone to sleep on it. `recursion` and `ownerTag` are
// written only by the owner, after taking the word and before letting it go;
// ownerTag tells the owner apart from an ended thread whose id it got again.
struct MutexLayout {
    uint32_t magic;
    uint32_t version;
    uint32_t word;
    uint32_t recursion;
    AlignedTag ownerTag;
    uint64_t reserved;
};
static_assert(sizeof(MutexLayout) == 32);
static_assert(offsetof(MutexLayout, word) == 8);
static_assert(offsetof(MutexLayout, recursion) == 12);
static_assert(offsetof(MutexLayout, ownerTag) == 16);

// How often a waiter looks whether the owner still runs (an owner that ends
// wakes nobody).
constexpr auto kOwnerCheckInterval = std::chrono::milliseconds(100);

uint32_t load(const uint32_t& field, int order = __ATOMIC_RELAXED) {
    return __atomic_load_n(&field, order);
}
void store(uint32_t& field, uint32_t value, int order = __ATOMIC_RELAXED) {
    __atomic_store_n(&field, value, order);
}
uint64_t load(const AlignedTag& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
void store(AlignedTag& field, uint64_t value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
bool exchangeIf(uint32_t& field, uint32_t expected, uint32_t desired) {
    return __atomic_compare_exchange_n(&field, &expected, desired, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// A number of the calling thread that no other thread has, not even one that
// later gets the same kernel id. Plain thread-local storage without a
// destructor, so that code using it can be unloaded.
uint64_t threadTag() {
    static constinit thread_local uint64_t tag = 0;
    if (tag == 0) {
        static const uint64_t base =
            (static_cast<uint64_t>(::getpid()) << 32) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        static constinit std::atomic<uint64_t> next{1};
        tag = base ^ (next.fetch_add(1, std::memory_order_relaxed) * 0x9E37'79B9'7F4A'7C15ull);
        if (tag == 0)
            tag = 1;
    }
    return tag;
}

}  // namespace

// One mapping of a named mutex in this process, shared by its handles.
struct NamedMutex::Shared {
    std::string key;
    std::unique_ptr<internal::SharedObject> object;
    MutexLayout* layout = nullptr;
    size_t handles = 0;  // guarded by the table lock
};

namespace {

// The mappings of this process by object file name; an entry lives while a
// handle of it is open. The lock guards the map and the handle counts. The table
// is made on first use and outlives static destructors; a module being unloaded
// drops it (releaseProcessMappings). `made` guards `current`.
struct MutexTable {
    Mutex lock;
    std::map<std::string, NamedMutex::Shared*, std::less<>> byName VEXA_GUARDED_BY(lock);

    static constinit inline std::mutex made;  // trivially destructible
    static constinit inline MutexTable* current = nullptr;

    static MutexTable& instance() {
        std::lock_guard<std::mutex> guard(made);
        if (current == nullptr)
            current = new MutexTable;
        return *current;
    }
};

}  // namespace

Result<std::unique_ptr<NamedMutex>, Error> NamedMutex::open(std::string_view name,
                                                            const fs::path& root) {
    auto key = internal::SharedObject::fileName("mutex", name, root);
    if (!key)
        return Err{Error::kInvalidName};
    MutexTable& table = MutexTable::instance();
    Lock lk(table.lock);
    auto it = table.byName.find(*key);
    if (it == table.byName.end()) {
        auto object = internal::SharedObject::open(
            "mutex", name, root, sizeof(MutexLayout),
            [](void* data) {
                auto* l = static_cast<MutexLayout*>(data);
                store(l->version, kMutexVersion);
                store(l->magic, kMutexMagic, __ATOMIC_RELEASE);
            },
            [](const void* data) {
                auto* l = static_cast<const MutexLayout*>(data);
                return load(l->magic, __ATOMIC_ACQUIRE) == kMutexMagic &&
                       load(l->version) == kMutexVersion;
            });
        if (!object)
            return Err{object.error()};
        auto* shared = new Shared;
        shared->key = *key;
        shared->layout = static_cast<MutexLayout*>((*object)->data());
        shared->object = std::move(*object);
        it = table.byName.emplace(*key, shared).first;
    }
    ++it->second->handles;
    return std::unique_ptr<NamedMutex>(new NamedMutex(it->second));
}

Result<std::unique_ptr<NamedMutex>, Error> NamedMutex::open(std::string_view name) {
    return open(name, systemRoot());
}

void NamedMutex::removeName(std::string_view name, const fs::path& root) {
    internal::SharedObject::remove("mutex", name, root);
}

void NamedMutex::releaseProcessMappings() {
    std::lock_guard<std::mutex> guard(MutexTable::made);
    if (MutexTable::current == nullptr)
        return;
    {
        Lock lk(MutexTable::current->lock);
        if (!MutexTable::current->byName.empty())
            return;  // a handle is still open
    }
    delete MutexTable::current;
    MutexTable::current = nullptr;
}

NamedMutex::~NamedMutex() {
    Shared* last = nullptr;
    {
        MutexTable& table = MutexTable::instance();
        Lock lk(table.lock);
        if (--shared_->handles == 0) {
            table.byName.erase(shared_->key);
            last = shared_;
        }
    }
    delete last;  // unmaps; removes the object when no other process has it
}

WaitResult NamedMutex::wait(Timeout timeout) {
    MutexLayout* l = shared_->layout;
    const uint32_t self = internal::kernelThreadId();
    const uint64_t tag = threadTag();
    auto take = [&](WaitStatus status) {
        store(l->ownerTag, tag);
        store(l->recursion, 1u);
        return WaitResult{status, 0};
    };
    uint32_t v = load(l->word);
    if ((v & kOwnerMask) == self) {
        if (load(l->ownerTag) == tag) {
            store(l->recursion, load(l->recursion) + 1);
            return {WaitStatus::kSignaled, 0};
        }
        // An ended thread that had this id owns it.
        if (exchangeIf(l->word, v, self | (v & kWaiters)))
            return take(WaitStatus::kAbandoned);
    }
    timeout = bounded(timeout);
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    std::optional<Clock::time_point> lastOwnerCheck;
    bool slept = false;
    for (;;) {
        v = load(l->word);
        if (v == 0) {
            // After sleeping, others may sleep too: keep kWaiters so that the
            // release wakes the next one.
            if (exchangeIf(l->word, 0, self | (slept ? kWaiters : 0)))
                return take(WaitStatus::kSignaled);
            continue;
        }
        const auto now = Clock::now();
        if (!lastOwnerCheck || now - *lastOwnerCheck >= kOwnerCheckInterval) {
            lastOwnerCheck = now;
            if (!internal::threadRuns(v & kOwnerMask)) {
                if (exchangeIf(l->word, v, self | (v & kWaiters)))
                    return take(WaitStatus::kAbandoned);
                continue;
            }
        }
        if (now >= deadline)
            return {WaitStatus::kTimeout, 0};
        if ((v & kWaiters) == 0) {
            if (!exchangeIf(l->word, v, v | kWaiters))
                continue;
            v |= kWaiters;
        }
        auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kOwnerCheckInterval);
        if (timeout)
            slice = std::min(slice,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now));
        internal::futexWait(&l->word, v, slice);
        slept = true;
    }
}

Status<Error> NamedMutex::release() {
    MutexLayout* l = shared_->layout;
    const uint32_t v = load(l->word);
    if ((v & kOwnerMask) != internal::kernelThreadId() || load(l->ownerTag) != threadTag())
        return Err{Error::kNotOwner};
    const uint32_t depth = load(l->recursion) - 1;
    store(l->recursion, depth);
    if (depth > 0)
        return {};
    store(l->ownerTag, uint64_t{0});
    if (__atomic_exchange_n(&l->word, 0u, __ATOMIC_RELEASE) & kWaiters)
        internal::futexWake(&l->word, 1);
    return {};
}

}  // namespace vexa::win32
