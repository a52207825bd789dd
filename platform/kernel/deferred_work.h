// Deferred work (deferred procedure calls) and the delivery mode of interrupts
// and deferred work.
//
// Queued work runs in FIFO order on one deferred-work context: the deferred-work
// thread in threaded delivery, or the thread calling runDeferredWork() in manual
// delivery. A routine runs at deferred context: it may take SpinLocks (in the
// documented order) and complete requests, but must not sleep or wait on events.
#pragma once

#include <atomic>
#include <cstddef>

namespace vexa::kernel {

enum class DeliveryMode {
    Threaded,  // default: interrupt threads per line and a deferred-work thread
    Manual,    // tests: deliverInterrupts() and runDeferredWork() do the work
};

// Switches the mode. Set it before connecting interrupts or queueing work (a
// switch stops and restarts the kernel's threads as needed, and work queued in
// manual mode runs on the thread when switching to threaded).
void setDeliveryMode(DeliveryMode mode);
DeliveryMode deliveryMode();

// Stops and joins every interrupt and deferred-work thread (host shutdown) and
// leaves delivery manual. Queued work stays queued; setDeliveryMode(Threaded)
// restarts the threads. Not from an interrupt or deferred-work thread.
void stopKernelThreads();

class Dpc {
public:
    using Routine = void (*)(Dpc* dpc, void* context, void* argument1, void* argument2);

    Dpc() = default;
    // Removes the work if queued and waits while it runs on another thread.
    ~Dpc();
    Dpc(const Dpc&) = delete;
    Dpc& operator=(const Dpc&) = delete;

    // Before the first queue(); not while queued.
    void initialize(Routine routine, void* context);

    // Queues the work with two arguments. Returns false (and changes nothing)
    // when it is already queued. The queued mark is cleared just before the
    // routine runs, so the routine may queue itself again. Any context,
    // including interrupt service; never blocks on a running routine.
    bool queue(void* argument1 = nullptr, void* argument2 = nullptr);

    // Takes the work off the queue; returns whether it was queued.
    bool remove();

    bool isQueued() const { return queued_.load(std::memory_order_acquire); }

private:
    friend struct DpcAccess;
    Routine routine_ = nullptr;
    void* context_ = nullptr;
    void* argument1_ = nullptr;  // guarded by the deferred-work queue mutex
    void* argument2_ = nullptr;  // guarded by the deferred-work queue mutex
    std::atomic<bool> queued_{false};
};

// Manual delivery: runs queued work (including work queued meanwhile) in the
// calling thread until the queue is empty; returns the number of routines run.
// In threaded delivery it waits until the queue is empty and no routine runs,
// and returns 0.
std::size_t runDeferredWork();

}  // namespace vexa::kernel
