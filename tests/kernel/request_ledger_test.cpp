// The request ledger catches each way a driver can mishandle a request, and
// forced pending turns a completion at once into a pending one.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/kernel/device.h"
#include "platform/kernel/driver.h"
#include "platform/kernel/request_ledger.h"

namespace vexa::kernel {
namespace {

// Request a dispatch routine left unfinished, so the case's after step can complete or cancel it;
// reset before each case and cleared by whichever step finishes it.
Request* g_kept = nullptr;

// The RELEASE annotation says the routine is entered holding globalCancelLock and must drop it; it
// clears g_kept before completing, so completeKept then finds nothing left to complete.
void cancelKept(DeviceObject*, Request& request) RELEASE(globalCancelLock) {
    releaseCancelLock();
    g_kept = nullptr;
    request.complete(Status::Cancelled, 0);
}

// One deliberately faulty (or, last, sound) device control routine, and what the
// test does with the request the routine kept.
struct Case {
    const char* name;
    // Installed as the DeviceControl dispatch routine for this case only.
    DispatchRoutine dispatch;
    // After the issuer's callDriver returned: finish what the routine left.
    void (*after)(DeviceObject* device, FileObject* file);
    int violation;  // the kind expected once, or -1 for none
};

// A null g_kept means the routine finished the request itself. Otherwise the pointer is cleared
// before complete, so no later step sees a finished request as kept.
void completeKept(DeviceObject*, FileObject*) {
    if (g_kept != nullptr) {
        Request* kept = g_kept;
        g_kept = nullptr;
        kept->complete(Status::Success, 0);
    }
}

// The Close goes out for the same file object while the kept request is still pending, which is
// the moment the ledger counts. Only afterwards is the request completed, so it still finishes and
// notifies once.
void closeThenComplete(DeviceObject* device, FileObject* file) {
    auto close = Request::create(MajorFunction::Close);
    close->setFileObject(file);
    callDriver(device, *close);
    completeKept(device, file);
}

// ASSERT_NE returns from this void helper on failure. On success, cancelRequest runs cancelKept,
// which finishes the request as Cancelled.
void cancelIt(DeviceObject*, FileObject*) {
    ASSERT_NE(g_kept, nullptr);
    EXPECT_TRUE(cancelRequest(*g_kept));
}

// The sound case must stay last: the checks after the loop read figures that resetLedger left for
// the final case only.
const Case kCases[] = {
    {"completed twice",
     [](DeviceObject*, Request& r) {
         r.complete(Status::Success, 0);
         // The second completion is the one the ledger counts as CompletedTwice.
         r.complete(Status::Success, 0);
         return Status::Success;
     },
     nullptr, static_cast<int>(LedgerViolation::CompletedTwice)},
    {"pending returned, not marked",
     [](DeviceObject*, Request& r) {
         // Returning Pending without markPending is the PendingNotMarked fault; completeKept
         // finishes it afterwards.
         g_kept = &r;
         return Status::Pending;
     },
     completeKept, static_cast<int>(LedgerViolation::PendingNotMarked)},
    {"marked pending, completed and success returned",
     [](DeviceObject*, Request& r) {
         // Marking pending and then returning Success after completing is counted as
         // MarkedNotPending.
         r.markPending();
         r.complete(Status::Success, 0);
         return Status::Success;
     },
     nullptr, static_cast<int>(LedgerViolation::MarkedNotPending)},
    {"completed with its cancel routine installed",
     [](DeviceObject*, Request& r) {
         // The cancel routine is never taken back, so completeKept's completion happens with it
         // still installed.
         r.markPending();
         r.setCancelRoutine(cancelKept);
         g_kept = &r;
         return Status::Pending;
     },
     completeKept, static_cast<int>(LedgerViolation::CompletedWithCancelRoutine)},
    {"left pending at its handle's close",
     [](DeviceObject*, Request& r) {
         // There is no cancel routine, so the request waits until closeThenComplete has sent the
         // Close.
         r.markPending();
         g_kept = &r;
         return Status::Pending;
     },
     closeThenComplete, static_cast<int>(LedgerViolation::PendingAtClose)},
    {"sound: pending with a cancel routine, cancelled",
     [](DeviceObject*, Request& r) {
         // Same setup as the cancel-routine case, but here cancelIt finishes it through the
         // routine, so nothing is counted.
         r.markPending();
         r.setCancelRoutine(cancelKept);
         g_kept = &r;
         return Status::Pending;
     },
     cancelIt, -1},
};

class RequestLedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved so TearDown can put back whatever mode the rest of the suite runs in.
        previous_ = ledgerMode();
        // Count mode records violations instead of stopping, so every faulty case can run to its
        // checks.
        setLedgerMode(LedgerMode::Count);
        device_ = createDevice(&driver_, 0).value();
        // The Close sent by closeThenComplete needs a routine that completes it at once.
        driver_.setDispatch(MajorFunction::Close, [](DeviceObject*, Request& r) {
            r.complete(Status::Success, 0);
            return Status::Success;
        });
    }
    void TearDown() override {
        deleteDevice(device_);
        // Turns forced pending off again, so a later test does not inherit the 100 percent
        // setting.
        setForcedPending(0, 0);
        setLedgerMode(previous_);
    }

