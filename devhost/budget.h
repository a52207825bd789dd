// Memory the host keeps for its clients, counted host-wide: whatever number of
// clients there are, together they cannot make the host hold more than these
// bounds. The server charges what it keeps and releases it when it is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>

#include "devhost/mutex.h"

namespace vexa::host {

// A plain bound: what is charged never exceeds the limit. Any thread.
class MemoryBudget {
public:
    explicit MemoryBudget(size_t limit) : limit_(limit) {}
    // Charges `bytes` when they fit; false (nothing charged) when they do not.
    bool take(size_t bytes);
    void give(size_t bytes);
    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

// One charged partial frame (PartialFrameBudget's table).
struct PartialFrameHolder {
    size_t bytes = 0;
    std::function<void()> evict;
    bool evicted = false;
};

// Partial frames: a frame spread over several messages whose rest has not come
// is kept by its connection until it has. A stalled client must not keep the
// others' frames out, so a new partial frame always gets its place: those held
// longest are evicted (their holders' `evict` runs: the connection is shut
// down, and it releases its charge as it goes) until the ones not evicted fit.
// What is held at once is at most the limit plus the frames on their way out.
class PartialFrameBudget {
public:
    explicit PartialFrameBudget(size_t limit) : limit_(limit) {}

    // One partial frame's charge; released by release() or on destruction.
    // Used by the one thread that reads its connection at a time.
    class Charge {
    public:
        Charge() = default;
        ~Charge() { release(); }
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        void release();

    private:
        friend class PartialFrameBudget;
        PartialFrameBudget* budget_ = nullptr;
        std::list<PartialFrameHolder>::iterator it_;
    };

    // Charges `bytes` to `charge` (releasing what it held). `evict` runs under the
    // budget's lock, on whichever thread needs the room, and must only ask the
    // holder to go (shut its socket down). Returns the number of holders evicted.
    int take(Charge& charge, size_t bytes, std::function<void()> evict);
    size_t used();
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    // Guards the holders and the sums. Leaf lock (an `evict` takes none).
    Mutex mu_;
    std::list<PartialFrameHolder> holders_ GUARDED_BY(mu_);  // oldest first
    size_t used_ GUARDED_BY(mu_) = 0;                        // every charge held
    size_t kept_ GUARDED_BY(mu_) = 0;                        // the charges not evicted
};

}  // namespace vexa::host
