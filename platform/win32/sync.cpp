#include "platform/win32/sync.h"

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
#include <condition_variable>
#include <map>
#include <semaphore>
#include <thread>

#include "platform/win32/internal/locks.h"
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
    static void consume(Waitable& w) VEXA_REQUIRES(lock()) { w.consume(); }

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
                if (std::all_of(objects.begin(), objects.end(),
                                [](Waitable* w) VEXA_REQUIRES(lock()) { return signaled(*w); })) {
                    for (Waitable* w : objects)
                        consume(*w);
                    unregister();
                    return {WaitStatus::kSignaled, 0};
                }
            } else {
                for (size_t i = 0; i < objects.size(); ++i) {
                    if (signaled(*objects[i])) {
                        consume(*objects[i]);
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
            if (timeout) {
                waiter.wake.wait_until(lk.unique(), deadline);
            } else {
                waiter.wake.wait(lk.unique());
            }
        }
    }
};

WaitResult waitForSingle(Waitable& object, Timeout timeout) {
    Waitable* one[] = {&object};
    return WaitList::wait(one, false, timeout);
}

WaitResult waitForMultiple(std::span<Waitable* const> objects, bool waitAll, Timeout timeout) {
    return WaitList::wait(objects, waitAll, timeout);
}

// ---------------------------------------------------------------------------
// Events.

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
    auto event = std::make_shared<Event>(manualReset, initialState);
    event->name_ = std::string(name);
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
    Lock lk(WaitList::lock());
    state_ = true;
    WaitList::wakeAll(*this);
}

void Event::reset() {
    Lock lk(WaitList::lock());
    state_ = false;
}

bool Event::signaled() const {
    return state_;
}

void Event::consume() {
    if (!manualReset_)
        state_ = false;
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

// The shared memory object: the magic is written last, once the mutex is set up.
struct MutexLayout {
    uint32_t magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Name of the shared memory object of mutex `name` in `root`. Processes of one
// root and one word size share it (pthread mutexes of 32- and 64-bit processes
// differ in layout).
std::optional<std::string> shmName(std::string_view name, const fs::path& root) {
    if (name.empty())
        return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec)
        canonical = root;
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx",
             static_cast<unsigned long long>(fnv1a(canonical.lexically_normal().string())));
    std::string out = std::string("/vexa-") + hash + (sizeof(void*) == 8 ? "-m64-" : "-m32-");
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > 250)
        return std::nullopt;
    return out;
}

