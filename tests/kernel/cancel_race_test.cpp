// Ownership of a pending request between its cancel routine and the two paths
// that complete it otherwise (an unregister path and a deferred completion step),
// written the way the driver does it: cancel lock before device lock, the path
// that removes the cancel routine completes the request.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/device.h"
#include "platform/kernel/lock.h"

namespace vexa::kernel {
namespace {

struct WaitRecord {
    SpinLock lock;
    Request* pendingWait GUARDED_BY(lock) = nullptr;
};

void cancelWait(DeviceObject* device, Request& request) RELEASE(globalCancelLock) {
    releaseCancelLock();
    WaitRecord* rec = device->record<WaitRecord>();
    {
        SpinLockGuard guard(rec->lock);
        if (rec->pendingWait == &request) {
            rec->pendingWait = nullptr;
        }
    }
    request.complete(Status::Cancelled, 0);
}

Status dispatchWait(DeviceObject* device, Request& request) {
    WaitRecord* rec = device->record<WaitRecord>();
    acquireCancelLock();
    Status result = Status::Pending;
    {
        SpinLockGuard guard(rec->lock);
        request.setCancelRoutine(cancelWait);
        if (request.isCancelled() && request.setCancelRoutine(nullptr) != nullptr) {
            result = Status::Cancelled;  // cancelled before it became cancellable
        } else {
            // Marked only when kept: a routine that marks returns Pending.
            request.markPending();
            rec->pendingWait = &request;
        }
    }
    releaseCancelLock();
    if (result == Status::Cancelled) {
        request.complete(Status::Cancelled, 0);
    }
    return result;
}

// Unregister path and deferred completion step: both take the wait away.
void completeWait(DeviceObject* device) {
    WaitRecord* rec = device->record<WaitRecord>();
    acquireCancelLock();
    Request* toComplete = nullptr;
    {
        SpinLockGuard guard(rec->lock);
        Request* wait = rec->pendingWait;
        rec->pendingWait = nullptr;
        if (wait != nullptr && wait->setCancelRoutine(nullptr) != nullptr) {
            toComplete = wait;  // ours; otherwise the cancel routine completes it
        }
    }
    releaseCancelLock();
    if (toComplete != nullptr) {
        toComplete->complete(Status::Success, 0);
    }
}

class CancelRaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver.setDispatch(MajorFunction::DeviceControl, dispatchWait);
        device = createDevice<WaitRecord>(&driver).value();
    }
    void TearDown() override { deleteDevice(device); }

    std::unique_ptr<Request> issue(std::atomic<int>& notifications) {
        auto request = Request::create(MajorFunction::DeviceControl);
        request->setCompletionNotification([&notifications](Request&) { ++notifications; });
        callDriver(device, *request);
        return request;
    }

    DriverObject driver{"race"};
    DeviceObject* device = nullptr;
};

TEST_F(CancelRaceTest, CancelBeforeTheRequestIsCancellableIsHonouredByTheDriver) {
    std::atomic<int> notifications{0};
    auto request = Request::create(MajorFunction::DeviceControl);
    request->setCompletionNotification([&](Request&) { ++notifications; });
    EXPECT_FALSE(cancelRequest(*request));  // nothing installed yet
    EXPECT_EQ(callDriver(device, *request), Status::Cancelled);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(request->status(), Status::Cancelled);
}

TEST_F(CancelRaceTest, CancelRoutineGetsTheOwningDeviceAndCompletesOnce) {
    std::atomic<int> notifications{0};
    auto request = issue(notifications);
    EXPECT_EQ(request->currentDevice(), device);
    EXPECT_TRUE(cancelRequest(*request));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(request->status(), Status::Cancelled);
    EXPECT_FALSE(cancelRequest(*request));  // the routine is gone
    completeWait(device);                   // nothing pending any more
    EXPECT_EQ(notifications, 1);
}

TEST_F(CancelRaceTest, CancelUnregisterAndCompletionStepRaceForOneCompletion) {
    constexpr int kRounds = 1000;
    // Three long-lived racers, released together once per round.
    std::atomic<int> round{-1};
    std::atomic<int> finished{0};
    Request* current = nullptr;  // published by `round`
    std::atomic<bool> cancelRan{false};
    auto racer = [&](auto action) {
        return std::thread([&, action] {
            for (int r = 0; r < kRounds; ++r) {
                int seen;
                while ((seen = round.load(std::memory_order_acquire)) < r) {
                    round.wait(seen, std::memory_order_acquire);
                }
                action(*current);
                finished.fetch_add(1, std::memory_order_acq_rel);
                finished.notify_all();
            }
        });
    };
    std::thread canceller = racer([&](Request& r) { cancelRan = cancelRequest(r); });
    std::thread unregister = racer([&](Request&) { completeWait(device); });
    std::thread step = racer([&](Request&) { completeWait(device); });

    int cancelledWins = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::atomic<int> notifications{0};
        auto request = issue(notifications);
        EXPECT_TRUE(request->isPending());
        cancelRan = false;
        current = request.get();
        round.store(r, std::memory_order_release);
        round.notify_all();
        int done;
        while ((done = finished.load(std::memory_order_acquire)) < 3 * (r + 1)) {
            finished.wait(done, std::memory_order_acquire);
        }
        // Non-fatal checks: the racers must see every round through.
        EXPECT_EQ(notifications.load(), 1) << "round " << r;
        EXPECT_TRUE(request->isFinished()) << "round " << r;
        EXPECT_EQ(request->status(), cancelRan ? Status::Cancelled : Status::Success) << r;
        cancelledWins += cancelRan ? 1 : 0;
        SpinLockGuard guard(device->record<WaitRecord>()->lock);
        EXPECT_EQ(device->record<WaitRecord>()->pendingWait, nullptr) << "round " << r;
    }
    canceller.join();
    unregister.join();
    step.join();
    // Both outcomes are legal; the count only documents what the run saw.
    RecordProperty("cancelled_wins", cancelledWins);
}

}  // namespace
}  // namespace vexa::kernel
