// Kernel events. Waits with a time-out measure it on the current clock (see
// clock.h for how a virtual clock treats a wait nobody satisfies).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/kernel/status.h"

namespace vexa::kernel {

enum class EventKind {
    Notification,     // stays signalled until reset; releases every waiter
    Synchronization,  // releases one waiter and resets itself when it does
};

class Event {
public:
    Event() = default;  // notification kind, not signalled
    explicit Event(EventKind kind, bool signalled = false) : kind_(kind), signalled_(signalled) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Re-initialises kind and state; only while nobody waits.
    void initialize(EventKind kind, bool signalled);

    // Signals; returns the previous state. Callable from any context (it takes
    // only the event's own mutex), including interrupt service and deferred work.
    bool set();
    // Clears; returns the previous state.
    bool reset();
    bool isSet() const;

    // Waits until signalled: Success. With a time-out in nanoseconds of the
    // current clock: Success or Timeout. A zero time-out polls.
    Status wait(std::optional<std::int64_t> timeoutNs = std::nullopt);

private:
    mutable std::mutex m_;  // guards signalled_ (and kind_ against initialize); leaf lock
    std::condition_variable cv_;
    EventKind kind_ = EventKind::Notification;
    bool signalled_ = false;
};

}  // namespace vexa::kernel
