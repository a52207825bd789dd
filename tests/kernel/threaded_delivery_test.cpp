// Threaded delivery (the host's mode): interrupt threads and the deferred-work
// thread run the routines; waits are real but untimed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/deferred_work.h"
#include "platform/kernel/event.h"
#include "platform/kernel/interrupt.h"

namespace vexa::kernel {
namespace {

class ThreadedDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override { setDeliveryMode(DeliveryMode::Threaded); }
    void TearDown() override { stopKernelThreads(); }
};

struct Shared {
    // Written by the service routine and by synchronized steps only; plain on
    // purpose, so that a missing exclusion shows as a race (and a torn pair).
    long a = 0;
    long b = 0;
    std::atomic<long> serviced{0};
    InterruptLine* line = nullptr;
};

TEST_F(ThreadedDeliveryTest, SynchronizedStepsNeverOverlapTheServiceRoutine) {
    Shared shared;
    shared.line = &interruptLine(40);
    auto connected = connectInterrupt(
        [](Interrupt*, void* context) {
            auto* s = static_cast<Shared*>(context);
            ++s->a;
            std::this_thread::yield();
            ++s->b;
            ++s->serviced;
            s->line->setAsserted(false);  // the device drops its request when serviced
            return true;
        },
        &shared, 40, 5, 1, InterruptMode::LevelSensitive, false);
    ASSERT_TRUE(connected.ok());
    Interrupt* interrupt = connected.value();

    constexpr int kRounds = 3000;
    int torn = 0;
    for (int i = 0; i < kRounds; ++i) {
        shared.line->setAsserted(true);
        synchronizeExecution(interrupt, [&] {
            torn += shared.a != shared.b ? 1 : 0;
            ++shared.a;
            ++shared.b;
        });
    }
    while (shared.line->isAsserted()) {
        std::this_thread::yield();  // the last assertion is still being serviced
    }
    disconnectInterrupt(interrupt);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(shared.a, shared.b);
    EXPECT_GT(shared.serviced.load(), 0);

    // Disconnected: a new assertion reaches nobody.
    const long before = shared.serviced.load();
    shared.line->setAsserted(true);
    shared.line->setAsserted(false);
    EXPECT_EQ(shared.serviced.load(), before);
}

TEST_F(ThreadedDeliveryTest, InterruptQueuesDeferredWorkThatRunsOnTheDeferredThread) {
    struct Context {
        Dpc dpc;
        Event done;
        std::thread::id dpcThread;
        std::atomic<int> runs{0};
    } ctx;
    ctx.dpc.initialize(
        [](Dpc*, void* context, void* arg1, void*) {
            auto* c = static_cast<Context*>(context);
            c->dpcThread = std::this_thread::get_id();
            EXPECT_EQ(arg1, c);
            ++c->runs;
            c->done.set();
        },
        &ctx);
    InterruptLine& line = interruptLine(41);
    auto connected = connectInterrupt(
        [](Interrupt*, void* context) {
            auto* c = static_cast<Context*>(context);
            c->dpc.queue(c);
            return true;
        },
        &ctx, 41, 5, 1, InterruptMode::Latched, false);
    ASSERT_TRUE(connected.ok());
    line.setAsserted(true);
    ctx.done.wait();
    line.setAsserted(false);
    runDeferredWork();  // waits until the queue is idle
    EXPECT_GE(ctx.runs.load(), 1);
    EXPECT_NE(ctx.dpcThread, std::this_thread::get_id());
    disconnectInterrupt(connected.value());
}

// A thread that raises a line inside ServeRaisedLinesHere serves it itself, with the
// deferred work its service routine queues; a level line nobody claims goes on to
// the interrupt threads, whose service then sees it claimed.
TEST_F(ThreadedDeliveryTest, ALineRaisedInAServingScopeIsServedInThatThread) {
    struct Context {
        Dpc dpc;
        std::thread::id serviceThread, dpcThread;
        std::atomic<int> services{0};
        std::atomic<bool> claim{true};
        Event claimedLater;
        InterruptLine* line = nullptr;
    } ctx;
    ctx.dpc.initialize(
        [](Dpc*, void* context, void*, void*) {
            static_cast<Context*>(context)->dpcThread = std::this_thread::get_id();
        },
        &ctx);
    InterruptLine& line = interruptLine(43);
    ctx.line = &line;
    auto connected = connectInterrupt(
        [](Interrupt*, void* context) {
            auto* c = static_cast<Context*>(context);
            ++c->services;
            if (!c->claim.load()) {
                c->claim = true;  // the next look claims it
                return false;
            }
            c->serviceThread = std::this_thread::get_id();
            c->dpc.queue();
            c->line->setAsserted(false);
            c->claimedLater.set();
            return true;
        },
        &ctx, 43, 5, 1, InterruptMode::LevelSensitive, false);
    ASSERT_TRUE(connected.ok());
    {
        ServeRaisedLinesHere here;
        line.setAsserted(true);
    }
    EXPECT_EQ(ctx.services.load(), 1);
    EXPECT_EQ(ctx.serviceThread, std::this_thread::get_id());
    EXPECT_EQ(ctx.dpcThread, std::this_thread::get_id());

    // Unclaimed here: an interrupt thread looks again after its back-off.
    ctx.claimedLater.reset();
    ctx.claim = false;
    {
        ServeRaisedLinesHere here;
        line.setAsserted(true);
    }
    ctx.claimedLater.wait();
    EXPECT_EQ(ctx.services.load(), 3);
    EXPECT_NE(ctx.serviceThread, std::this_thread::get_id());
    runDeferredWork();
    disconnectInterrupt(connected.value());
}

TEST_F(ThreadedDeliveryTest, WorkQueuedInManualModeRunsOnTheThreadAfterTheSwitch) {
    struct Context {
        Dpc dpc;
        std::atomic<int> runs{0};
        std::thread::id ranOn;
    } ctx;
    setDeliveryMode(DeliveryMode::Manual);
    ctx.dpc.initialize(
        [](Dpc*, void* context, void*, void*) {
            auto* c = static_cast<Context*>(context);
            c->ranOn = std::this_thread::get_id();
            ++c->runs;
        },
        &ctx);
    ASSERT_TRUE(ctx.dpc.queue());
    EXPECT_EQ(deliveryMode(), DeliveryMode::Manual);
    setDeliveryMode(DeliveryMode::Threaded);
    EXPECT_EQ(runDeferredWork(), 0u);  // threaded: waits until the thread is idle
    EXPECT_EQ(ctx.runs.load(), 1);
    EXPECT_NE(ctx.ranOn, std::this_thread::get_id());
}

TEST_F(ThreadedDeliveryTest, DestroyingDeferredWorkWaitsWhileItRuns) {
    struct Context {
        Event started;
        Event release;
        std::atomic<bool> finished{false};
    } ctx;
    auto dpc = std::make_unique<Dpc>();
    dpc->initialize(
        [](Dpc*, void* context, void*, void*) {
            auto* c = static_cast<Context*>(context);
            c->started.set();
            c->release.wait();
            c->finished = true;
        },
        &ctx);
    ASSERT_TRUE(dpc->queue());
    ctx.started.wait();
    EXPECT_TRUE(dpc->queue());  // running is not queued: it may be queued again
    EXPECT_TRUE(dpc->isQueued());
    std::thread releaser([&] { ctx.release.set(); });
    dpc.reset();  // removes the queued run and waits for the running one
    EXPECT_TRUE(ctx.finished);
    releaser.join();
}

}  // namespace
}  // namespace vexa::kernel