// Maps (creating and initialising when needed) the shared memory object.
MutexLayout* mapMutex(const std::string& shm) {
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    MutexLayout* layout = nullptr;
    // The file lock makes the set-up happen once even when processes race; it
    // is dropped on every path (and by the kernel when a process dies here).
    if (::flock(fd, LOCK_EX) == 0) {
        struct stat st {};
        bool sized =
            ::fstat(fd, &st) == 0 && (static_cast<size_t>(st.st_size) >= sizeof(MutexLayout) ||
                                      ::ftruncate(fd, sizeof(MutexLayout)) == 0);
        void* p =
            sized ? ::mmap(nullptr, sizeof(MutexLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
        if (p != MAP_FAILED) {
            layout = static_cast<MutexLayout*>(p);
            if (__atomic_load_n(&layout->magic, __ATOMIC_ACQUIRE) != kMutexMagic) {
                pthread_mutexattr_t attr;
                pthread_mutexattr_init(&attr);
                pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
                pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
                pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
                int rc = pthread_mutex_init(&layout->mutex, &attr);
                pthread_mutexattr_destroy(&attr);
                if (rc == 0) {
                    __atomic_store_n(&layout->magic, kMutexMagic, __ATOMIC_RELEASE);
                } else {
                    ::munmap(p, sizeof(MutexLayout));
                    layout = nullptr;
                }
            }
        }
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return layout;
}

}  // namespace

// One mapping of this process. Besides the shared mutex it records which thread
// of this process owns it and how often (the recursion): `owner` is written only
// by the thread that holds the shared mutex (its serial on taking it, 0 before
// letting go) and read by any thread to ask "is it me?"; `depth` is touched only
// by the owner.
struct NamedMutex::Shared {
    MutexLayout* layout;
    std::atomic<uint64_t> owner{0};
    std::atomic<uint32_t> depth{0};
};

namespace {

// Every mapping of this process, by shared memory name. Mappings stay until the
// module is unloaded (releaseProcessMappings): a robust mutex must stay mapped
// while a thread may own it. The lock guards the map and is held only to find,
// add or drop entries. The table is made on first use and outlives static
// destructors; `current` (guarded by `made`) points to it.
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
    auto shm = shmName(name, root);
    if (!shm)
        return Err{Error::kInvalidName};
    MutexTable& table = MutexTable::instance();
    Lock lk(table.lock);
    auto it = table.byName.find(*shm);
    if (it == table.byName.end()) {
        MutexLayout* layout = mapMutex(*shm);
        if (layout == nullptr)
            return Err{Error::kAccessDenied};
        it = table.byName.emplace(*shm, new Shared{layout}).first;
    }
    return std::unique_ptr<NamedMutex>(new NamedMutex(it->second));
}

Result<std::unique_ptr<NamedMutex>, Error> NamedMutex::open(std::string_view name) {
    return open(name, systemRoot());
}

void NamedMutex::removeName(std::string_view name, const fs::path& root) {
    if (auto shm = shmName(name, root))
        ::shm_unlink(shm->c_str());
}

void NamedMutex::releaseProcessMappings() {
    std::lock_guard<std::mutex> guard(MutexTable::made);
    MutexTable* table = MutexTable::current;
    if (table == nullptr)
        return;
    {
        Lock lk(table->lock);
        for (auto it = table->byName.begin(); it != table->byName.end();) {
            Shared* shared = it->second;
            if (shared->owner.load() != 0) {
                ++it;  // owned by a thread of this process: stays mapped
                continue;
            }
            ::munmap(shared->layout, sizeof(MutexLayout));
            delete shared;
            it = table->byName.erase(it);
        }
        if (!table->byName.empty())
            return;
    }
    delete table;
    MutexTable::current = nullptr;
}

NamedMutex::~NamedMutex() = default;

namespace {

// A number for the calling thread that no other thread of the process ever has,
// not even after this one ended (kernel thread ids are reused). Plain
// thread-local storage without a destructor: code that registered a thread-exit
// destructor could not be unloaded, and a library built from it would crash at
// the exit of a thread that outlived its unloading.
uint64_t threadSerial() {
    static constinit std::atomic<uint64_t> next{1};
    static constinit thread_local uint64_t serial = 0;
    if (serial == 0)
        serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

}  // namespace

WaitResult NamedMutex::wait(Timeout timeout) {
    // Recursion is counted here; the shared mutex is taken once per owner. A
    // thread that ended while owning it left its serial behind, which matches no
    // other thread; the next owner takes it over as abandoned.
    const uint64_t self = threadSerial();
    if (shared_->owner.load(std::memory_order_relaxed) == self) {
        shared_->depth.fetch_add(1, std::memory_order_relaxed);
        return {WaitStatus::kSignaled, 0};
    }
    pthread_mutex_t* m = &shared_->layout->mutex;
    timeout = bounded(timeout);
    int rc;
    if (!timeout) {
        rc = pthread_mutex_lock(m);
    } else {
        // A wait with time-out polls: the timed lock of the C library does
        // not report an abandoned mutex to the thread sanitizer's model, and
        // waits with time-out on this mutex are rare. The back-off is bounded
        // at 10 ms.
        const auto deadline = std::chrono::steady_clock::now() + *timeout;
        auto pause = std::chrono::microseconds(100);
        while ((rc = pthread_mutex_trylock(m)) == EBUSY &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                pause, deadline - std::chrono::steady_clock::now()));
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
        }
    }
    switch (rc) {
        case 0:
            shared_->depth.store(1, std::memory_order_relaxed);
            shared_->owner.store(self, std::memory_order_relaxed);
            return {WaitStatus::kSignaled, 0};
        case EOWNERDEAD:
            // The dead owner's recursion does not carry over.
            pthread_mutex_consistent(m);
            shared_->depth.store(1, std::memory_order_relaxed);
            shared_->owner.store(self, std::memory_order_relaxed);
            return {WaitStatus::kAbandoned, 0};
        case EBUSY:
            return {WaitStatus::kTimeout, 0};
        default:
            return {WaitStatus::kFailed, 0};
    }
}

Status<Error> NamedMutex::release() {
    if (shared_->owner.load(std::memory_order_relaxed) != threadSerial())
        return Err{Error::kNotOwner};
    if (shared_->depth.fetch_sub(1, std::memory_order_relaxed) > 1)
        return {};
    shared_->owner.store(0, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&shared_->layout->mutex) != 0)
        return Err{Error::kGeneralFailure};
    return {};
}

}  // namespace vexa::win32
