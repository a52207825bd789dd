// Port accesses, control calls and the owner's advance from several threads at
// once; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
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
    for (int t = 0; t < 3; ++t) {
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
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            b.advanceTo(b.nextEventTime());
            if (!b.setSlaveFault(0x205, SlaveFault::LowVoltage, (i & 1) != 0).ok()) {
                mismatch = true;
            }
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

}  // namespace
}  // namespace vexa::board
