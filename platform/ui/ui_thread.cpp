/*
 * Implements the dialog thread's call queue: other threads wrap work in a shared Call, queue it
 * under mu_, and wait on finished_ until the dialog thread has run or dropped it. The dialog
 * thread drains the queue in serve, runNext and serveUntil, and waits on queued_ (or on the
 * backend's wait hook) for the next call or notify. shutdown and dropCalls mark queued Calls
 * finished without running them, so their waiters wake with ran still false. Hooks and call bodies
 * run with mu_ released, so a body may itself post, invoke or notify.
 */
#include "platform/ui/ui_thread.h"

#include <algorithm>
#include <utility>

namespace vexa::ui {

// owner_ is fixed here, so the thread that constructs the UiThread is the one onDialogThread
// recognises for the object's whole life.
UiThread::UiThread() : owner_(std::this_thread::get_id()) {}

UiThread::~UiThread() {
    shutdown();
}

void UiThread::setWakeHook(std::function<void()> hook) {
    // The hook is kept in a shared_ptr so wakeHook can copy it under mu_ and call it after
    // unlocking; a hook replaced meanwhile stays alive until that call returns. An empty function
    // clears the hook.
    auto shared = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> l(mu_);
    wake_ = std::move(shared);
}

void UiThread::wakeHook() {
    std::shared_ptr<std::function<void()>> hook;
    {
        std::lock_guard<std::mutex> l(mu_);
        hook = wake_;
    }
    if (hook) {
        (*hook)();
    }
}

bool UiThread::enqueue(const std::shared_ptr<Call>& call) {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (shutDown_) {
            return false;
        }
        queue_.push_back(call);
    }
    // Both wake-ups come after the unlock: queued_ ends a plain wait in serveUntil, the wake hook
    // ends a backend loop blocked in the wait hook.
    queued_.notify_all();
    wakeHook();
    return true;
}

bool UiThread::invoke(std::function<void()> call) {
    // On the dialog thread, queuing and awaiting would wait for a call that only this same thread
    // could run, so the body runs inline instead.
    if (onDialogThread()) {
        if (isShutDown()) {
            return false;
        }
        call();
        return true;
    }
    // submit returns null once shut down, and await turns null into false.
    return await(submit(std::move(call)));
}

std::shared_ptr<UiThread::Call> UiThread::submit(std::function<void()> call, const void* tag) {
    auto entry = std::make_shared<Call>();
    entry->body = std::move(call);
    entry->tag = tag;
    return enqueue(entry) ? entry : nullptr;
}

bool UiThread::await(const std::shared_ptr<Call>& call) {
    if (!call) {
        return false;
    }
    std::unique_lock<std::mutex> l(mu_);
    // finished_ is signalled by runNext, dropCalls and shutdown after they set finished under mu_;
    // ran tells a call that ran from one that was dropped.
    finished_.wait(l, [&] { return call->finished; });
    return call->ran;
}

