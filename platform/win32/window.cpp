// Windows and message queues (libvexawindow.so): the implementation of
// vexa_window.h. One table of windows per process, one queue per thread that
// uses windows.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/win32/internal/locks.h"
#include "platform/win32/window.h"

namespace vexa::win32 {
namespace {

using internal::Lock;
using internal::Mutex;

std::uint64_t monotonicMilliseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool inRange(std::uint32_t message, std::uint32_t first, std::uint32_t last) {
    return (first == 0 && last == 0) || (message >= first && message <= last);
}

// The message queue of one thread. Its lock guards the messages, the quit
// request and the wake function; it is taken after the window table's lock, never
// before it. The wake function runs under both.
struct Queue {
    explicit Queue(std::uint32_t thread) : threadId(thread) {}
    const std::uint32_t threadId;
    Mutex lock;
    std::condition_variable arrived;
    std::deque<VexaMessage> messages VEXA_GUARDED_BY(lock);
    bool quit VEXA_GUARDED_BY(lock) = false;
    int quitCode VEXA_GUARDED_BY(lock) = 0;
    VexaWakeProc wake VEXA_GUARDED_BY(lock) = nullptr;
    void* wakeUser VEXA_GUARDED_BY(lock) = nullptr;

    bool matches(const VexaMessage& m, VexaWindow window, std::uint32_t first,
                 std::uint32_t last) const {
        return (window == nullptr || m.window == window) && inRange(m.message, first, last);
    }

    // The first message that matches, or a quit request when none does; taken out
    // when `remove`. False when there is neither.
    bool take(VexaMessage* out, VexaWindow window, std::uint32_t first, std::uint32_t last,
              bool remove) VEXA_REQUIRES(lock) {
        auto it = std::find_if(messages.begin(), messages.end(), [&](const VexaMessage& m) {
            return matches(m, window, first, last);
        });
        if (it != messages.end()) {
            *out = *it;
            if (remove) {
                messages.erase(it);
            }
            return true;
        }
        if (quit) {
            *out = VexaMessage{nullptr, VEXA_WM_QUIT, static_cast<std::uintptr_t>(quitCode), 0,
                               monotonicMilliseconds()};
            if (remove) {
                quit = false;
            }
            return true;
        }
        return false;
    }
};

struct Window {
    VexaWindowProc proc;
    void* user;
    std::shared_ptr<Queue> queue;
};

// The process's windows. The lock guards the table and the handle counter; a
// queue's lock may be taken while it is held.
class Windows {
public:
    static Windows& instance() {
        static Windows windows;
        return windows;
    }

    ~Windows() { pthread_key_delete(threadQueue_); }

    // The calling thread's queue, made on first use.
    std::shared_ptr<Queue> ownQueue() {
        auto* held = static_cast<std::shared_ptr<Queue>*>(pthread_getspecific(threadQueue_));
        if (held == nullptr) {
            held = new std::shared_ptr<Queue>(
                std::make_shared<Queue>(static_cast<std::uint32_t>(::syscall(SYS_gettid))));
            if (pthread_setspecific(threadQueue_, held) != 0) {
                auto queue = *held;
                delete held;
                return queue;  // works for this call; the thread's windows outlive it
            }
        }
        return *held;
    }

    VexaWindow create(VexaWindowProc proc, void* user) {
        std::shared_ptr<Queue> queue = ownQueue();
        Lock lk(lock_);
        next_ += 4;
        const std::uintptr_t handle = next_;
        byHandle_.emplace(handle, Window{proc, user, std::move(queue)});
        return reinterpret_cast<VexaWindow>(handle);
    }

    bool destroy(VexaWindow window) {
        const std::shared_ptr<Queue> own = ownQueue();
        Lock lk(lock_);
        auto it = byHandle_.find(key(window));
        if (it == byHandle_.end() || it->second.queue != own) {
            return false;
        }
        byHandle_.erase(it);
        Lock q(own->lock);
        std::erase_if(own->messages, [&](const VexaMessage& m) { return m.window == window; });
        return true;
    }

    // The window's queue; null for no window.
    std::shared_ptr<Queue> queueOf(VexaWindow window) {
        Lock lk(lock_);
        auto it = byHandle_.find(key(window));
        return it == byHandle_.end() ? nullptr : it->second.queue;
    }

    bool post(VexaWindow window, std::uint32_t message, std::uintptr_t wParam,
              std::intptr_t lParam) {
        Lock lk(lock_);
        auto it = byHandle_.find(key(window));
        if (it == byHandle_.end()) {
            return false;
        }
        Queue& queue = *it->second.queue;
        {
            Lock q(queue.lock);
            if (queue.messages.size() >= VEXA_MAX_POSTED_MESSAGES) {
                return false;
            }
            queue.messages.push_back(
                VexaMessage{window, message, wParam, lParam, monotonicMilliseconds()});
            if (queue.wake != nullptr) {
                queue.wake(queue.wakeUser);
            }
        }
        queue.arrived.notify_all();
        return true;
    }

