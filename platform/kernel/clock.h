// Time for the kernel and everything that runs on it. Every wait of the driver
// (microsecond stalls, busy waits on the performance counter, sleeps, timed waits
// on events) goes through the process-wide current clock. The device host uses
// the real clock; tests install a VirtualClock, whose time moves only when someone
// stalls, sleeps, polls the counter, waits with a time-out or calls advance(), so
// long time-outs cost no real time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vexa::kernel {

// All members are safe to call from any thread at any time.
class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time in nanoseconds from an arbitrary origin. Cheap; never blocks.
    virtual std::int64_t nowNanoseconds() const = 0;

    // Busy stall for `us` microseconds (may be called with locks held).
    virtual void stallMicroseconds(std::uint32_t us) = 0;

    // A monotonic counter and its ticks per second. Cheap; never blocks.
    virtual std::int64_t performanceCounter() = 0;
    virtual std::int64_t performanceFrequency() const = 0;

    // The pause of one round of a busy-wait loop: lets other threads run, so that many
    // waits at once (boards starting in parallel) each see their time come on time
    // even when they outnumber the processors.
    virtual void yieldProcessor() = 0;

    // Relative sleep of `ms` milliseconds (never with a lock held).
    virtual void sleepMilliseconds(std::uint32_t ms) = 0;

    // Blocks on `cv` (with `lock` held on entry and on return) until `ready()` is
    // true or `timeoutNs` of this clock's time have passed; returns ready(). The
    // waker must change the state under the same mutex and notify `cv`.
    virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::int64_t timeoutNs, const std::function<bool()>& ready) = 0;
};

// Wall-independent real time (steady clock). Performance counter: 10 MHz. A stall
// sleeps all but its last 100 us, which yield the processor in a loop; a busy-wait
// round yields the processor.
class RealClock final : public Clock {
public:
    std::int64_t nowNanoseconds() const override;
    void stallMicroseconds(std::uint32_t us) override;
    std::int64_t performanceCounter() override;
    std::int64_t performanceFrequency() const override { return 10'000'000; }
    void yieldProcessor() override;
    void sleepMilliseconds(std::uint32_t ms) override;
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::int64_t timeoutNs, const std::function<bool()>& ready) override;
};

// Simulated time for tests. Starts at 0 (or the given origin) and moves only:
// - by exactly `us` microseconds on stallMicroseconds, `ms` milliseconds on
//   sleepMilliseconds, and `ns` on advance();
// - by kCounterTickNs (1 microsecond) on every performanceCounter() query, so a
//   busy wait on the counter always terminates; the counter runs at 10 MHz and
//   reads now/100 after the tick is added;
// - on a timed wait that is not satisfied: it waits for real up to the idle grace
//   (default 0, i.e. not at all) for another thread to satisfy it, and otherwise
//   advances time to the wait's deadline and reports the time-out. A wait that
//   another thread is meant to satisfy must either be untimed or run with a grace.
class VirtualClock final : public Clock {
public:
    static constexpr std::int64_t kCounterTickNs = 1000;

    explicit VirtualClock(std::int64_t originNs = 0) : now_(originNs) {}

    std::int64_t nowNanoseconds() const override { return now_.load(std::memory_order_acquire); }
    void stallMicroseconds(std::uint32_t us) override;
    std::int64_t performanceCounter() override;
    std::int64_t performanceFrequency() const override { return 10'000'000; }
    // Time moves only as described above: a busy-wait round costs nothing.
    void yieldProcessor() override {}
    void sleepMilliseconds(std::uint32_t ms) override;
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::int64_t timeoutNs, const std::function<bool()>& ready) override;

    // Moves time forward by `ns` (negative values are ignored).
    void advance(std::int64_t ns);
    // Moves time forward to `ns` if it lies ahead; never moves it back.
    void advanceTo(std::int64_t ns);

    // Real time a timed wait blocks before it takes the time-out (see above).
    void setIdleGrace(std::chrono::nanoseconds grace) { graceNs_.store(grace.count()); }

private:
    std::atomic<std::int64_t> now_;
    std::atomic<std::int64_t> graceNs_{0};
};

// The process-wide current clock used by the free functions below, by events and
// by the kernel. Set once by the host or by a test before the clock is used by
// other threads; nullptr restores the built-in real clock. The clock must outlive
// its use as the current clock.
void setCurrentClock(Clock* clock);
Clock& currentClock();

// Shorthands through the current clock.
std::int64_t nowNanoseconds();
void stallMicroseconds(std::uint32_t us);
// Returns the counter; stores the frequency when `frequency` is not null.
std::int64_t queryPerformanceCounter(std::int64_t* frequency = nullptr);
// One round's pause in a busy-wait loop (see Clock::yieldProcessor).
void yieldProcessor();
void sleepMilliseconds(std::uint32_t ms);

}  // namespace vexa::kernel
