// Interrupt lines, interrupt service and deferred work, with their two delivery
// modes. All process-wide delivery state lives in Delivery below.
//
// Threaded delivery: a small pool of interrupt threads serves every line. A line
// that needs service (asserted level, or a new edge of a latched line) is put on
// the ready list once; a pool thread takes it, runs its routines under the line's
// interrupt lock, and puts it back while it still needs service. A level line that
// nobody claims is looked at again after a short back-off.
//
// Locks, in order: Delivery::control -> Delivery::linesMutex -> Line::interruptLock
// -> Delivery::serviceMutex -> Delivery::queueMutex (leaves; service routines take
// queueMutex when they queue work, and setAsserted takes serviceMutex).
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/deferred_work.h"
#include "platform/kernel/interrupt.h"
#include "platform/kernel/log.h"

namespace vexa::kernel {

class Line;

class Interrupt {
public:
    Line* line = nullptr;
    ServiceRoutine routine = nullptr;
    void* context = nullptr;
    InterruptMode mode = InterruptMode::LevelSensitive;
    bool shared = false;
};

class Line final : public InterruptLine {
public:
    explicit Line(std::uint32_t vector) : vector_(vector) {}

    std::uint32_t vector() const override { return vector_; }

    void setAsserted(bool asserted) override;

    bool isAsserted() const override { return asserted_.load(std::memory_order_acquire); }

    // Runs every connected service routine once under the interrupt lock; returns
    // whether any claimed the interrupt.
    bool serviceOnce() {
        std::lock_guard lock(interruptLock);
        bool claimed = false;
        for (Interrupt* i : connections) {
            claimed = i->routine(i, i->context) || claimed;
        }
        return claimed;
    }

    bool latched() {
        std::lock_guard lock(interruptLock);
        return !connections.empty() && connections.front()->mode == InterruptMode::Latched;
    }

    bool connected() {
        std::lock_guard lock(interruptLock);
        return !connections.empty();
    }

    const std::uint32_t vector_;
    std::atomic<bool> asserted_{false};
    std::atomic<std::uint32_t> edges_{0};  // rising edges not yet serviced

    // The interrupt lock: held while service routines run and by
    // synchronizeExecution. Guards `connections` (changes also hold
    // Delivery::control).
    std::mutex interruptLock;
    std::vector<Interrupt*> connections;

    // On the service pool's ready or retry list (guarded by serviceMutex).
    bool scheduled = false;
};

struct DpcAccess {
    static Dpc::Routine routine(Dpc* d) { return d->routine_; }
    static void* context(Dpc* d) { return d->context_; }
    static void*& argument1(Dpc* d) { return d->argument1_; }
    static void*& argument2(Dpc* d) { return d->argument2_; }
    static std::atomic<bool>& queued(Dpc* d) { return d->queued_; }
};

namespace {

struct Delivery {
    // Serialises mode switches, connection changes and thread start/stop.
    std::mutex control;
    DeliveryMode mode = DeliveryMode::Threaded;  // guarded by control

    std::mutex linesMutex;  // guards lines (entries are never removed)
    std::map<std::uint32_t, std::unique_ptr<Line>> lines;

    // The interrupt service pool. serviceMutex guards the members up to
    // servicePool; leaf lock but for queueMutex.
    std::mutex serviceMutex;
    std::condition_variable serviceCv;
    std::deque<Line*> ready;
    std::vector<std::pair<std::chrono::steady_clock::time_point, Line*>> retry;
    bool serviceRunning = false;  // the pool serves lines (threaded delivery)
    bool serviceStop = false;
    std::vector<std::thread> servicePool;  // changed only with control held

