// Registration of processes and the pending wait: slots, EXIT, completion, cancel.
#include "driver/result_codes.h"
#include "driver/wait_event.h"
#include "platform/kernel/request.h"
#include "tests/driver/driver_fixture.h"

namespace vexa::driver::test {
namespace {

using kernel::Status;

// Seventeen clients are opened, one more than the sixteen slots, so the last registration can be
// refused.
class ProcessTableTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        top = startedDevice();
        ASSERT_NE(top, nullptr);
        for (std::uint32_t i = 0; i < 17; ++i) {
            // Client i has process id 100+i and file value i+1.
            clients.push_back(Client{100 + i, {i + 1}});
            ASSERT_EQ(open(top, clients.back()), Status::Success);
        }
    }
    void TearDown() override {
        // Every handle is closed, whether or not its client is still registered.
        for (Client& c : clients)
            close(top, c);
        DriverFixture::TearDown();
    }
    std::vector<std::uint32_t> slotIds() {
        // The slot ids are copied under deviceLock, so the snapshot matches a single moment.
        kernel::SpinLockGuard guard(record(top).deviceLock);
        std::vector<std::uint32_t> ids;
        for (const ProcessSlot& s : record(top).slots)
            ids.push_back(s.processId);
        return ids;
    }
    // News is put straight into a slot under the lock, without any interrupt, so each test decides
    // whether a wait has something to report.
    void setRecords(std::size_t slot, std::int16_t count, std::int16_t errorChange = 0) {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        record(top).slots[slot].recordCount = count;
        record(top).slots[slot].errorChange = errorChange;
    }
    kernel::Request* pendingWaitOf(std::size_t slot) {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        return record(top).slots[slot].pendingWait;
    }

    kernel::DeviceObject* top = nullptr;
    std::vector<Client> clients;
};

TEST_F(ProcessTableTest, SixteenSlotsLowestFreeReusedAndTwiceIsOnce) {
    EXPECT_EQ(init(top, clients[0]), QOR_OK);
    EXPECT_EQ(init(top, clients[0]), QOR_OK);  // same identifier: same slot
    for (std::size_t i = 1; i < 16; ++i) {
        ASSERT_EQ(init(top, clients[i]), QOR_OK);
    }
    // All sixteen slots are full, and the seventeenth process is refused with QOR_ERR_IN_USE.
    EXPECT_EQ(init(top, clients[16]), QOR_ERR_IN_USE);
    EXPECT_EQ(slotIds()[15], clients[15].pid);

    EXPECT_EQ(exit(top, clients[9]), QOR_OK);
    EXPECT_EQ(exit(top, clients[4]), QOR_OK);
    EXPECT_EQ(exit(top, clients[4]), QOR_OK);  // not registered any more: still 0
    EXPECT_EQ(init(top, clients[16]), QOR_OK);
    // Slots 9 and 4 were freed, and the lowest free one, 4, is reused; slot 9 stays empty.
    EXPECT_EQ(slotIds()[4], clients[16].pid);  // the lowest free slot
    EXPECT_EQ(slotIds()[9], 0u);
}

TEST_F(ProcessTableTest, ExitOfAnUnknownIdentifierIsSuccess) {
    EXPECT_EQ(exit(top, clients[3]), QOR_OK);
}

TEST_F(ProcessTableTest, WaitStaysPendingOnlyWithoutNews) {
    const Client& c = clients[0];
    ASSERT_EQ(init(top, c), QOR_OK);
    setRecords(0, 3);
    // With records waiting, the wait completes at once and returns the whole block with result 0.
    Outcome now = wait(top, c).outcome();
    EXPECT_TRUE(now.finished);
    EXPECT_EQ(now.status, Status::Success);
    EXPECT_EQ(now.information, sizeof(VEXA_WAIT_BLOCK));
    EXPECT_EQ(reinterpret_cast<const VEXA_WAIT_BLOCK*>(now.buffer.data())->result, 0u);

    // Unregistered: at once as well.
    EXPECT_TRUE(wait(top, clients[1]).outcome().finished);

    // An error change alone is news as well: a change that arrived after the last
    // fetch must not wait for some later interrupt.
    setRecords(0, 0, 1);
    EXPECT_TRUE(wait(top, c).outcome().finished);

    setRecords(0, 0, 0);
    // With no news, the request stays pending and the slot holds a pointer to it.
    Sent pending = wait(top, c);
    EXPECT_FALSE(pending.request->isFinished());
    EXPECT_EQ(pendingWaitOf(0), pending.request.get());
    // A second wait while one is queued is answered at once; the first stays queued.
    EXPECT_TRUE(wait(top, c).outcome().finished);
    EXPECT_EQ(pendingWaitOf(0), pending.request.get());

    // The completion step releases it once there is news: success, no bytes, block
    // not updated.
    completePendingWaits(record(top));
    EXPECT_FALSE(pending.request->isFinished());
    setRecords(0, 0, 1);
    completePendingWaits(record(top));
    const Outcome done = pending.outcome();
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(done.status, Status::Success);
    // A wait released by the completion step reports zero bytes, unlike one answered at once,
    // which returns the whole block.
    EXPECT_EQ(done.information, 0u);
    EXPECT_EQ(pendingWaitOf(0), nullptr);
}

