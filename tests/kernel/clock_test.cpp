/*
 * Tests the kernel clock layer: a VirtualClock installed with setCurrentClock drives
 * nowNanoseconds, stalls, sleeps, the performance counter and Event timed waits, so timeouts
 * finish without real waiting. With no clock installed, RealClock is the default. Each fixture
 * test installs the virtual clock in SetUp and removes it in TearDown, so later tests see the
 * default clock again.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/event.h"

namespace vexa::kernel {
namespace {

class VirtualClockTest : public ::testing::Test {
protected:
    void SetUp() override { setCurrentClock(&clock); }
    void TearDown() override { setCurrentClock(nullptr); }
    // Starts at 1'000'000 ns, so a 7 us stall reads 1'007'000.
    VirtualClock clock{1'000'000};
};

TEST_F(VirtualClockTest, StallSleepAndAdvanceMoveTimeByExactlyTheAskedAmount) {
    stallMicroseconds(7);
    EXPECT_EQ(nowNanoseconds(), 1'007'000);
    sleepMilliseconds(120'000);
    EXPECT_EQ(nowNanoseconds(), 1'007'000 + 120'000'000'000);
    clock.advance(5);
    clock.advance(-100);  // ignored
    // 1'007'000 + 120'000'000'000 + 5 = 120'001'007'005; the negative advance changed nothing.
    EXPECT_EQ(nowNanoseconds(), 120'001'007'005);
    clock.advanceTo(10);  // never backwards
    EXPECT_EQ(nowNanoseconds(), 120'001'007'005);
    clock.advanceTo(120'001'008'000);
    EXPECT_EQ(nowNanoseconds(), 120'001'008'000);
}

TEST_F(VirtualClockTest, BusyWaitOnTheCounterTerminatesAfterTheWantedTime) {
    std::int64_t frequency = 0;
    const std::int64_t start = queryPerformanceCounter(&frequency);
    ASSERT_EQ(frequency, 10'000'000);
    // At 10'000'000 ticks per second, 10'000'000 / 200 = 50'000 ticks, which is 5 ms.
    const std::int64_t ticksFor5ms = frequency / 200;
    int polls = 0;
    while (queryPerformanceCounter() - start < ticksFor5ms) {
        ++polls;
    }
    // Each query advances 1 us: 5 ms of polling takes about 5000 queries.
    EXPECT_GE(polls, 4990);
    EXPECT_LE(polls, 5010);
    EXPECT_GE(nowNanoseconds() - 1'000'000, 5'000'000);
    // Allows up to two counter ticks of overshoot past 5 ms, since polling stops only after the
    // threshold is crossed.
    EXPECT_LE(nowNanoseconds() - 1'000'000, 5'000'000 + 2 * VirtualClock::kCounterTickNs);
}

TEST_F(VirtualClockTest, UnsatisfiedTimedWaitTimesOutAfterAdvancingToItsDeadline) {
    Event event;
    const std::int64_t before = nowNanoseconds();
    // An unsatisfied wait jumps virtual time straight to its deadline; the timeout is in
    // nanoseconds.
    EXPECT_EQ(event.wait(120'000'000'000), Status::Timeout);
    EXPECT_EQ(nowNanoseconds() - before, 120'000'000'000);
    EXPECT_EQ(event.wait(0), Status::Timeout);  // a poll does not move time
    EXPECT_EQ(nowNanoseconds() - before, 120'000'000'000);
}

TEST_F(VirtualClockTest, SignalledEventSatisfiesTimedWaitWithoutMovingTime) {
    Event notification(EventKind::Notification, true);
    Event synchronization(EventKind::Synchronization, true);
    const std::int64_t before = nowNanoseconds();
    EXPECT_EQ(notification.wait(1000), Status::Success);
    EXPECT_EQ(notification.wait(1000), Status::Success);  // stays signalled
    EXPECT_EQ(synchronization.wait(1000), Status::Success);
    EXPECT_EQ(nowNanoseconds(), before);
    // A synchronization event is cleared by the wait that it satisfies; a notification event stays
    // set.
    EXPECT_EQ(synchronization.wait(1000), Status::Timeout);  // reset by the first wait
    EXPECT_FALSE(synchronization.isSet());
    EXPECT_TRUE(notification.reset());
    EXPECT_EQ(notification.wait(0), Status::Timeout);
}

TEST_F(VirtualClockTest, TimedWaitWithGraceIsSatisfiedByAnotherThread) {
    clock.setIdleGrace(std::chrono::seconds(60));
    Event event;
    std::thread setter([&] { event.set(); });
    // With an idle grace set, the test expects the setter thread to satisfy the wait instead of
    // the clock jumping to the timeout.
    EXPECT_EQ(event.wait(1'000'000), Status::Success);
    setter.join();
}

TEST(RealClockTest, IsTheDefaultAndTimesOutAnUnsatisfiedWait) {
    setCurrentClock(nullptr);
    EXPECT_NE(dynamic_cast<RealClock*>(&currentClock()), nullptr);
    const std::int64_t before = nowNanoseconds();
    Event event;
    EXPECT_EQ(event.wait(1'000'000), Status::Timeout);
    // Real time: the 1 ms timeout must actually elapse.
    EXPECT_GE(nowNanoseconds() - before, 1'000'000);
}

}  // namespace
}  // namespace vexa::kernel
