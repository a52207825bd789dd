// Port accesses, control calls and the owner's advance from several threads at
// once; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "board/board.h"

namespace vexa::board {
namespace {

using namespace vexa::hw;

TEST(BoardConcurrency, ThreadsShareOneBoard) {
    std::atomic<std::int64_t> clock{0};
    std::atomic<int> levelChanges{0};
    BoardOptions o;
    o.clock = [&] { return clock.fetch_add(1000) + 1000; };
    o.interruptLine = [&](bool) { levelChanges.fetch_add(1); };
    auto made = Board::create(demoBus(), std::move(o));
    ASSERT_TRUE(made.ok()) << made.error();
    Board& b = **made;
    b.out16(PORT_INT_STATUS, 0);  // every input word interrupts
    std::vector<std::thread> threads;
    std::atomic<bool> mismatch{false};
    constexpr int kSetters = 3;
    std::atomic<int> settersDone{0};
    for (int t = 0; t < kSetters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The address/data pair is one access only under the caller's own
                // lock (as in a driver); here each thread uses whole-port calls.
                const bool set = b.setInput(0x200, static_cast<std::uint64_t>(i & 0xF)).ok();
                b.out32(PORT_ADDRESS, addressPortValue(REG_OUTPUT_AREA + 8 + t, ACCESS_WORD));
                b.in32(PORT_INT_STATUS);
                if (!set || !b.output(0x000).ok()) {
                    mismatch = true;
                }
            }
            settersDone.fetch_add(1);
        });
    }
    // The owner's advance goes on until every setter is done, then sets 15 and runs
    // the board until a cycle has carried it: it differs from the first input (0), so
    // some cycle carried a change and raised the line, however the threads interleaved.
    threads.emplace_back([&] {
        auto advance = [&] {
            if (const std::int64_t next = b.nextEventTime(); next != Board::kNoEvent) {
                b.advanceTo(next);
            }
        };
        for (int i = 0; i < 2000 || settersDone.load() < kSetters; ++i) {
            advance();
            if (!b.setSlaveFault(0x205, SlaveFault::LowVoltage, (i & 1) != 0).ok()) {
                mismatch = true;
            }
        }
        const auto carry = b.setInput(0x200, 0xF);
        ASSERT_TRUE(carry.ok());
        while (b.completedCycles() < *carry) {
            advance();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_FALSE(b.dump().empty());
        }
    });
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(mismatch);
    EXPECT_GT(b.completedCycles(), 0u);
    EXPECT_GT(levelChanges.load(), 0);
}

// A board on the real clock with the owner's pump: a thread that sleeps until the
// next event time or a wake-up. The interrupt comes without any port access.
TEST(BoardConcurrency, PumpOnTheRealClockDeliversInterrupts) {
    using Clock = std::chrono::steady_clock;
    std::mutex m;  // guards the three flags below; a leaf lock, taken in callbacks
    std::condition_variable cv;
    bool line = false;
    bool woken = false;
    bool stop = false;
    BoardOptions o;
    o.clock = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    };
    o.interruptLine = [&](bool level) {
        std::lock_guard l(m);
        line = level;
        cv.notify_all();
    };
    o.wakeup = [&] {
        std::lock_guard l(m);
        woken = true;
        cv.notify_all();
    };
    auto made = Board::create(demoBus(), std::move(o));
    ASSERT_TRUE(made.ok()) << made.error();
    Board& b = **made;
    std::thread pump([&] {
        for (;;) {
            const std::int64_t next = b.nextEventTime();
            {
                std::unique_lock l(m);
                auto until = Clock::time_point(std::chrono::nanoseconds(std::min<std::int64_t>(
                    next, Clock::now().time_since_epoch().count() + 1'000'000'000)));
                cv.wait_until(l, until, [&] { return woken || stop; });
                if (stop) {
                    return;
                }
                woken = false;
            }
            b.advanceTo(Clock::now().time_since_epoch().count());
        }
    });
    b.out16(hw::PORT_INT_STATUS, static_cast<std::uint16_t>(~1u));  // input word 0 only
    ASSERT_TRUE(b.setInput(0x200, 0x3).ok());
    {
        std::unique_lock l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return line; }));
    }
    EXPECT_EQ(b.in32(hw::PORT_INT_STATUS), 1u);
    {
        std::lock_guard l(m);
        stop = true;
        cv.notify_all();
    }
    pump.join();
}

}  // namespace
}  // namespace vexa::board
