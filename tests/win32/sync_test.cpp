/*
 * Tests the event, thread and wait services. These cover events of both reset kinds, threads as
 * waitable objects that become signalled when they end and then hold an exit code, and waits on
 * one object or on lists in any and all modes. Threads are started through start, which returns a
 * shared handle or null. Waits use three time-outs (none, generous and brief), and only the brief
 * one is expected to expire. Named events are shared while any holder lives.
 */
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "platform/win32/sync.h"

namespace vexa::win32 {
namespace {
using std::chrono::milliseconds;

// A zero time-out reads the state without blocking, yet a successful wait on an auto-reset event
// still consumes it, as the second row of the table shows.
constexpr Timeout kNow = milliseconds(0);
// Long enough never to expire on a loaded machine; reaching it fails the test.
constexpr Timeout kGenerous = milliseconds(60'000);
// For checks that something does NOT happen: expiry is the expected outcome.
constexpr Timeout kBriefly = milliseconds(50);

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
// records the error and returns null.
std::shared_ptr<Thread> start(std::function<uint32_t()> body) {
    auto t = Thread::create(std::move(body));
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : nullptr;
}

// Manual events keep their state across waits. An auto-reset event created signalled is consumed
// by the first wait, so the second times out. After set, one wait succeeds for every kind, and
// reset clears it.
TEST(Event, StateByResetKind) {
    struct Case {
        bool manual;
        bool initial;
        WaitStatus first;
        WaitStatus second;
    };
    const Case cases[] = {
        {true, true, WaitStatus::kSignaled, WaitStatus::kSignaled},
        {true, false, WaitStatus::kTimeout, WaitStatus::kTimeout},
        {false, true, WaitStatus::kSignaled, WaitStatus::kTimeout},
        {false, false, WaitStatus::kTimeout, WaitStatus::kTimeout},
    };
    for (const Case& c : cases) {
        auto e = Event::create(c.manual, c.initial);
        EXPECT_EQ(waitForSingle(*e, kNow).status, c.first) << c.manual << c.initial;
        EXPECT_EQ(waitForSingle(*e, kNow).status, c.second) << c.manual << c.initial;
        e->set();
        EXPECT_EQ(waitForSingle(*e, kNow).status, WaitStatus::kSignaled);
        e->reset();
        EXPECT_EQ(waitForSingle(*e, kNow).status, WaitStatus::kTimeout);
    }
}

// Two threads block on one auto-reset event, and a single set frees only one of them. The any-wait
// on the threads shows which one ended. The other must still be running 50 ms later. The second
// set frees it, and since each set was consumed, the event is left unsignalled.
TEST(Event, AutoResetReleasesOneWaiterPerSet) {
    auto e = Event::create(false, false);
    auto a = start([&] { return waitForSingle(*e).status == WaitStatus::kSignaled ? 1u : 99u; });
    auto b = start([&] { return waitForSingle(*e).status == WaitStatus::kSignaled ? 2u : 99u; });
    e->set();
    Waitable* both[] = {a.get(), b.get()};
    WaitResult first = waitForMultiple(both, false, kGenerous);
    ASSERT_EQ(first.status, WaitStatus::kSignaled);
    // The index is the position in the list, so 0 means a finished first and b is the one still
    // waiting.
    Thread& other = first.index == 0 ? *b : *a;
    EXPECT_EQ(waitForSingle(other, kBriefly).status, WaitStatus::kTimeout);
    EXPECT_EQ(other.exitCode(), Thread::kStillActive);
    e->set();
    ASSERT_EQ(waitForMultiple(both, true, kGenerous).status, WaitStatus::kSignaled);
    EXPECT_EQ(a->exitCode(), 1u);
    EXPECT_EQ(b->exitCode(), 2u);
    EXPECT_EQ(waitForSingle(*e, kNow).status, WaitStatus::kTimeout);
}

// i is captured by value so that each thread keeps its own number. That number returned as the
// exit code shows that every one of the eight threads was released.
TEST(Event, ManualResetReleasesEveryWaiter) {
    auto e = Event::create(true, false);
    std::vector<std::shared_ptr<Thread>> threads;
    std::vector<Waitable*> objects;
    for (uint32_t i = 0; i < 8; ++i) {
        threads.push_back(
            start([&e, i] { return waitForSingle(*e).status == WaitStatus::kSignaled ? i : 99u; }));
        objects.push_back(threads.back().get());
    }
    e->set();
    ASSERT_EQ(waitForMultiple(objects, true, kGenerous).status, WaitStatus::kSignaled);
    for (uint32_t i = 0; i < threads.size(); ++i)
        EXPECT_EQ(threads[i]->exitCode(), i);
}

// Creating with a name that is in use returns the same object, and the new reset kind and initial
// state are ignored. Once both holders drop it, the name is free, and a new create uses its own
// arguments.
TEST(Event, NamesAreSharedWhileTheEventLives) {
    auto first = Event::create(true, false, "VEXAEVENT1A");
    auto again = Event::create(false, true, "VEXAEVENT1A");
    EXPECT_EQ(first, again);
    EXPECT_TRUE(again->manualReset());
    EXPECT_NE(Event::create(true, false, "VEXAEVENT1B"), first);
    first.reset();
    again.reset();
    auto fresh = Event::create(false, true, "VEXAEVENT1A");
    EXPECT_FALSE(fresh->manualReset());
    EXPECT_EQ(waitForSingle(*fresh, kNow).status, WaitStatus::kSignaled);
}

// The id read inside the thread must equal the id() seen from outside. seenId is atomic because it
// is written on the other thread.
TEST(ThreadTest, IdentityExitCodeAndTimedWait) {
    auto go = Event::create(true, false);
    std::atomic<uint32_t> seenId{0};
    auto t = start([&] {
        seenId = currentThreadId();
        waitForSingle(*go);
        return 7u;
    });
    EXPECT_NE(t->id(), 0u);
    EXPECT_NE(t->id(), currentThreadId());
    EXPECT_EQ(waitForSingle(*t, kNow).status, WaitStatus::kTimeout);
    EXPECT_EQ(t->exitCode(), Thread::kStillActive);
    go->set();
    ASSERT_EQ(waitForSingle(*t, kGenerous).status, WaitStatus::kSignaled);
    EXPECT_EQ(t->exitCode(), 7u);
    EXPECT_EQ(seenId.load(), t->id());
    // An ended thread stays signalled.
    EXPECT_EQ(waitForSingle(*t, kNow).status, WaitStatus::kSignaled);
}

// go and done are shared pointers copied into the lambda, so the events stay alive for the thread
// after its handle is dropped.
TEST(ThreadTest, RunsOnWhenItsHandleIsDropped) {
    auto done = Event::create(true, false);
    auto go = Event::create(true, false);
    start([go, done] {
        waitForSingle(*go);
        done->set();
        return 0u;
    });  // handle dropped at once
    go->set();
    EXPECT_EQ(waitForSingle(*done, kGenerous).status, WaitStatus::kSignaled);
}

// With a, b and c as entries 0 to 2, b is the lowest signalled. The wait consumes b, and then c
// answers twice because a manual-reset event is not consumed.
TEST(WaitMultiple, AnyGivesLowestSignalledIndex) {
    auto a = Event::create(false, false);
    auto b = Event::create(false, true);
    auto c = Event::create(true, true);
    Waitable* objects[] = {a.get(), b.get(), c.get()};
    WaitResult r = waitForMultiple(objects, false, kNow);
    EXPECT_EQ(r.status, WaitStatus::kSignaled);
    EXPECT_EQ(r.index, 1u);
    r = waitForMultiple(objects, false, kNow);  // b was consumed
    EXPECT_EQ(r.index, 2u);
    r = waitForMultiple(objects, false, kNow);  // c is manual-reset
    EXPECT_EQ(r.index, 2u);
}

// A wait for all that times out must leave the signalled auto-reset a unconsumed. Once b is set
// from another thread, the wait succeeds and consumes both.
TEST(WaitMultiple, AllConsumesOnlyWhenEverythingIsSignalled) {
    auto a = Event::create(false, true);
    auto b = Event::create(false, false);
    Waitable* objects[] = {a.get(), b.get()};
    EXPECT_EQ(waitForMultiple(objects, true, kBriefly).status, WaitStatus::kTimeout);
    EXPECT_EQ(waitForSingle(*a, kNow).status, WaitStatus::kSignaled) << "a was consumed early";
    a->set();
    auto setter = start([&] {
        b->set();
        return 0u;
    });
    EXPECT_EQ(waitForMultiple(objects, true, kGenerous).status, WaitStatus::kSignaled);
    EXPECT_EQ(waitForSingle(*a, kNow).status, WaitStatus::kTimeout);
    EXPECT_EQ(waitForSingle(*b, kNow).status, WaitStatus::kTimeout);
    waitForSingle(*setter);
}

// An empty list, the same object twice in a wait for all, 65 entries and a null entry all fail. A
// duplicate in a wait for any is accepted.
TEST(WaitMultiple, RejectsBadLists) {
    auto e = Event::create(true, true);
    EXPECT_EQ(waitForMultiple({}, false, kNow).status, WaitStatus::kFailed);
    Waitable* twice[] = {e.get(), e.get()};
    EXPECT_EQ(waitForMultiple(twice, true, kNow).status, WaitStatus::kFailed);
    EXPECT_EQ(waitForMultiple(twice, false, kNow).status, WaitStatus::kSignaled);
    // A time-out beyond any clock counts as none.
    EXPECT_EQ(waitForSingle(*e, milliseconds::max()).status, WaitStatus::kSignaled);
    std::vector<Waitable*> tooMany(65, e.get());
    EXPECT_EQ(waitForMultiple(tooMany, false, kNow).status, WaitStatus::kFailed);
    Waitable* withNull[] = {e.get(), nullptr};
    EXPECT_EQ(waitForMultiple(withNull, false, kNow).status, WaitStatus::kFailed);
}

// Each of 2000 rounds sets ping and waits for pong or the partner's end. A lost wake-up would make
// the partner time out after 60 s and return 1. The partner would then answer at index 1, which
// the round check reports.
TEST(WaitMultiple, PingPongLosesNoWakeUp) {
    auto ping = Event::create(false, false);
    auto pong = Event::create(false, false);
    constexpr uint32_t kRounds = 2000;
    auto partner = start([&] {
        for (uint32_t i = 0; i < kRounds; ++i) {
            if (waitForSingle(*ping, kGenerous).status != WaitStatus::kSignaled)
                return 1u;
            pong->set();
        }
        return 0u;
    });
    for (uint32_t i = 0; i < kRounds; ++i) {
        ping->set();
        Waitable* objects[] = {pong.get(), partner.get()};
        WaitResult r = waitForMultiple(objects, false, kGenerous);
        ASSERT_EQ(r.status, WaitStatus::kSignaled);
        ASSERT_EQ(r.index, 0u) << "partner ended in round " << i;
    }
    ASSERT_EQ(waitForSingle(*partner, kGenerous).status, WaitStatus::kSignaled);
    EXPECT_EQ(partner->exitCode(), 0u);
}

}  // namespace
}  // namespace vexa::win32