    LedgerMode previous_ = LedgerMode::Off;
    DriverObject driver_{"faulty"};
    DeviceObject* device_ = nullptr;
};

TEST_F(RequestLedgerTest, CatchesEachViolationOnce) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Clears the figures so each case is judged on its own requests.
        resetLedger();
        g_kept = nullptr;
        driver_.setDispatch(MajorFunction::DeviceControl, c.dispatch);
        // Lives for one iteration; closeThenComplete sends its Close against this object's
        // address.
        FileObject file{7, nullptr};
        auto request = Request::deviceControl(0x222000, {}, 4);
        request->setFileObject(&file);
        int notified = 0;
        // A request must notify its issuer exactly once, even when a driver completes it twice.
        request->setCompletionNotification([&notified](Request&) { ++notified; });
        callDriver(device_, *request);
        if (c.after != nullptr) {
            c.after(device_, &file);
        }
        EXPECT_TRUE(request->isFinished());
        EXPECT_EQ(notified, 1);
        const LedgerFigures f = ledgerFigures();
        for (std::size_t k = 0; k < kLedgerViolationKinds; ++k) {
            // For the sound case c.violation is -1, so no k matches and every kind must be zero.
            EXPECT_EQ(f.violations[k], static_cast<int>(k) == c.violation ? 1u : 0u)
                << ledgerViolationName(static_cast<LedgerViolation>(k)) << "\n"
                << ledgerText();
        }
        // GE, not EQ: the close case dispatches and finishes the Close request as well.
        EXPECT_GE(f.dispatched, 1u);
        EXPECT_GE(f.finished, 1u);
    }
    // The sound case went through every step the ledger records.
    const LedgerFigures f = ledgerFigures();
    // The pended, cancelSet and cancelled counts each being one confirms the last case went
    // through every step.
    EXPECT_EQ(f.pended, 1u);
    EXPECT_EQ(f.cancelSet, 1u);
    EXPECT_EQ(f.cancelled, 1u);
}

// The upper routine never marks the request pending itself but returns the Pending it got from
// below; the ledger must accept that.
TEST_F(RequestLedgerTest, APendingLevelBelowMayBePassedUp) {
    resetLedger();
    DriverObject lowerDriver("lower");
    DeviceObject* lower = createDevice(&lowerDriver, 0).value();
    // Attaching returns the device the new one now sits on, which here is lower.
    ASSERT_EQ(attachDeviceToDeviceStack(device_, lower), lower);
    lowerDriver.setDispatch(MajorFunction::DeviceControl, [](DeviceObject*, Request& r) {
        r.markPending();
        g_kept = &r;
        return Status::Pending;
    });
    driver_.setDispatch(MajorFunction::DeviceControl, [](DeviceObject* d, Request& r) {
        // Forwards the same request and hands back the lower driver's status unchanged.
        return callDriver(d->lowerDevice(), r);
    });
    auto request = Request::deviceControl(0x222000, {}, 4);
    EXPECT_EQ(callDriver(device_, *request), Status::Pending);
    // completeKept ignores its arguments, so null is enough here.
    completeKept(nullptr, nullptr);
    EXPECT_TRUE(request->isFinished());
    EXPECT_EQ(ledgerFigures().totalViolations(), 0u) << ledgerText();
    // Detached before deletion; device_ itself is deleted in TearDown.
    detachDevice(lower);
    deleteDevice(lower);
}

TEST_F(RequestLedgerTest, ForcedPendingDefersACompletionAtOnceToTheWorker) {
    driver_.setDispatch(MajorFunction::DeviceControl, [](DeviceObject*, Request& r) {
        r.complete(Status::Success, 3);
        return Status::Success;
    });
    struct Outcome {
        unsigned percent;
        Status returned;
        bool otherThread;
    };
    // At 0 percent the immediate completion notifies on this thread and Success comes back. At 100
    // percent callDriver returns Pending and the notification arrives from another thread.
    for (const Outcome& o :
         {Outcome{0, Status::Success, false}, Outcome{100, Status::Pending, true}}) {
        setForcedPending(o.percent, 1);
        auto request = Request::deviceControl(0x222000, {}, 4);
        // The promise lets the test block until the notification runs, whichever thread runs it.
        std::promise<std::thread::id> notifiedOn;
        request->setCompletionNotification(
            [&notifiedOn](Request&) { notifiedOn.set_value(std::this_thread::get_id()); });
        EXPECT_EQ(callDriver(device_, *request), o.returned) << o.percent;
        EXPECT_EQ(notifiedOn.get_future().get() != std::this_thread::get_id(), o.otherThread)
            << o.percent;
        // The information the routine set, 3, survives whether or not completion was deferred.
        EXPECT_EQ(request->information(), 3u);
    }
    // Forced pending must not itself show up as a driver fault.
    EXPECT_EQ(ledgerFigures().totalViolations(), 0u) << ledgerText();
}

}  // namespace
}  // namespace vexa::kernel