    std::mutex queueMutex;            // guards the members up to dpcThread; leaf lock
    std::condition_variable queueCv;  // work queued, work finished, thread start/stop
    std::deque<Dpc*> queue;
    // Routines running right now, with the thread running each.
    std::vector<std::pair<Dpc*, std::thread::id>> running;
    bool dpcStop = false;
    bool dpcRunning = false;      // the deferred-work thread is started and not yet done
    std::thread::id dpcThreadId;  // its identity while it runs
    std::thread dpcThread;        // changed only with control held
};

Delivery& delivery() {
    static Delivery* d = new Delivery;  // never destroyed: threads may run during exit
    return *d;
}

// Level-sensitive line that nobody claims: look again after this real back-off
// (a device may start claiming without the line changing).
constexpr auto kUnclaimedBackoff = std::chrono::milliseconds(1);
// Manual delivery: service rounds per level-sensitive line and call.
constexpr int kManualRounds = 64;
// Threaded delivery: rounds a line is served before the others get their turn.
constexpr int kRoundsPerTurn = 64;
// Threads of the interrupt service pool.
constexpr int kServiceThreads = 2;

// Nesting depth of ServeRaisedLinesHere scopes in this thread: while nonzero, lines
// this thread raises go to tRaised, and work queued from this thread waits for it,
// instead of waking the interrupt and deferred-work threads.
thread_local int tServesHere = 0;
// Lines this thread raised in its scope, marked scheduled (so no one else queues
// them) and served by it.
thread_local std::vector<Line*> tRaised;

// Puts `line` on the ready list, or this thread's own list inside a serving scope,
// unless it is already on one or waiting for its retry; a line waiting on the ready
// list moves to this thread's own. serviceMutex held.
void scheduleLocked(Delivery& d, Line* line, bool here = false) {
    if (here && line->scheduled) {
        auto it = std::find(d.ready.begin(), d.ready.end(), line);
        if (it != d.ready.end()) {
            d.ready.erase(it);
            tRaised.push_back(line);
        }
        return;
    }
    if (!line->scheduled && d.serviceRunning) {
        line->scheduled = true;
        if (here) {
            tRaised.push_back(line);
        } else {
            d.ready.push_back(line);
            d.serviceCv.notify_one();
        }
    }
}

// One turn of service for `line`. Returns when the line needs its retry after
// the back-off (an asserted level line nobody claimed).
enum class Turn { Done, Again, Retry };
Turn serveLine(Line* line) {
    if (!line->connected()) {
        return Turn::Done;  // connecting schedules it again
    }
    if (line->latched()) {
        if (line->edges_.exchange(0, std::memory_order_acq_rel) > 0) {
            line->serviceOnce();
        }
        return line->edges_.load(std::memory_order_acquire) > 0 ? Turn::Again : Turn::Done;
    }
    for (int round = 0; round < kRoundsPerTurn; ++round) {
        if (!line->isAsserted()) {
            return Turn::Done;
        }
        if (!line->serviceOnce()) {
            return line->isAsserted() ? Turn::Retry : Turn::Done;
        }
    }
    return line->isAsserted() ? Turn::Again : Turn::Done;
}

// Serves one turn of `line` with d.serviceMutex released for the service, then
// queues what the turn left: another turn, or a retry after the back-off
// (`wakeForRetry`: a service thread must learn of the new retry time). Called
// with `lock` (d.serviceMutex) held and `line` already taken off the queue.
void serveTurn(Delivery& d, std::unique_lock<std::mutex>& lock, Line* line, bool wakeForRetry) {
    lock.unlock();
    const Turn turn = serveLine(line);
    lock.lock();
    if (turn == Turn::Again) {
        scheduleLocked(d, line);
    } else if (turn == Turn::Retry && !line->scheduled) {
        line->scheduled = true;
        d.retry.emplace_back(std::chrono::steady_clock::now() + kUnclaimedBackoff, line);
        if (wakeForRetry) {
            d.serviceCv.notify_one();
        }
    }
}

void serviceThread() {
    Delivery& d = delivery();
    std::unique_lock lock(d.serviceMutex);
    while (!d.serviceStop) {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = d.retry.begin(); it != d.retry.end();) {
            if (it->first <= now) {
                d.ready.push_back(it->second);
                it = d.retry.erase(it);
            } else {
                ++it;
            }
        }
        if (d.ready.empty()) {
            if (d.retry.empty()) {
                d.serviceCv.wait(lock);
            } else {
                auto next = std::min_element(d.retry.begin(), d.retry.end())->first;
                d.serviceCv.wait_until(lock, next);
            }
            continue;
        }
        Line* line = d.ready.front();
        d.ready.pop_front();
        // Cleared before the service, so that a change during it schedules the
        // line again.
        line->scheduled = false;
        serveTurn(d, lock, line, /*wakeForRetry=*/false);  // this loop looks at the retries
    }
}

// control held.
void startServicePool(Delivery& d) {
    if (!d.servicePool.empty()) {
        return;
    }
    std::vector<Line*> lines;
    {
        std::lock_guard ll(d.linesMutex);
        for (auto& [vector, line] : d.lines) {
            lines.push_back(line.get());
        }
    }
    {
        std::lock_guard lock(d.serviceMutex);
        d.serviceStop = false;
        d.serviceRunning = true;
        // What came in while nobody served the lines.
        for (Line* line : lines) {
            line->scheduled = false;
            if (line->isAsserted() || line->edges_.load() > 0) {
                scheduleLocked(d, line);
            }
        }
    }
    for (int i = 0; i < kServiceThreads; ++i) {
        d.servicePool.emplace_back(serviceThread);
    }
}

// control held.
void stopServicePool(Delivery& d) {
    {
        std::lock_guard lock(d.serviceMutex);
        d.serviceStop = true;
        d.serviceRunning = false;
        d.ready.clear();
        d.retry.clear();
        d.serviceCv.notify_all();
    }
    for (std::thread& t : d.servicePool) {
        t.join();
    }
    d.servicePool.clear();
}

bool runOneDpc(Delivery& d, std::unique_lock<std::mutex>& lock) {
    if (d.queue.empty()) {
        return false;
    }
    Dpc* dpc = d.queue.front();
    d.queue.pop_front();
    DpcAccess::queued(dpc).store(false, std::memory_order_release);
    void* a1 = DpcAccess::argument1(dpc);
    void* a2 = DpcAccess::argument2(dpc);
    const std::pair<Dpc*, std::thread::id> entry{dpc, std::this_thread::get_id()};
    d.running.push_back(entry);
    lock.unlock();
    if (Dpc::Routine routine = DpcAccess::routine(dpc)) {
        routine(dpc, DpcAccess::context(dpc), a1, a2);
    }
    lock.lock();
    d.running.erase(std::find(d.running.begin(), d.running.end(), entry));
    d.queueCv.notify_all();
    return true;
}

void dpcThread() {
    Delivery& d = delivery();
    std::unique_lock lock(d.queueMutex);
    d.dpcThreadId = std::this_thread::get_id();
    while (!d.dpcStop) {
        if (!runOneDpc(d, lock)) {
            d.queueCv.wait(lock, [&d] { return d.dpcStop || !d.queue.empty(); });
        }
    }
    d.dpcRunning = false;
    d.dpcThreadId = {};
    d.queueCv.notify_all();
}

// control held.
void startDpcThread(Delivery& d) {
    if (d.dpcThread.joinable()) {
        return;
    }
    {
        std::lock_guard lock(d.queueMutex);
        d.dpcStop = false;
        d.dpcRunning = true;
    }
    d.dpcThread = std::thread(dpcThread);
}

// control held.
void stopAllThreads(Delivery& d) {
    stopServicePool(d);
    if (d.dpcThread.joinable()) {
        {
            std::lock_guard lock(d.queueMutex);
            d.dpcStop = true;
            d.queueCv.notify_all();
        }
        d.dpcThread.join();
    }
}

// control held.
void startAllThreads(Delivery& d) {
    startDpcThread(d);
    startServicePool(d);
}

Line& lineFor(std::uint32_t vector) {
    Delivery& d = delivery();
    std::lock_guard lock(d.linesMutex);
    auto& slot = d.lines[vector];
    if (!slot) {
        slot = std::make_unique<Line>(vector);
    }
    return *slot;
}

}  // namespace

