#include "platform/kernel/request_ledger.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kernel/log.h"
#include "platform/kernel/src/ledger_hooks.h"

namespace vexa::kernel {
namespace ledger {

#ifdef NDEBUG
std::atomic<LedgerMode> g_mode{LedgerMode::Off};
#else
std::atomic<LedgerMode> g_mode{LedgerMode::Abort};
#endif
std::atomic<unsigned> g_forcedPercent{0};

namespace {

struct Counters {
    std::atomic<std::uint64_t> dispatched{0};
    std::atomic<std::uint64_t> pended{0};
    std::atomic<std::uint64_t> cancelSet{0};
    std::atomic<std::uint64_t> cancelCleared{0};
    std::atomic<std::uint64_t> cancelled{0};
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::uint64_t> closes{0};
    std::atomic<std::uint64_t> deferred{0};
    std::atomic<std::uint64_t> violations[kLedgerViolationKinds] = {};
};

Counters& counters() {
    static Counters* c = new Counters;  // never destroyed: requests may finish during exit
    return *c;
}

// A request between its issue and its finish.
struct Entry {
    const FileObject* file = nullptr;
    MajorFunction major = MajorFunction::Create;
    std::uint32_t code = 0;
};

struct Book {
    std::mutex m;  // guards live; leaf lock (nothing is called with it held)
    std::unordered_map<const Request*, Entry> live;
};

Book& book() {
    static Book* b = new Book;  // never destroyed, as counters()
    return *b;
}

// A dispatch routine running on this thread for one level of a request.
struct Frame {
    const Request* request;
    bool marked;         // markPending at this level
    bool passedPending;  // a lower level of the same request returned Pending
};
thread_local std::vector<Frame> t_frames;

struct Forced {
    std::mutex m;  // guards random; leaf lock
    std::mt19937_64 random;
};

Forced& forced() {
    static Forced* f = new Forced;
    return *f;
}

// The worker of deferred notifications: one thread, FIFO, started at the first use
// and kept for the life of the process.
struct Worker {
    std::mutex m;  // guards queue; leaf lock, never held while work runs
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
};

Worker& worker() {
    static Worker* w = [] {
        auto* created = new Worker;
        std::thread([created] {
            for (;;) {
                std::function<void()> work;
                {
                    std::unique_lock lock(created->m);
                    created->wake.wait(lock, [created] { return !created->queue.empty(); });
                    work = std::move(created->queue.front());
                    created->queue.pop_front();
                }
                work();
            }
        }).detach();
        return created;
    }();
    return *w;
}

void readEnvironment() {
    if (const char* mode = std::getenv("VEXA_REQUEST_LEDGER"); mode != nullptr) {
        const std::string m(mode);
        if (m == "off" || m == "0") {
            g_mode.store(LedgerMode::Off);
        } else if (m == "count" || m == "1") {
            g_mode.store(LedgerMode::Count);
        } else if (m == "abort") {
            g_mode.store(LedgerMode::Abort);
        }
    }
    if (const char* share = std::getenv("VEXA_FORCE_PENDING"); share != nullptr && *share != 0) {
        char* rest = nullptr;
        const unsigned long percent = std::strtoul(share, &rest, 10);
        std::uint64_t seed = 1;
        if (rest != nullptr && *rest == ':') {
            seed = std::strtoull(rest + 1, nullptr, 0);
        }
        setForcedPending(static_cast<unsigned>(std::min(percent, 100UL)), seed);
    }
}

}  // namespace

void configure() {
    static std::once_flag once;
    std::call_once(once, readEnvironment);
}

void issued(const Request& request) {
    Counters& c = counters();
    c.dispatched.fetch_add(1, std::memory_order_relaxed);
    std::vector<Entry> leftPending;
    {
        Book& b = book();
        std::lock_guard lock(b.m);
        if (request.majorFunction() == MajorFunction::Close && request.fileObject() != nullptr) {
            for (const auto& [r, e] : b.live) {
                if (e.file == request.fileObject() && e.major != MajorFunction::Close) {
                    leftPending.push_back(e);
                }
            }
        }
        b.live[&request] =
            Entry{request.fileObject(), request.majorFunction(), request.controlCode()};
    }
    if (request.majorFunction() == MajorFunction::Close) {
        c.closes.fetch_add(1, std::memory_order_relaxed);
    }
    for (const Entry& e : leftPending) {
        debugPrint(
            "vexa-kernel: ledger: request (major %d code 0x%08X) of handle %llu still "
            "unfinished at its handle's close",
            static_cast<int>(e.major), e.code,
            static_cast<unsigned long long>(request.fileObject()->id));
        violation(LedgerViolation::PendingAtClose, request);
    }
}

void enterDispatch(const Request* request) {
    t_frames.push_back(Frame{request, false, false});
}

void leaveDispatch(const Request* request, Status returned) {
    if (t_frames.empty()) {
        return;
    }
    const Frame frame = t_frames.back();
    t_frames.pop_back();
    const bool pending = returned == Status::Pending;
    if (pending && !t_frames.empty() && t_frames.back().request == request) {
        t_frames.back().passedPending = true;
    }
    LedgerViolation kind;
    if (pending && !frame.marked && !frame.passedPending) {
        kind = LedgerViolation::PendingNotMarked;
    } else if (!pending && frame.marked) {
        kind = LedgerViolation::MarkedNotPending;
    } else {
        return;
    }
    // The request may be gone: name the violation without reading it.
    debugPrint("vexa-kernel: ledger: %s (dispatch returned %s)", ledgerViolationName(kind),
               statusName(returned));
    counters().violations[static_cast<std::size_t>(kind)].fetch_add(1);
    if (g_mode.load() == LedgerMode::Abort) {
        std::abort();
    }
}

void markedPending(const Request* request) {
    counters().pended.fetch_add(1, std::memory_order_relaxed);
    for (auto it = t_frames.rbegin(); it != t_frames.rend(); ++it) {
        if (it->request == request) {
            it->marked = true;
            return;
        }
    }
}

void cancelRoutineSet(bool installed, bool tookOne) {
    Counters& c = counters();
    if (installed) {
        c.cancelSet.fetch_add(1, std::memory_order_relaxed);
    } else if (tookOne) {
        c.cancelCleared.fetch_add(1, std::memory_order_relaxed);
    }
}

void cancelled() {
    counters().cancelled.fetch_add(1, std::memory_order_relaxed);
}

void finished(const Request* request) {
    counters().finished.fetch_add(1, std::memory_order_relaxed);
    Book& b = book();
    std::lock_guard lock(b.m);
    b.live.erase(request);
}

void destroyed(const Request* request) {
    Book& b = book();
    std::lock_guard lock(b.m);
    b.live.erase(request);
}

void violation(LedgerViolation kind, const Request& request) {
    debugPrint("vexa-kernel: ledger: %s: request major %d minor %d code 0x%08X",
               ledgerViolationName(kind), static_cast<int>(request.majorFunction()),
               request.minorFunction(), request.controlCode());
    counters().violations[static_cast<std::size_t>(kind)].fetch_add(1);
    if (g_mode.load() == LedgerMode::Abort) {
        std::abort();
    }
}

bool deferCompletion(const Request& request) {
    configure();
    const unsigned percent = g_forcedPercent.load(std::memory_order_relaxed);
    if (percent == 0 || request.majorFunction() != MajorFunction::DeviceControl) {
        return false;
    }
    Forced& f = forced();
    std::lock_guard lock(f.m);
    return f.random() % 100 < percent;
}

void runDeferred(std::function<void()> work) {
    counters().deferred.fetch_add(1, std::memory_order_relaxed);
    Worker& w = worker();
    {
        std::lock_guard lock(w.m);
        w.queue.push_back(std::move(work));
    }
    w.wake.notify_one();
}

}  // namespace ledger

std::uint64_t LedgerFigures::totalViolations() const {
    std::uint64_t total = 0;
    for (std::uint64_t v : violations) {
        total += v;
    }
    return total;
}

void setLedgerMode(LedgerMode mode) {
    ledger::configure();
    ledger::g_mode.store(mode);
}

LedgerMode ledgerMode() {
    ledger::configure();
    return ledger::g_mode.load();
}

LedgerFigures ledgerFigures() {
    ledger::Counters& c = ledger::counters();
    LedgerFigures f;
    f.dispatched = c.dispatched.load();
    f.pended = c.pended.load();
    f.cancelSet = c.cancelSet.load();
    f.cancelCleared = c.cancelCleared.load();
    f.cancelled = c.cancelled.load();
    f.finished = c.finished.load();
    f.closes = c.closes.load();
    f.deferred = c.deferred.load();
    for (std::size_t k = 0; k < kLedgerViolationKinds; ++k) {
        f.violations[k] = c.violations[k].load();
    }
    return f;
}

void resetLedger() {
    ledger::Counters& c = ledger::counters();
    for (auto* a : {&c.dispatched, &c.pended, &c.cancelSet, &c.cancelCleared, &c.cancelled,
                    &c.finished, &c.closes, &c.deferred}) {
        a->store(0);
    }
    for (auto& v : c.violations) {
        v.store(0);
    }
}

const char* ledgerViolationName(LedgerViolation v) {
    switch (v) {
        case LedgerViolation::CompletedTwice:
            return "completed-twice";
        case LedgerViolation::PendingAtClose:
            return "pending-at-close";
        case LedgerViolation::PendingNotMarked:
            return "pending-not-marked";
        case LedgerViolation::MarkedNotPending:
            return "marked-not-pending";
        case LedgerViolation::CompletedWithCancelRoutine:
            return "completed-with-cancel-routine";
    }
    return "?";
}

std::string ledgerText() {
    const LedgerFigures f = ledgerFigures();
    const LedgerMode mode = ledgerMode();
    std::ostringstream out;
    out << "mode "
        << (mode == LedgerMode::Off     ? "off"
            : mode == LedgerMode::Count ? "count"
                                        : "abort")
        << "\n";
    out << "dispatched " << f.dispatched << "\npended " << f.pended << "\ncancel-set "
        << f.cancelSet << "\ncancel-cleared " << f.cancelCleared << "\ncancelled " << f.cancelled
        << "\nfinished " << f.finished << "\ncloses " << f.closes << "\ndeferred " << f.deferred
        << "\n";
    for (std::size_t k = 0; k < kLedgerViolationKinds; ++k) {
        out << ledgerViolationName(static_cast<LedgerViolation>(k)) << " " << f.violations[k]
            << "\n";
    }
    out << "violations " << f.totalViolations() << "\n";
    return out.str();
}

void setForcedPending(unsigned percent, std::uint64_t seed) {
    ledger::Forced& f = ledger::forced();
    {
        std::lock_guard lock(f.m);
        f.random.seed(seed);
    }
    ledger::g_forcedPercent.store(std::min(percent, 100u));
}

}  // namespace vexa::kernel
