/*
 * Supplies kernel time through a process-wide Clock pointer that can be swapped at any moment.
 * Every free function at the bottom looks the clock up again on each call through currentClock(),
 * which falls back to a RealClock on the steady clock while none is set. RealClock reads and waits
 * in real time. VirtualClock keeps time in an atomic nanosecond count that stalls, sleeps and
 * counter reads push forward instead of waiting.
 */
#include "platform/kernel/clock.h"

#include <chrono>
#include <thread>

namespace vexa::kernel {
namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<Clock*> g_currentClock{nullptr};

Clock& realClock() {
    static RealClock* clock = new RealClock;  // never destroyed: threads may use it during exit
    return *clock;
}

}  // namespace

std::int64_t RealClock::nowNanoseconds() const {
    return steadyNs();
}

void RealClock::stallMicroseconds(std::uint32_t us) {
    // The last kStallSpinNs of a stall yield in a loop, so that it ends on time; what
    // comes before sleeps: a host stalls for hundreds of boards at once (a board's
    // start stalls for milliseconds), and a stall holds its thread, not a processor.
    constexpr std::int64_t kStallSpinNs = 100'000;
    // Example: us = 1500 gives end = now + 1,500,000 ns; the 64-bit product cannot overflow for
    // any 32-bit us.
    const std::int64_t end = steadyNs() + static_cast<std::int64_t>(us) * 1000;
    for (std::int64_t left = end - steadyNs(); left > 0; left = end - steadyNs()) {
        // Traced with left = 1,500,000: it sleeps 1,400,000 ns, then yields through the last
        // ~100,000; a sleep that overshoots is caught because left is recomputed each pass.
        if (left > 2 * kStallSpinNs) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(left - kStallSpinNs));
        } else {
            std::this_thread::yield();
        }
    }
}

std::int64_t RealClock::performanceCounter() {
    // Counter ticks are 100 ns units of the steady clock.
    return steadyNs() / 100;
}

void RealClock::yieldProcessor() {
    std::this_thread::yield();
}

void RealClock::sleepMilliseconds(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool RealClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::int64_t timeoutNs, const std::function<bool()>& ready) {
    // A zero or negative timeout only tests the predicate, without waiting.
    if (timeoutNs <= 0) {
        return ready();
    }
    return cv.wait_for(lock, std::chrono::nanoseconds(timeoutNs), ready);
}

void VirtualClock::stallMicroseconds(std::uint32_t us) {
    advance(static_cast<std::int64_t>(us) * 1000);
}

std::int64_t VirtualClock::performanceCounter() {
    // Each read pushes virtual time forward by kCounterTickNs, so repeated reads see time move
    // even when nothing else advances it; the post-add value is returned in 100 ns units.
    const std::int64_t now =
        now_.fetch_add(kCounterTickNs, std::memory_order_acq_rel) + kCounterTickNs;
    return now / 100;
}

void VirtualClock::sleepMilliseconds(std::uint32_t ms) {
    advance(static_cast<std::int64_t>(ms) * 1'000'000);
}

void VirtualClock::advance(std::int64_t ns) {
    // Zero or negative steps are ignored, so virtual time never runs backwards.
    if (ns > 0) {
        now_.fetch_add(ns, std::memory_order_acq_rel);
    }
}

void VirtualClock::advanceTo(std::int64_t ns) {
    std::int64_t cur = now_.load(std::memory_order_acquire);
    // On failure compare_exchange_weak reloads cur, so the loop stops once any thread has already
    // moved time to ns or past it.
    while (cur < ns && !now_.compare_exchange_weak(cur, ns, std::memory_order_acq_rel)) {
    }
}

bool VirtualClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::int64_t timeoutNs, const std::function<bool()>& ready) {
    if (ready()) {
        return true;
    }
    if (timeoutNs <= 0) {
        return false;
    }
    // The deadline is taken before the grace wait, so the real time spent there does not lengthen
    // the virtual timeout.
    const std::int64_t deadline = nowNanoseconds() + timeoutNs;
    const std::int64_t grace = graceNs_.load();
    // A short real-time wait gives other threads a chance to make ready() true; if none does,
    // virtual time jumps to the deadline and the predicate is tested once more.
    if (grace > 0 && cv.wait_for(lock, std::chrono::nanoseconds(grace), ready)) {
        return true;
    }
    advanceTo(deadline);
    return ready();
}

void setCurrentClock(Clock* clock) {
    g_currentClock.store(clock, std::memory_order_release);
}

Clock& currentClock() {
    Clock* c = g_currentClock.load(std::memory_order_acquire);
    return c != nullptr ? *c : realClock();
}

std::int64_t nowNanoseconds() {
    return currentClock().nowNanoseconds();
}

void stallMicroseconds(std::uint32_t us) {
    currentClock().stallMicroseconds(us);
}

std::int64_t queryPerformanceCounter(std::int64_t* frequency) {
    Clock& c = currentClock();
    // The frequency is written before the counter is read, both from the same clock.
    if (frequency != nullptr) {
        *frequency = c.performanceFrequency();
    }
    return c.performanceCounter();
}

void yieldProcessor() {
    currentClock().yieldProcessor();
}

void sleepMilliseconds(std::uint32_t ms) {
    currentClock().sleepMilliseconds(ms);
}

}  // namespace vexa::kernel