void Line::setAsserted(bool asserted) {
    if (asserted_.exchange(asserted, std::memory_order_acq_rel) == asserted) {
        return;
    }
    if (!asserted) {
        return;
    }
    edges_.fetch_add(1, std::memory_order_acq_rel);
    Delivery& d = delivery();
    std::lock_guard lock(d.serviceMutex);
    scheduleLocked(d, this, tServesHere > 0);
}

InterruptLine& interruptLine(std::uint32_t vector) {
    return lineFor(vector);
}

Result<Interrupt*, Status> connectInterrupt(ServiceRoutine routine, void* context,
                                            std::uint32_t vector, std::uint32_t /*level*/,
                                            std::uint64_t /*affinity*/, InterruptMode mode,
                                            bool shared) {
    if (routine == nullptr) {
        return Err{Status::InvalidParameter};
    }
    Delivery& d = delivery();
    Line& line = lineFor(vector);
    std::lock_guard control(d.control);
    auto interrupt = std::make_unique<Interrupt>();
    interrupt->line = &line;
    interrupt->routine = routine;
    interrupt->context = context;
    interrupt->mode = mode;
    interrupt->shared = shared;
    {
        std::lock_guard lock(line.interruptLock);
        const bool conflict =
            !line.connections.empty() &&
            (!shared || !std::all_of(line.connections.begin(), line.connections.end(),
                                     [](Interrupt* i) { return i->shared; }));
        if (conflict) {
            return Err{Status::InvalidParameter};
        }
        if (line.connections.empty()) {
            // Edges from before the first connection are nobody's.
            line.edges_.store(0, std::memory_order_release);
        }
        line.connections.push_back(interrupt.get());
    }
    if (d.mode == DeliveryMode::Threaded) {
        startDpcThread(d);
        startServicePool(d);
        std::lock_guard lock(d.serviceMutex);
        if (line.isAsserted()) {
            scheduleLocked(d, &line);  // asserted before anyone listened
        }
    }
    return interrupt.release();
}

