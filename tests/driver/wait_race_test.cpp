// Races on a pending wait: process exit, cancellation and the completion step from
// deferred work, run at the same moment from three threads. Exactly one of them
// completes the request, once.
#include <atomic>
#include <barrier>
#include <thread>

#include "driver/result_codes.h"
#include "driver/wait_event.h"
#include "tests/driver/driver_fixture.h"

namespace vexa::driver::test {
namespace {

using kernel::Status;

class WaitRaceTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        top = startedDevice();
        ASSERT_NE(top, nullptr);
        // A single client, process 4242, is opened for every test in this fixture.
        ASSERT_EQ(open(top, client), Status::Success);
    }
    void TearDown() override {
        close(top, client);
        DriverFixture::TearDown();
    }

    // Queues a wait whose completions are counted.
    std::unique_ptr<kernel::Request> queueWait(std::atomic<int>& completions) {
        // The counter passed in counts each time the request is completed, so a second completion
        // would show up as 2.
        VEXA_WAIT_BLOCK b{0, client.pid};
        auto request = kernel::Request::deviceControl(
            IOCTL_VEXA_WAIT_EVENT, std::span(reinterpret_cast<const std::uint8_t*>(&b), sizeof b),
            sizeof b);
        request->setRequestorProcessId(client.pid);
        request->setFileObject(&client.file);
        request->setCompletionNotification([&completions](kernel::Request&) { ++completions; });
        // The wait must be left pending; otherwise there would be nothing to race over.
        EXPECT_EQ(kernel::callDriver(top, *request), Status::Pending);
        return request;
    }

    kernel::DeviceObject* top = nullptr;
    Client client{4242, {1}};
};

TEST_F(WaitRaceTest, ExitCancelAndCompletionStepCompleteAWaitExactlyOnce) {
    int cancelled = 0;
    int succeeded = 0;
    for (int round = 0; round < 300; ++round) {
        // Each round registers again, because the previous round's exit freed the slot.
        ASSERT_EQ(init(top, client), QOR_OK);
        std::atomic<int> completions{0};
        auto request = queueWait(completions);
        {
            kernel::SpinLockGuard guard(record(top).deviceLock);
            // With a record present, the completion step also has grounds to complete the wait, so
            // all three threads can compete for it.
            record(top).slots[0].recordCount = 1;  // news for the completion step
        }
        // The barrier releases all three threads together, which widens the window where their
        // attempts overlap.
        std::barrier start(3);
        std::thread exiter([&] {
            start.arrive_and_wait();
            EXPECT_EQ(exit(top, client), QOR_OK);
        });
        std::thread canceller([&] {
            start.arrive_and_wait();
            // The result of cancelRequest is ignored because cancelling may lose the race.
            kernel::cancelRequest(*request);
        });
        std::thread completer([&] {
            start.arrive_and_wait();
            completePendingWaits(record(top));
        });
        exiter.join();
        canceller.join();
        completer.join();

        ASSERT_TRUE(request->isFinished());
        // Whichever path wins, the request is completed exactly once and reports no bytes.
        ASSERT_EQ(completions.load(), 1);
        EXPECT_EQ(request->information(), 0u);
        if (request->status() == Status::Cancelled) {
            ++cancelled;
        } else {
            ASSERT_EQ(request->status(), Status::Success);
            ++succeeded;
        }
        // After exit, no slot may keep either a process id or a queued request.
        kernel::SpinLockGuard guard(record(top).deviceLock);
        for (const ProcessSlot& slot : record(top).slots) {
            ASSERT_EQ(slot.pendingWait, nullptr);
            ASSERT_EQ(slot.processId, 0u);
        }
    }
    EXPECT_EQ(cancelled + succeeded, 300);
}

// Waits queued and cancelled from several threads while others register and exit:
// every wait is completed once and no slot keeps a request.
TEST_F(WaitRaceTest, ConcurrentClientsNeverLeaveAWaitBehind) {
    constexpr int kThreads = 4;
    // Four threads each run 100 rounds of register, wait, optional cancel, completion step and
    // exit.
    constexpr int kRounds = 100;
    std::vector<Client> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.push_back(
            Client{static_cast<std::uint32_t>(5000 + t), {static_cast<std::uint64_t>(10 + t)}});
        ASSERT_EQ(open(top, clients.back()), Status::Success);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Client& c = clients[t];
            for (int round = 0; round < kRounds; ++round) {
                EXPECT_EQ(init(top, c), QOR_OK);
                std::atomic<int> completions{0};
                VEXA_WAIT_BLOCK b{0, c.pid};
                auto request = kernel::Request::deviceControl(
                    IOCTL_VEXA_WAIT_EVENT,
                    std::span(reinterpret_cast<const std::uint8_t*>(&b), sizeof b), sizeof b);
                request->setRequestorProcessId(c.pid);
                request->setCompletionNotification(
                    [&completions](kernel::Request&) { ++completions; });
                kernel::callDriver(top, *request);
                // Even rounds cancel the wait; odd rounds leave it for the completion step or for
                // exit.
                if (round % 2 == 0) {
                    kernel::cancelRequest(*request);
                }
                completePendingWaits(record(top));
                EXPECT_EQ(exit(top, c), QOR_OK);
                EXPECT_TRUE(request->isFinished());
                // The counter belongs to this round, so a count of exactly 1 means this request
                // was completed once.
                EXPECT_EQ(completions.load(), 1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        for (const ProcessSlot& slot : record(top).slots) {
            EXPECT_EQ(slot.pendingWait, nullptr);
        }
    }
    // Handles are closed only after every thread has joined.
    for (Client& c : clients)
        close(top, c);
}

}  // namespace
}  // namespace vexa::driver::test