void UiThread::dropCalls(const void* tag) {
    std::deque<std::shared_ptr<Call>> dropped;
    {
        std::lock_guard<std::mutex> l(mu_);
        // Matching calls leave the queue unrun. A null tag matches every call queued by post, and
        // every call submitted without a tag.
        for (auto it = queue_.begin(); it != queue_.end();) {
            if ((*it)->tag == tag) {
                (*it)->finished = true;
                // The entries are moved out so that, where this holds their last reference, their
                // bodies are destroyed only after mu_ is released.
                dropped.push_back(std::move(*it));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!dropped.empty()) {
        finished_.notify_all();
    }
}

bool UiThread::post(std::function<void()> call) {
    auto entry = std::make_shared<Call>();
    entry->body = std::move(call);
    return enqueue(entry);
}

void UiThread::serve() {
    if (pump_) {
        pump_();
    }
    // Loops until the queue is empty, so calls queued by the calls it runs are served in the same
    // serve.
    while (runNext()) {
    }
}

bool UiThread::runNext() {
    std::shared_ptr<Call> next;
    {
        std::lock_guard<std::mutex> l(mu_);
        if (queue_.empty() || shutDown_) {
            return false;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
    }
    // The body runs without mu_ held, so it can queue, notify or invoke further calls.
    next->body();
    next->body = nullptr;  // what it captured goes on the dialog thread
    {
        std::lock_guard<std::mutex> l(mu_);
        // ran and finished are set together under mu_; await checks finished under the same mutex,
        // so it cannot miss the notify that follows.
        next->ran = true;
        next->finished = true;
    }
    finished_.notify_all();
    return true;
}

bool UiThread::serveUntil(const std::function<bool()>& done, WaitLimit limit) {
    const std::optional<Clock::time_point> deadline =
        limit ? std::optional<Clock::time_point>(Clock::now() + *limit) : std::nullopt;
    for (;;) {
        // Notifications are counted from before the condition is checked: one that
        // comes between the check and the wait ends the wait.
        std::uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> l(mu_);
            seen = notifications_;
        }
        if (pump_) {
            pump_();
        }
        // Calls queued while these run are served too, but none after `done`
        // holds.
        while (runNext()) {
            if (done()) {
                return true;
            }
        }
        if (done()) {
            return true;
        }
        if (waitHook_) {
            // The backend's loop waits; a wake-up ends its wait early.
            std::chrono::milliseconds slice{100};
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) {
                    return done();
                }
                slice = std::min(slice, left);
            }
            bool pending = false;
            {
                std::lock_guard<std::mutex> l(mu_);
                if (shutDown_) {
                    return done();
                }
                // A call queued or a notify since `seen` was read means there is work or a changed
                // condition, so the loop goes round again instead of waiting.
                pending = !queue_.empty() || notifications_ != seen;
            }
            if (!pending) {
                waitHook_(slice);
            }
            continue;
        }
        std::unique_lock<std::mutex> l(mu_);
        auto ready = [&] { return shutDown_ || !queue_.empty() || notifications_ != seen; };
        if (deadline) {
            // wait_until returns false only when the deadline passes with nothing ready.
            if (!queued_.wait_until(l, *deadline, ready)) {
                l.unlock();
                return done();
            }
        } else {
            queued_.wait(l, ready);
        }
        if (shutDown_) {
            l.unlock();
            return done();
        }
    }
}

void UiThread::notify() {
    {
        std::lock_guard<std::mutex> l(mu_);
        ++notifications_;
    }
    queued_.notify_all();
    wakeHook();
}

void UiThread::shutdown() {
    std::deque<std::shared_ptr<Call>> dropped;
    {
        std::lock_guard<std::mutex> l(mu_);
        shutDown_ = true;
        // swap empties the queue under the lock; the dropped calls are marked finished, never run.
        dropped.swap(queue_);
        for (auto& call : dropped) {
            call->finished = true;
        }
    }
    finished_.notify_all();
    queued_.notify_all();
    // The bodies of dropped calls are destroyed here, on the dialog thread.
}

bool UiThread::isShutDown() const {
    std::lock_guard<std::mutex> l(mu_);
    return shutDown_;
}

WorkerThread::WorkerThread(UiThread& ui, std::function<void()> body) : ui_(ui) {
    // finished_ is stored before notify, so a serveUntil woken by that notify reads it as true.
    thread_ = std::thread([this, body = std::move(body)] {
        body();
        finished_.store(true);
        ui_.notify();
    });
}

WorkerThread::~WorkerThread() {
    join();
}

void WorkerThread::join() {
    if (!thread_.joinable()) {
        return;
    }
    // Serving while waiting lets the body's invoke calls run; a body blocked in invoke would
    // otherwise never end. thread_.join then waits only for the thread's last steps after notify.
    ui_.serveUntil([this] { return finished_.load(); });
    thread_.join();
}

}  // namespace vexa::ui
