#include "devhost/board_timer.h"

#include <algorithm>
#include <chrono>

#include <sys/prctl.h>

#include "platform/kernel/clock.h"
#include "platform/kernel/interrupt.h"

namespace vexa::host {

BoardTimer& BoardTimer::instance() {
    static BoardTimer* timer = new BoardTimer;  // never destroyed: boards stop it first
    return *timer;
}

uintptr_t BoardTimer::add(Client client) {
    std::thread stale;
    uintptr_t key = 0;
    {
        std::lock_guard drive(driveMu_);
        Lock lock(mu_);
        key = nextKey_++;
        entries_.push_back(Entry{key, std::move(client)});
        woken_ = true;
        cv_.notify_all();
        if (stop_ || !thread_.joinable()) {
            stale = std::move(thread_);  // ended by the last remove(); joined below
            stop_ = false;
            thread_ = std::thread([this] { run(); });
        }
    }
    if (stale.joinable()) {
        stale.join();
    }
    return key;
}

void BoardTimer::remove(uintptr_t key) {
    std::thread ending;
    {
        std::lock_guard drive(driveMu_);
        Lock lock(mu_);
        std::erase_if(entries_, [key](const Entry& e) { return e.key == key; });
        if (entries_.empty() && thread_.joinable()) {
            stop_ = true;
            cv_.notify_all();
            ending = std::move(thread_);
        }
    }
    if (ending.joinable()) {
        ending.join();
    }
}

void BoardTimer::wake(uintptr_t key) {
    Lock lock(mu_);
    for (Entry& e : entries_) {
        if (e.key == key) {
            e.ask = true;
        }
    }
    woken_ = true;
    cv_.notify_all();
}

void BoardTimer::run() {
    // Events are due to the microsecond (a bus cycle is 600 us): no timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        int64_t earliest = kNoEvent;
        // The interrupts the boards raise are served in this thread, with their
        // deferred work, once driveMu_ is released: no hand-off to an interrupt
        // thread and a deferred-work thread between a bus cycle and the completion
        // of the waits it satisfies.
        kernel::ServeRaisedLinesHere serveHere;
        {
            // The entries do not change while driveMu_ is held; their `ask`
            // flags do (wake()), under mu_.
            std::lock_guard drive(driveMu_);
            const int64_t now = kernel::nowNanoseconds();
            for (Entry& e : entries_) {
                bool ask = false;
                {
                    Lock lock(mu_);
                    ask = e.ask;
                    e.ask = false;
                }
                if (e.due <= now) {
                    e.client.advanceTo(now);
                    ask = true;
                }
                if (ask) {
                    e.due = e.client.nextEventTime();
                }
                earliest = std::min(earliest, e.due);
            }
        }
        serveHere.serve();
        Lock lock(mu_);
        if (stop_) {
            return;
        }
        if (!woken_) {
            if (earliest == kNoEvent) {
                while (!woken_ && !stop_) {
                    lock.wait(cv_);
                }
            } else {
                const int64_t wait = earliest - kernel::nowNanoseconds() - kAwakeBeforeNs;
                if (wait > 0) {
                    lock.waitFor(cv_, std::chrono::nanoseconds(wait));
                }
                // The last stretch before an event is waited for awake (the clock's
                // stall): a sleeping thread wakes tens of microseconds late, more on
                // a virtual machine, and a bus cycle's interrupt is due at its end.
                // A wake() meanwhile is seen as the stall ends.
                const int64_t rest = earliest - kernel::nowNanoseconds();
                if (!woken_ && !stop_ && rest > 0 && rest <= kAwakeBeforeNs) {
                    lock.unlock();
                    kernel::stallMicroseconds(static_cast<uint32_t>((rest + 999) / 1000));
                    lock.lock();
                }
            }
        }
        woken_ = false;
        if (stop_) {
            return;
        }
    }
}

}  // namespace vexa::host