TEST_F(ProcessTableTest, DeferredWorkCompletesOnlyWaitsWithNews) {
    ASSERT_EQ(init(top, clients[0]), QOR_OK);
    ASSERT_EQ(init(top, clients[1]), QOR_OK);
    Sent quiet = wait(top, clients[0]);
    Sent news = wait(top, clients[1]);
    setRecords(1, 1);
    // Queuing the deferred work and running it goes through the completion step; only slot 1 has
    // records.
    ASSERT_TRUE(record(top).dpc.queue());
    kernel::runDeferredWork();
    EXPECT_FALSE(quiet.request->isFinished());
    EXPECT_TRUE(news.request->isFinished());
    // Exit completes the remaining quiet wait with success.
    EXPECT_EQ(exit(top, clients[0]), QOR_OK);
    EXPECT_EQ(quiet.outcome().status, Status::Success);
}

TEST_F(ProcessTableTest, ExitCompletesThePendingWaitAndFreesTheSlot) {
    ASSERT_EQ(init(top, clients[0]), QOR_OK);
    Sent pending = wait(top, clients[0]);
    ASSERT_FALSE(pending.request->isFinished());
    EXPECT_EQ(exit(top, clients[0]), QOR_OK);
    const Outcome o = pending.outcome();
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.status, Status::Success);
    EXPECT_EQ(o.information, 0u);
    EXPECT_EQ(slotIds()[0], 0u);
    // Cancelling after completion finds nothing to do.
    EXPECT_FALSE(kernel::cancelRequest(*pending.request));
}

TEST_F(ProcessTableTest, CancelCompletesThePendingWaitAsCancelled) {
    ASSERT_EQ(init(top, clients[0]), QOR_OK);
    Sent pending = wait(top, clients[0]);
    // Cancelling removes the wait from its slot but leaves the process registered.
    EXPECT_TRUE(kernel::cancelRequest(*pending.request));
    const Outcome o = pending.outcome();
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.status, Status::Cancelled);
    EXPECT_EQ(o.information, 0u);
    EXPECT_EQ(pendingWaitOf(0), nullptr);
    EXPECT_EQ(slotIds()[0], clients[0].pid);  // still registered
    EXPECT_EQ(exit(top, clients[0]), QOR_OK);
}

TEST_F(ProcessTableTest, AWaitCancelledBeforeItQueuesCompletesCancelled) {
    ASSERT_EQ(init(top, clients[0]), QOR_OK);
    VEXA_WAIT_BLOCK b{0, clients[0].pid};
    Sent sent{kernel::Request::deviceControl(
        IOCTL_VEXA_WAIT_EVENT, std::span(reinterpret_cast<const std::uint8_t*>(&b), sizeof b),
        sizeof b)};
    sent.request->setRequestorProcessId(clients[0].pid);
    // A cancel made before the driver has seen the request returns false, yet it is still
    // honoured: callDriver completes the request as Cancelled at once, and no wait is stored in
    // the slot.
    EXPECT_FALSE(kernel::cancelRequest(*sent.request));  // nothing installed yet
    kernel::callDriver(top, *sent.request);
    EXPECT_TRUE(sent.request->isFinished());
    EXPECT_EQ(sent.request->status(), Status::Cancelled);
    EXPECT_EQ(pendingWaitOf(0), nullptr);
}

}  // namespace
}  // namespace vexa::driver::test