    // The procedure and user value of a window, if it still is one.
    bool procOf(VexaWindow window, VexaWindowProc& proc, void*& user) {
        Lock lk(lock_);
        auto it = byHandle_.find(key(window));
        if (it == byHandle_.end()) {
            return false;
        }
        proc = it->second.proc;
        user = it->second.user;
        return true;
    }

private:
    Windows() { pthread_key_create(&threadQueue_, &threadEnded); }

    static std::uintptr_t key(VexaWindow window) {
        return reinterpret_cast<std::uintptr_t>(window);
    }

    // A thread that used windows ends: its windows go, and so does its queue once
    // no poster holds it any more.
    static void threadEnded(void* value) {
        auto* held = static_cast<std::shared_ptr<Queue>*>(value);
        instance().forget(*held);
        delete held;
    }

    void forget(const std::shared_ptr<Queue>& queue) {
        Lock lk(lock_);
        std::erase_if(byHandle_, [&](const auto& entry) { return entry.second.queue == queue; });
    }

    pthread_key_t threadQueue_{};
    Mutex lock_;
    std::unordered_map<std::uintptr_t, Window> byHandle_ VEXA_GUARDED_BY(lock_);
    std::uintptr_t next_ VEXA_GUARDED_BY(lock_) = 0x10000;
};

// The table is made as the library is loaded, before any library that depends on
// it: its destructor then runs after theirs, at exit and at unloading alike.
__attribute__((constructor)) void makeTable() {
    Windows::instance();
}

}  // namespace
}  // namespace vexa::win32

using vexa::win32::Queue;
using vexa::win32::Windows;
using vexa::win32::internal::Lock;

extern "C" {

VexaWindow VexaCreateWindow(VexaWindowProc proc, void* user) {
    return Windows::instance().create(proc, user);
}

int VexaDestroyWindow(VexaWindow window) {
    return Windows::instance().destroy(window) ? 1 : 0;
}

int VexaIsWindow(VexaWindow window) {
    return Windows::instance().queueOf(window) != nullptr ? 1 : 0;
}

uint32_t VexaWindowThreadId(VexaWindow window) {
    const auto queue = Windows::instance().queueOf(window);
    return queue ? queue->threadId : 0;
}

int VexaPostMessage(VexaWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return Windows::instance().post(window, message, wParam, lParam) ? 1 : 0;
}

void VexaSetMessageWake(VexaWakeProc wake, void* user) {
    const std::shared_ptr<Queue> queue = Windows::instance().ownQueue();
    Lock q(queue->lock);
    queue->wake = wake;
    queue->wakeUser = user;
}

void VexaPostQuitMessage(int exitCode) {
    const std::shared_ptr<Queue> queue = Windows::instance().ownQueue();
    {
        Lock q(queue->lock);
        queue->quit = true;
        queue->quitCode = exitCode;
    }
    queue->arrived.notify_all();
}

int VexaGetMessage(VexaMessage* message, VexaWindow window, uint32_t first, uint32_t last) {
    Windows& windows = Windows::instance();
    const std::shared_ptr<Queue> queue = windows.ownQueue();
    if (message == nullptr || (window != nullptr && windows.queueOf(window) != queue)) {
        return -1;
    }
    Lock q(queue->lock);
    while (!queue->take(message, window, first, last, true)) {
        queue->arrived.wait(q.unique());
    }
    return message->message == VEXA_WM_QUIT && message->window == nullptr ? 0 : 1;
}

int VexaPeekMessage(VexaMessage* message, VexaWindow window, uint32_t first, uint32_t last,
                    uint32_t remove) {
    const std::shared_ptr<Queue> queue = Windows::instance().ownQueue();
    if (message == nullptr) {
        return 0;
    }
    Lock q(queue->lock);
    return queue->take(message, window, first, last, (remove & VEXA_PM_REMOVE) != 0) ? 1 : 0;
}

int VexaWaitMessage(uint32_t milliseconds) {
    const std::shared_ptr<Queue> queue = Windows::instance().ownQueue();
    Lock q(queue->lock);
    auto ready = [&]()
                     VEXA_REQUIRES(queue->lock) { return !queue->messages.empty() || queue->quit; };
    if (milliseconds == VEXA_INFINITE) {
        while (!ready()) {
            queue->arrived.wait(q.unique());
        }
        return 1;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!ready()) {
        if (queue->arrived.wait_until(q.unique(), deadline) == std::cv_status::timeout) {
            return ready() ? 1 : 0;
        }
    }
    return 1;
}

intptr_t VexaDispatchMessage(const VexaMessage* message) {
    if (message == nullptr || message->window == nullptr) {
        return 0;
    }
    VexaWindowProc proc = nullptr;
    void* user = nullptr;
    if (!Windows::instance().procOf(message->window, proc, user) || proc == nullptr) {
        return 0;
    }
    return proc(message->window, message->message, message->wParam, message->lParam, user);
}

}  // extern "C"
