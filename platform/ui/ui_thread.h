// The dialog thread and the calls other threads make into it.
//
// Controls belong to the dialog thread: only it reads or writes them. A worker
// thread that wants to write a control makes a synchronous call into the dialog
// thread (invoke) and waits until the call has run there. The dialog thread runs
// queued calls whenever it waits: in every modal loop, in message boxes, and in
// serveUntil, through which it waits for its workers. So a worker never waits
// forever on a dialog thread that is itself waiting for that worker, provided the
// dialog thread waits only through this class (WorkerThread::join, serveUntil).
// Once the dialog thread has shut the queue down, calls are refused at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vexa::ui {

using Clock = std::chrono::steady_clock;
// A wait's limit; nullopt waits without one.
using WaitLimit = std::optional<std::chrono::milliseconds>;

class UiThread {
public:
    // The calling thread becomes the dialog thread.
    UiThread();
    ~UiThread();  // shutdown()
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    bool onDialogThread() const { return std::this_thread::get_id() == owner_; }

    // Any thread. Runs `call` on the dialog thread and returns true once it has run.
    // On the dialog thread it runs at once. Returns false without running it when
    // the queue is shut down, also when that happens while the call waits.
    bool invoke(std::function<void()> call);
    // Any thread: queues `call` and returns at once; false when shut down.
    bool post(std::function<void()> call);

    // invoke in two steps, for callers that must queue under a lock of their own:
    // submit queues `call` (null when shut down), await waits for it (true when it
    // ran). `tag` names the calls dropCalls drops.
    struct Call;
    std::shared_ptr<Call> submit(std::function<void()> call, const void* tag = nullptr);
    bool await(const std::shared_ptr<Call>& call);
    // Any thread: drops the queued calls of `tag`; their invokers return false.
    void dropCalls(const void* tag);

    // Dialog thread: dispatches the window messages waiting (the message pump, if
    // set), then runs the queued calls, including those queued meanwhile.
    void serve();
    // Dialog thread, once: how serveUntil waits when it has nothing to run. A
    // backend with an event loop of its own (wx) runs that loop for at most the
    // time given, so that its windows repaint and its timers fire while the dialog
    // thread waits; it must return soon after a notify() or a queued call (the
    // wake hook wakes it). Unset: a plain wait on the queue.
    void setWaitHook(std::function<void(std::chrono::milliseconds)> wait) {
        waitHook_ = std::move(wait);
    }
    // Dialog thread, once, before any other thread uses the queue: what serve()
    // runs first to dispatch the dialog thread's window messages. Whoever posts
    // such a message must call notify() so that a wait sees it.
    void setMessagePump(std::function<void()> pump) { pump_ = std::move(pump); }
    // Dialog thread: serves calls until `done()` holds or the limit passes; returns
    // done(). `done` is checked after every call served and after every notify(),
    // so state it reads that no served call changes must be followed by notify().
    bool serveUntil(const std::function<bool()>& done, WaitLimit limit = std::nullopt);
    // Any thread: a serveUntil in progress checks its condition again.
    void notify();

    // Dialog thread: refuses every later call; queued calls are dropped and their
    // invokers return false.
    void shutdown();
    bool isShutDown() const;

    // Called (on any thread, without internal locks held) whenever a call is queued
    // or notify() is called; a backend with a loop of its own uses it to wake that loop.
    void setWakeHook(std::function<void()> hook);

    struct Call {
        std::function<void()> body;
        const void* tag = nullptr;
        bool finished = false;  // run or dropped; guarded by mu_
        bool ran = false;       // guarded by mu_
    };

private:
    bool enqueue(const std::shared_ptr<Call>& call);
    // Dialog thread: runs the first queued call; false when there is none (or the
    // queue is shut down).
    bool runNext();
    void wakeHook();

    const std::thread::id owner_;
    std::function<void()> pump_;                               // dialog thread only
    std::function<void(std::chrono::milliseconds)> waitHook_;  // dialog thread only
    // Guards queue_, shutDown_, notifications_, the calls' flags and wake_. Taken
    // alone: no call body runs and no hook is called while it is held.
    mutable std::mutex mu_;
    std::condition_variable queued_;    // the dialog thread waits: a call or a notify
    std::condition_variable finished_;  // invokers wait: their call finished
    std::deque<std::shared_ptr<Call>> queue_;
    bool shutDown_ = false;
    std::uint64_t notifications_ = 0;
    std::shared_ptr<std::function<void()>> wake_;
};

// A worker thread of a dialog. join() waits for its end while serving the calls
// it (or any other thread) makes into the dialog thread.
class WorkerThread {
public:
    // Starts `body` at once.
    WorkerThread(UiThread& ui, std::function<void()> body);
    ~WorkerThread();  // join()
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    bool finished() const { return finished_.load(); }
    // Dialog thread: waits for the end of the body, serving calls meanwhile.
    void join();

private:
    UiThread& ui_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace vexa::ui
