// Interrupt lines, interrupt service and deferred work, with their two delivery
// modes. All process-wide delivery state lives in Delivery below.
//
// Locks, in order: Delivery::control -> Delivery::linesMutex -> Line::interruptLock
// -> Delivery::queueMutex (a leaf; service routines take it when they queue work).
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

    void setAsserted(bool asserted) override {
        if (asserted_.exchange(asserted, std::memory_order_acq_rel) == asserted) {
            return;
        }
        if (asserted) {
            edges_.fetch_add(1, std::memory_order_acq_rel);
        }
        generation_.fetch_add(1, std::memory_order_acq_rel);
        generation_.notify_all();
    }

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

    void wake() {
        generation_.fetch_add(1, std::memory_order_acq_rel);
        generation_.notify_all();
    }

    const std::uint32_t vector_;
    std::atomic<bool> asserted_{false};
    std::atomic<std::uint32_t> edges_{0};       // rising edges not yet serviced
    std::atomic<std::uint32_t> generation_{0};  // bumped on every change; threads wait on it

    // The interrupt lock: held while service routines run and by
    // synchronizeExecution. Guards `connections` (changes also hold
    // Delivery::control).
    std::mutex interruptLock;
    std::vector<Interrupt*> connections;

    // Threaded delivery; changed only with Delivery::control held.
    std::thread thread;
    std::atomic<bool> stop{false};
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

// Level-sensitive line that nobody claims: poll again after this real back-off
// (a device may start claiming without the line changing).
constexpr auto kUnclaimedBackoff = std::chrono::milliseconds(1);
// Manual delivery: service rounds per level-sensitive line and call.
constexpr int kManualRounds = 64;

void interruptThread(Line* line) {
    int busyRounds = 0;
    while (!line->stop.load(std::memory_order_acquire)) {
        const std::uint32_t generation = line->generation_.load(std::memory_order_acquire);
        if (line->latched()) {
            if (line->edges_.exchange(0, std::memory_order_acq_rel) > 0) {
                line->serviceOnce();
                continue;
            }
        } else if (line->isAsserted()) {
            if (line->serviceOnce()) {
                if (++busyRounds % 64 == 0) {
                    std::this_thread::yield();
                }
                continue;
            }
            busyRounds = 0;
            std::this_thread::sleep_for(kUnclaimedBackoff);
            continue;
        }
        busyRounds = 0;
        line->generation_.wait(generation, std::memory_order_acquire);
    }
}

void startLineThread(Line* line) {
    if (!line->thread.joinable()) {
        line->stop.store(false, std::memory_order_release);
        line->thread = std::thread(interruptThread, line);
    }
}

void stopLineThread(Line* line) {
    if (line->thread.joinable()) {
        line->stop.store(true, std::memory_order_release);
        line->wake();
        line->thread.join();
    }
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
    std::vector<Line*> lines;
    {
        std::lock_guard lock(d.linesMutex);
        for (auto& [vector, line] : d.lines) {
            lines.push_back(line.get());
        }
    }
    for (Line* line : lines) {
        stopLineThread(line);
    }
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
    std::lock_guard lock(d.linesMutex);
    for (auto& [vector, line] : d.lines) {
        bool connected;
        {
            std::lock_guard il(line->interruptLock);
            connected = !line->connections.empty();
        }
        if (connected) {
            startLineThread(line.get());
        }
    }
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
        startLineThread(&line);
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
    bool empty;
    {
        std::lock_guard lock(line.interruptLock);
        auto it = std::find(line.connections.begin(), line.connections.end(), interrupt);
        if (it != line.connections.end()) {
            line.connections.erase(it);
        }
        empty = line.connections.empty();
    }
    if (empty) {
        stopLineThread(&line);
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
    d.queueCv.notify_all();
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
