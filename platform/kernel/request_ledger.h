// The request ledger and forced pending: two checks of request handling that the
// kernel applies to every request when switched on.
//
// The ledger records each request's life from the issuer's callDriver to its
// finish: dispatched, marked pending, cancel routine set and cleared, cancelled,
// completed, and the Close of its handle. It reports a violation of the rules of
// request handling when it happens (a log line; in Abort mode the process then
// aborts):
//   - completed twice;
//   - still unfinished when the Close of its handle is sent (left pending);
//   - a dispatch routine returned Pending without marking the request pending
//     (neither itself nor a lower level whose Pending it passed up), or marked it
//     pending and returned something else;
//   - completed with a cancel routine still installed.
// Debug builds run it in Abort mode; VEXA_REQUEST_LEDGER=off|count|abort (read
// once, at the first request) chooses otherwise, and setLedgerMode() in tests.
//
// Forced pending defers the completion notification of a share of the device
// control requests an issuer sends to a worker thread, and their callDriver
// returns Pending to the issuer: its pending path runs for requests the driver
// completes at once. VEXA_FORCE_PENDING=PERCENT[:SEED] (read once, at the first
// request) or setForcedPending().
#pragma once

#include <cstdint>
#include <string>

namespace vexa::kernel {

enum class LedgerMode : std::uint8_t {
    Off,
    Count,  // log and count each violation
    Abort,  // log it, then abort the process
};

enum class LedgerViolation : std::uint8_t {
    CompletedTwice = 0,
    PendingAtClose,
    PendingNotMarked,
    MarkedNotPending,
    CompletedWithCancelRoutine,
};
inline constexpr std::size_t kLedgerViolationKinds = 5;

// What the ledger has seen since it was switched on (or reset).
struct LedgerFigures {
    std::uint64_t dispatched = 0;  // requests sent by an issuer
    std::uint64_t pended = 0;      // markPending calls
    std::uint64_t cancelSet = 0;
    std::uint64_t cancelCleared = 0;  // a routine taken out by its own driver
    std::uint64_t cancelled = 0;      // cancelRequest calls
    std::uint64_t finished = 0;
    std::uint64_t closes = 0;    // Close requests sent by an issuer
    std::uint64_t deferred = 0;  // notifications forced onto the worker
    std::uint64_t violations[kLedgerViolationKinds] = {};
    std::uint64_t totalViolations() const;
};

void setLedgerMode(LedgerMode mode);
LedgerMode ledgerMode();

// The ledger in `mode` for a scope (a test that breaks a rule on purpose), then
// back to what it was.
class ScopedLedgerMode {
public:
    explicit ScopedLedgerMode(LedgerMode mode) : was_(ledgerMode()) { setLedgerMode(mode); }
    ~ScopedLedgerMode() { setLedgerMode(was_); }
    ScopedLedgerMode(const ScopedLedgerMode&) = delete;
    ScopedLedgerMode& operator=(const ScopedLedgerMode&) = delete;

private:
    const LedgerMode was_;
};
LedgerFigures ledgerFigures();
// Counters back to zero (the requests in flight stay recorded).
void resetLedger();
// One line per figure, "name value", violations by name ("completed-twice 0").
std::string ledgerText();
const char* ledgerViolationName(LedgerViolation v);

// Share of device control requests whose completion is deferred (0..100; 0 is off),
// with the seed of the choice.
void setForcedPending(unsigned percent, std::uint64_t seed);

}  // namespace vexa::kernel