void disconnectInterrupt(Interrupt* interrupt) {
    if (interrupt == nullptr) {
        return;
    }
    Delivery& d = delivery();
    Line& line = *interrupt->line;
    std::lock_guard control(d.control);
    {
        // The service runs routines under this lock: once the connection is out,
        // its routine does not run again.
        std::lock_guard lock(line.interruptLock);
        auto it = std::find(line.connections.begin(), line.connections.end(), interrupt);
        if (it != line.connections.end()) {
            line.connections.erase(it);
        }
    }
    delete interrupt;
}

bool synchronizeExecution(Interrupt* interrupt, SynchronizeRoutine routine, void* context) {
    if (interrupt == nullptr) {
        return routine(context);
    }
    std::lock_guard lock(interrupt->line->interruptLock);
    return routine(context);
}

std::size_t deliverInterrupts() {
    Delivery& d = delivery();
    {
        std::lock_guard control(d.control);
        if (d.mode != DeliveryMode::Manual) {
            return 0;
        }
    }
    std::vector<Line*> lines;
    {
        std::lock_guard lock(d.linesMutex);
        for (auto& [vector, line] : d.lines) {
            lines.push_back(line.get());
        }
    }
    std::size_t claimed = 0;
    for (Line* line : lines) {
        if (line->latched()) {
            if (line->edges_.exchange(0, std::memory_order_acq_rel) > 0 && line->serviceOnce()) {
                ++claimed;
            }
            continue;
        }
        for (int round = 0; round < kManualRounds && line->isAsserted(); ++round) {
            if (!line->serviceOnce()) {
                break;
            }
            ++claimed;
        }
    }
    return claimed;
}

