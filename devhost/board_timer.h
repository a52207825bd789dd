// The one timer thread of the host's simulated boards: it brings every board to
// its next event time, so interrupts come on time when nobody touches the ports,
// and sleeps while no board has an event ahead.
//
// A board that gets an earlier event (a port write starts a command, a control
// command gives the bus work) calls wake() from inside its own call; the timer
// then asks that board again. The thread runs while at least one board is
// registered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "devhost/mutex.h"

namespace vexa::host {

class BoardTimer {
public:
    // What the timer drives: the board's next event time (kNoEvent: none) and
    // bringing it to a time. Both may call wake().
    struct Client {
        std::function<int64_t()> nextEventTime;
        std::function<void(int64_t now)> advanceTo;
    };
    static constexpr int64_t kNoEvent = INT64_MAX;

    // The host's timer.
    static BoardTimer& instance();

    // Registers a board; the returned key names it for wake() and remove().
    uintptr_t add(Client client);
    // Unregisters it; when this returns the timer is not calling it and will not.
    // Not from inside one of its calls.
    void remove(uintptr_t key);
    // The board's next event may have moved earlier. Any thread, also from inside
    // the board's own call with its lock held: takes only a leaf lock.
    void wake(uintptr_t key);

private:
    struct Entry {
        uintptr_t key;
        Client client;
        int64_t due = kNoEvent;
        bool ask = true;  // next event time to be asked again
    };
    void run();

    // How long before a board's event the timer stops sleeping and waits awake.
    static constexpr int64_t kAwakeBeforeNs = 50'000;

    // Guards the entries' `ask` flags, the thread, `woken` and `stop`. Leaf lock:
    // boards are called without it.
    Mutex mu_;
    std::condition_variable cv_;
    // Changed with driveMu_ and mu_ held; read with either.
    std::vector<Entry> entries_;
    bool woken_ GUARDED_BY(mu_) = false;
    bool stop_ GUARDED_BY(mu_) = false;
    uintptr_t nextKey_ GUARDED_BY(mu_) = 1;
    std::thread thread_;
    // Held by the timer thread while it calls boards, and by remove(): so a
    // removed board is never called again. Taken before mu_.
    std::mutex driveMu_;
};

}  // namespace vexa::host
