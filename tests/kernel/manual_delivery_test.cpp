// Manual delivery (tests under the virtual clock): interrupts and deferred work
// run only when the test asks, in the test's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/deferred_work.h"
#include "platform/kernel/interrupt.h"

namespace vexa::kernel {
namespace {

class ManualDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override { setDeliveryMode(DeliveryMode::Manual); }
    // Disconnects every interrupt recorded in connected, including ones a test pushed there
    // directly.
    void TearDown() override {
        for (Interrupt* i : connected) {
            disconnectInterrupt(i);
        }
    }

    // Connects a routine that counts its calls, claims when `claim` and drops the
    // line after `dropAfter` calls (0 = never).
    struct Source {
        int calls = 0;
        bool claim = true;
        // Default 1: the routine deasserts the line on its first call.
        int dropAfter = 1;
        InterruptLine* line = nullptr;
    };
    // The routine counts its calls, deasserts the line once calls reaches dropAfter (never when
    // dropAfter is 0), and returns claim. The connection is recorded for TearDown.
    Interrupt* connect(Source& s, std::uint32_t vector, InterruptMode mode, bool shared = false) {
        s.line = &interruptLine(vector);
        auto r = connectInterrupt(
            [](Interrupt*, void* context) {
                auto* src = static_cast<Source*>(context);
                ++src->calls;
                if (src->dropAfter != 0 && src->calls >= src->dropAfter) {
                    src->line->setAsserted(false);
                }
                return src->claim;
            },
            &s, vector, 3, 1, mode, shared);
        EXPECT_TRUE(r.ok());
        connected.push_back(r.value());
        return r.value();
    }

    std::vector<Interrupt*> connected;
};

TEST_F(ManualDeliveryTest, LevelLineIsServicedWhileAssertedAndClaimed) {
    // deliverInterrupts returns the number of claimed services. A level line is serviced again
    // while it stays asserted and the routine keeps claiming it. An unclaimed delivery gets one
    // try, and a line that is claimed but never dropped stops at 64 services.
    struct Case {
        const char* name;
        bool claim;
        int dropAfter;
        int expectCalls;
        std::size_t expectClaimed;
    } cases[] = {
        {"dropped by the first service", true, 1, 1, 1},
        {"dropped by the third service", true, 3, 3, 3},
        {"nobody claims: one try per delivery", false, 0, 1, 0},
        {"claimed but never dropped: bounded", true, 0, 64, 64},
    };
    std::uint32_t vector = 10;
    for (const Case& c : cases) {
        Source s;
        s.claim = c.claim;
        s.dropAfter = c.dropAfter;
        // Each case uses a new vector, because earlier connections stay connected until TearDown
        // and would otherwise share the line.
        connect(s, vector++, InterruptMode::LevelSensitive);
        // Connecting alone does not run the routine; the line must be asserted first.
        EXPECT_EQ(deliverInterrupts(), 0u) << c.name;  // not asserted yet
        s.line->setAsserted(true);
        EXPECT_EQ(deliverInterrupts(), c.expectClaimed) << c.name;
        EXPECT_EQ(s.calls, c.expectCalls) << c.name;
        s.line->setAsserted(false);
    }
    EXPECT_EQ(deliverInterrupts(), 0u);
}

TEST_F(ManualDeliveryTest, LatchedLineIsServicedOncePerPendingEdges) {
    Source s;
    // An edge raised while no routine is connected is discarded, so the first delivery after
    // connecting finds nothing.
    interruptLine(20).setAsserted(true);  // before anyone is connected: dropped
    interruptLine(20).setAsserted(false);
    connect(s, 20, InterruptMode::Latched);
    // With dropAfter at 0 the routine leaves the line alone, so only the test's own setAsserted
    // calls make edges.
    s.dropAfter = 0;
    EXPECT_EQ(deliverInterrupts(), 0u);
    s.line->setAsserted(true);
    s.line->setAsserted(false);
    // Edges that arrive before a delivery collapse into one pending service.
    s.line->setAsserted(true);  // two edges before the service ran: one service
    EXPECT_EQ(deliverInterrupts(), 1u);
    EXPECT_EQ(deliverInterrupts(), 0u);  // still asserted, but no new edge
    s.line->setAsserted(false);
    s.line->setAsserted(true);
    EXPECT_EQ(deliverInterrupts(), 1u);
    EXPECT_EQ(s.calls, 2);
}

// One caller's device declines the interrupt and the other claims it and drops the line, so the
// delivery counts one claimed service, with each routine called once. A vector accepts another
// connection only if both the existing and the new connection are shared, and a null routine is
// always rejected.
TEST_F(ManualDeliveryTest, SharingNeedsEveryConnectionToAgree) {
    Source a, b;
    connect(a, 30, InterruptMode::LevelSensitive, true);
    connect(b, 30, InterruptMode::LevelSensitive, true);
    a.claim = false;  // b's device raised it
    a.dropAfter = 0;
    a.line->setAsserted(true);
    EXPECT_EQ(deliverInterrupts(), 1u);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);