void setDeliveryMode(DeliveryMode mode) {
    Delivery& d = delivery();
    std::lock_guard control(d.control);
    if (d.mode == mode) {
        if (mode == DeliveryMode::Threaded) {
            startAllThreads(d);
        }
        return;
    }
    stopAllThreads(d);
    d.mode = mode;
    if (mode == DeliveryMode::Threaded) {
        startAllThreads(d);
    }
}

DeliveryMode deliveryMode() {
    Delivery& d = delivery();
    std::lock_guard control(d.control);
    return d.mode;
}

void stopKernelThreads() {
    Delivery& d = delivery();
    std::lock_guard control(d.control);
    stopAllThreads(d);
    d.mode = DeliveryMode::Manual;
}

void Dpc::initialize(Routine routine, void* context) {
    routine_ = routine;
    context_ = context;
    Delivery& d = delivery();
    std::lock_guard control(d.control);
    if (d.mode == DeliveryMode::Threaded) {
        startDpcThread(d);
    }
}

bool Dpc::queue(void* argument1, void* argument2) {
    Delivery& d = delivery();
    std::lock_guard lock(d.queueMutex);
    if (queued_.load(std::memory_order_acquire)) {
        return false;
    }
    argument1_ = argument1;
    argument2_ = argument2;
    queued_.store(true, std::memory_order_release);
    d.queue.push_back(this);
    if (tServesHere == 0) {
        d.queueCv.notify_all();
    }
    return true;
}

bool Dpc::remove() {
    Delivery& d = delivery();
    std::lock_guard lock(d.queueMutex);
    if (!queued_.load(std::memory_order_acquire)) {
        return false;
    }
    d.queue.erase(std::find(d.queue.begin(), d.queue.end(), this));
    queued_.store(false, std::memory_order_release);
    return true;
}

Dpc::~Dpc() {
    Delivery& d = delivery();
    std::unique_lock lock(d.queueMutex);
    if (queued_.load(std::memory_order_acquire)) {
        d.queue.erase(std::find(d.queue.begin(), d.queue.end(), this));
        queued_.store(false, std::memory_order_release);
    }
    // Wait for runs on other threads; a routine destroying its own Dpc cannot
    // wait for itself.
    const std::thread::id self = std::this_thread::get_id();
    d.queueCv.wait(lock, [this, self, &d] {
        return std::none_of(d.running.begin(), d.running.end(), [this, self](const auto& r) {
            return r.first == this && r.second != self;
        });
    });
}

ServeRaisedLinesHere::ServeRaisedLinesHere() {
    ++tServesHere;
}

ServeRaisedLinesHere::~ServeRaisedLinesHere() {
    serve();
    --tServesHere;
}

void ServeRaisedLinesHere::serve() {
    Delivery& d = delivery();
    std::vector<Line*> raised;
    raised.swap(tRaised);
    {
        std::unique_lock lock(d.serviceMutex);
        // One turn for each line; a line that needs more goes to the interrupt
        // threads, so this thread never spins on a line nobody claims.
        for (Line* line : raised) {
            line->scheduled = false;
            if (!d.serviceRunning) {
                continue;  // delivery stopped meanwhile: a restart looks at every line
            }
            serveTurn(d, lock, line, /*wakeForRetry=*/true);
        }
    }
    std::unique_lock lock(d.queueMutex);
    if (!d.dpcRunning) {
        return;  // manual delivery: runDeferredWork() runs it
    }
    while (runOneDpc(d, lock)) {
    }
}

std::size_t runDeferredWork() {
    Delivery& d = delivery();
    bool manual;
    {
        std::lock_guard control(d.control);
        manual = d.mode == DeliveryMode::Manual;
    }
    std::unique_lock lock(d.queueMutex);
    if (!manual) {
        if (std::this_thread::get_id() != d.dpcThreadId) {
            d.queueCv.wait(
                lock, [&d] { return (d.queue.empty() && d.running.empty()) || !d.dpcRunning; });
        }
        return 0;
    }
    std::size_t ran = 0;
    while (runOneDpc(d, lock)) {
        ++ran;
    }
    return ran;
}

}  // namespace vexa::kernel
