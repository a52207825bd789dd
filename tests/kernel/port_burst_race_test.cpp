// A port burst against an unmap of its range on another thread: the unmap returns
// only once the burst has ended, so no access of the burst reaches a backend whose
// range is already gone, and none after it does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/port_io.h"

namespace vexa::kernel {
namespace {

// Counts the accesses that arrive after the unmap has returned.
class WatchedBackend : public PortBackend {
public:
    explicit WatchedBackend(const std::atomic<bool>& unmapped) : unmapped_(unmapped) {}
    std::uint16_t in16(std::uint32_t) override {
        if (unmapped_.load()) {
            late.fetch_add(1);
        }
        return 0x1234;
    }
    std::uint32_t in32(std::uint32_t) override { return in16(0); }
    void out16(std::uint32_t, std::uint16_t) override { (void)in16(0); }
    void out32(std::uint32_t, std::uint32_t) override { (void)in16(0); }
    std::atomic<int> late{0};

private:
    const std::atomic<bool>& unmapped_;
};

TEST(PortBurstRaceTest, UnmapWaitsForARunningBurst) {
    constexpr int kRounds = 200;
    constexpr int kAccesses = 200;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> unmapped{false};
        std::atomic<bool> inBurst{false};
        WatchedBackend backend(unmapped);
        ASSERT_EQ(mapPortRange(0xA000, 0x10, &backend), Status::Success);
        int answered = 0;
        std::thread burstThread([&] {
            const PortBurst burst;
            inBurst.store(true);
            for (int i = 0; i < kAccesses; ++i) {
                answered += readPort16(0xA000 + 2 * (i % 8)) == 0x1234 ? 1 : 0;
            }
        });
        while (!inBurst.load()) {
            std::this_thread::yield();
        }
        ASSERT_EQ(unmapPortRange(0xA000), Status::Success);
        unmapped.store(true);
        burstThread.join();
        // The whole burst ran on the mapped range, before the unmap returned.
        EXPECT_EQ(answered, kAccesses) << "round " << round;
        EXPECT_EQ(backend.late.load(), 0) << "round " << round;
        EXPECT_EQ(readPort16(0xA000), 0xFFFF);
    }
}

}  // namespace
}  // namespace vexa::kernel