    auto noop = [](Interrupt*, void*) { return false; };
    EXPECT_EQ(
        connectInterrupt(noop, nullptr, 30, 3, 1, InterruptMode::LevelSensitive, false).error(),
        Status::InvalidParameter);
    Source c;
    connect(c, 31, InterruptMode::LevelSensitive, false);
    EXPECT_EQ(
        connectInterrupt(noop, nullptr, 31, 3, 1, InterruptMode::LevelSensitive, true).error(),
        Status::InvalidParameter);
    EXPECT_EQ(
        connectInterrupt(nullptr, nullptr, 32, 3, 1, InterruptMode::LevelSensitive, true).error(),
        Status::InvalidParameter);
}

// synchronizeExecution returns the callable's bool. With no interrupt it simply calls the
// callable, and a callable returning void yields true.
TEST_F(ManualDeliveryTest, SynchronizeExecutionPassesTheResultThrough) {
    Source s;
    Interrupt* i = connect(s, 33, InterruptMode::LevelSensitive);
    EXPECT_TRUE(synchronizeExecution(i, [] { return true; }));
    EXPECT_FALSE(synchronizeExecution(i, [] { return false; }));
    int ran = 0;
    EXPECT_TRUE(synchronizeExecution(nullptr, [&] { ++ran; }));  // no interrupt: plain call
    EXPECT_EQ(ran, 1);
}

std::vector<std::string> g_runs;

// Appends the context string followed by arg1, or the context string alone when arg1 is null, so
// g_runs shows both the order and the argument of each run.
void record(Dpc*, void* context, void* arg1, void*) {
    g_runs.push_back(std::string(static_cast<const char*>(context)) +
                     (arg1 != nullptr ? static_cast<const char*>(arg1) : ""));
}

// queue returns true only when the item was not already queued, and a refused queue keeps the
// first arguments, hence "first/1". runDeferredWork runs queued items in queue order and clears
// each item's queued mark. remove returns true only when it dequeued something.
TEST_F(ManualDeliveryTest, DeferredWorkQueueSemantics) {
    g_runs.clear();
    Dpc first, second;
    first.initialize(record, const_cast<char*>("first"));
    second.initialize(record, const_cast<char*>("second"));

    EXPECT_TRUE(first.queue(const_cast<char*>("/1")));
    EXPECT_FALSE(first.queue(const_cast<char*>("/2")));  // already queued: unchanged
    EXPECT_TRUE(second.queue());
    EXPECT_TRUE(first.isQueued());
    EXPECT_TRUE(g_runs.empty());  // nothing runs by itself
    EXPECT_EQ(runDeferredWork(), 2u);
    EXPECT_EQ(g_runs, (std::vector<std::string>{"first/1", "second"}));
    EXPECT_FALSE(first.isQueued());

    EXPECT_TRUE(first.queue());
    EXPECT_TRUE(first.remove());
    EXPECT_FALSE(first.remove());
    EXPECT_EQ(runDeferredWork(), 0u);

    {
        // Destroying a Dpc that is still queued takes it off the queue, so nothing runs for it
        // later.
        Dpc doomed;
        doomed.initialize(record, const_cast<char*>("doomed"));
        EXPECT_TRUE(doomed.queue());
    }  // destroyed while queued: taken off the queue
    EXPECT_EQ(runDeferredWork(), 0u);
    EXPECT_EQ(g_runs.size(), 2u);

    // The callback deletes its own Dpc, and runDeferredWork still counts that run.
    auto* selfDeleting = new Dpc;  // work that frees itself must not wait for itself
    selfDeleting->initialize([](Dpc* dpc, void*, void*, void*) { delete dpc; }, nullptr);
    EXPECT_TRUE(selfDeleting->queue());
    EXPECT_EQ(runDeferredWork(), 1u);
}

// The interrupt routine only queues the Dpc, so nothing runs until runDeferredWork. The Dpc
// requeues itself twice, and the single runDeferredWork call runs all three passes, so work queued
// during a run is drained in the same call.
TEST_F(ManualDeliveryTest, WorkMayQueueItselfAgainAndInterruptsQueueWork) {
    struct Context {
        Dpc dpc;
        int runs = 0;
    } ctx;
    ctx.dpc.initialize(
        [](Dpc* dpc, void* context, void*, void*) {
            auto* c = static_cast<Context*>(context);
            if (++c->runs < 3) {
                // The queued mark is cleared before the callback runs, which is why this queue
                // returns true.
                EXPECT_TRUE(dpc->queue());  // the queued mark is already cleared
            }
        },
        &ctx);
    InterruptLine& line = interruptLine(34);
    auto r = connectInterrupt(
        [](Interrupt*, void* context) {
            static_cast<Context*>(context)->dpc.queue();
            return true;
        },
        &ctx, 34, 3, 1, InterruptMode::Latched, false);
    ASSERT_TRUE(r.ok());
    connected.push_back(r.value());
    line.setAsserted(true);
    EXPECT_EQ(deliverInterrupts(), 1u);
    EXPECT_EQ(ctx.runs, 0);
    EXPECT_EQ(runDeferredWork(), 3u);
    EXPECT_EQ(ctx.runs, 3);
}

}  // namespace
}  // namespace vexa::kernel
