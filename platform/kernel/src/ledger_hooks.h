// What request.cpp tells the request ledger and asks of forced pending
// (request_ledger.h). Every hook is cheap when the ledger is off: callers test
// ledgerOn() first.
#pragma once

#include <atomic>
#include <functional>

#include "platform/kernel/request.h"
#include "platform/kernel/request_ledger.h"

namespace vexa::kernel::ledger {

// The mode's fast copy (the environment is read at the first call of configure()).
extern std::atomic<LedgerMode> g_mode;
extern std::atomic<unsigned> g_forcedPercent;
void configure();
inline bool ledgerOn() {
    configure();
    return g_mode.load(std::memory_order_relaxed) != LedgerMode::Off;
}

// An issuer sends `request` (it was at no level yet). Reports a Close whose
// handle still has requests in flight.
void issued(const Request& request);
// A dispatch routine (or a physical device's handler) is entered and has returned
// `returned`; the pair nests per thread. `request` is only compared, never read,
// after the return.
void enterDispatch(const Request* request);
void leaveDispatch(const Request* request, Status returned);
void markedPending(const Request* request);
void cancelRoutineSet(bool installed, bool tookOne);
void cancelled();
// Completion reached the issuer, or the request is freed.
void finished(const Request* request);
void destroyed(const Request* request);
// Logs (and counts, or aborts) a violation; `request` must be alive.
void violation(LedgerViolation kind, const Request& request);

// Forced pending: whether this device control request's notification is deferred,
// and the worker that runs deferred notifications in FIFO order.
bool deferCompletion(const Request& request);
void runDeferred(std::function<void()> work);

}  // namespace vexa::kernel::ledger
