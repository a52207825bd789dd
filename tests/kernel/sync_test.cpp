/*
 * Checks two synchronisation primitives. A RemoveLock's releaseAndWait drops the caller's own
 * hold, refuses new holds, and returns only once the other holds are released. A synchronization
 * Event releases one waiter per set and leaves itself unset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/event.h"
#include "platform/kernel/remove_lock.h"

namespace vexa::kernel {
namespace {

TEST(RemoveLockTest, ReleaseAndWaitWaitsForEveryHoldAndRefusesNewOnes) {
    RemoveLock lock;
    ASSERT_EQ(lock.acquire(), Status::Success);  // the remove path's own hold
    ASSERT_EQ(lock.acquire(), Status::Success);  // an open handle
    ASSERT_EQ(lock.acquire(), Status::Success);  // another one

    std::atomic<bool> returned{false};
    std::thread remover([&] {
        lock.releaseAndWait();
        returned = true;
    });
    // New holds are refused as soon as the removal has begun.
    while (lock.acquire() == Status::Success) {
        lock.release();
        std::this_thread::yield();
    }
    EXPECT_EQ(lock.acquire(), Status::DeletePending);
    EXPECT_FALSE(returned);
    lock.release();
    // releaseAndWait already dropped the remove path's hold, so one hold is still outstanding.
    EXPECT_FALSE(returned);
    lock.release();
    remover.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(lock.holds(), 0u);
}

TEST(EventTest, SynchronizationEventReleasesOneWaiterPerSet) {
    Event event(EventKind::Synchronization);
    std::atomic<int> woken{0};
    std::thread a([&] {
        event.wait();
        ++woken;
    });
    std::thread b([&] {
        event.wait();
        ++woken;
    });
    event.set();
    // Wait for the first waiter before setting again, so each set has its own waiter to release.
    while (woken.load() < 1) {
        std::this_thread::yield();
    }
    event.set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    // Each set was consumed by the waiter it woke, so the event ends unset.
    EXPECT_FALSE(event.isSet());
}

}  // namespace
}  // namespace vexa::kernel
