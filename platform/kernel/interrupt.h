// Interrupt lines and interrupt service.
//
// Lines are keyed by vector. A backend (the board simulator through the host, or
// a real board) drives its line with setAsserted(); that call never blocks and
// never calls back into the caller, so it may be made from inside a port access
// of an interrupt service routine.
//
// Delivery (see deferred_work.h for the mode switch):
// - Threaded (the host): every line with a connected service routine has an
//   interrupt thread. A level-sensitive line is serviced while it is asserted;
//   a latched line once per rising edge (edges that arrive before the service
//   ran are coalesced into one call). All routines connected to a line run in
//   connection order on each service.
// - Manual (tests): nothing runs by itself; deliverInterrupts() runs the service
//   routines of every asserted line (latched: every pending edge) in the calling
//   thread, deterministically.
//
// Service routines run at interrupt context under the line's interrupt lock:
// they must not block, take a SpinLock or the cancel lock, or wait on events.
// synchronizeExecution takes the same lock, so a step run through it never
// overlaps a service routine of that line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/base/result.h"
#include "platform/kernel/request.h"
#include "platform/kernel/status.h"

namespace vexa::kernel {

class Interrupt;

class InterruptLine {
public:
    virtual ~InterruptLine() = default;
    virtual std::uint32_t vector() const = 0;
    // Raises or drops the line. Never blocks; callable from any thread.
    virtual void setAsserted(bool asserted) = 0;
    virtual bool isAsserted() const = 0;
};

// The line of `vector`, created on first use; it lives as long as the process.
InterruptLine& interruptLine(std::uint32_t vector);

// Service routine: returns true when the interrupt was its device's.
using ServiceRoutine = bool (*)(Interrupt* interrupt, void* context);
// Step run with the service routine excluded; its result is passed through.
using SynchronizeRoutine = bool (*)(void* context);

// Connects `routine` to the line of `vector`. Several connections may share a
// line only when all of them say `shared`; otherwise the second one fails with
// InvalidParameter (a null routine is InvalidParameter as well). Request
// context (not interrupt context). In threaded delivery the line's interrupt
// thread starts with the first connection.
Result<Interrupt*, Status> connectInterrupt(ServiceRoutine routine, void* context,
                                            std::uint32_t vector, std::uint32_t level,
                                            std::uint64_t affinity, InterruptMode mode,
                                            bool shared);

// Disconnects; when it returns the routine is not running and will not run
// again. Must not be called from the service routine or a synchronized step.
void disconnectInterrupt(Interrupt* interrupt);

// Runs routine(context) holding the interrupt lock of the interrupt's line and
// returns its result. Callable with a SpinLock held (lock order: SpinLock ->
// interrupt lock); not from a service routine of the same line.
bool synchronizeExecution(Interrupt* interrupt, SynchronizeRoutine routine, void* context);

// The same for any callable returning bool or void.
template <typename F>
bool synchronizeExecution(Interrupt* interrupt, F&& fn) {
    auto thunk = [](void* p) -> bool {
        auto& f = *static_cast<std::remove_reference_t<F>*>(p);
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            return true;
        } else {
            return static_cast<bool>(f());
        }
    };
    return synchronizeExecution(interrupt, +thunk, static_cast<void*>(&fn));
}

// In threaded delivery, a thread that drives a backend's line (the host's board
// timer) may serve the lines it raises itself instead of handing them to an
// interrupt thread: while such a scope lives in a thread, a line that thread
// asserts is put on the ready list without waking the interrupt threads, and work
// queued meanwhile from that thread is left for it; serve() (and the end of the
// scope) gives every line ready then one turn of service in this thread, as an
// interrupt thread would, hands lines that need more to the interrupt threads,
// and then runs the queued deferred work here. The thread must hold no SpinLock,
// interrupt lock or port backend lock when serving. Scopes nest. In manual
// delivery they change nothing.
class ServeRaisedLinesHere {
public:
    ServeRaisedLinesHere();
    ~ServeRaisedLinesHere();
    ServeRaisedLinesHere(const ServeRaisedLinesHere&) = delete;
    ServeRaisedLinesHere& operator=(const ServeRaisedLinesHere&) = delete;
    void serve();
};

// Manual delivery: services every asserted level-sensitive line until it drops
// or no routine claims it (at most a bounded number of rounds per call) and
// every pending edge of latched lines, in the calling thread. Returns the number
// of service routine calls that claimed an interrupt. In threaded delivery it
// does nothing and returns 0.
std::size_t deliverInterrupts();

}  // namespace vexa::kernel
