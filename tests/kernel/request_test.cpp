/*
 * Exercises Request on its way through a device stack: completion routines running from the
 * innermost level outward, MoreProcessingRequired halting that walk until a level completes again,
 * forwardAndWait blocking a middle driver until a lower one completes on another thread, and the
 * refusal and double-completion paths. StackTest builds PDO, middle and top, and sends from top
 * with a notification counter; g_trace records the order in which steps ran. The remaining tests
 * cover the device control system buffer (sizing, zeroing between requests, declared written
 * ranges) and how completion removes a cancel routine.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/device.h"
#include "platform/kernel/event.h"
#include "platform/kernel/log.h"
#include "platform/kernel/request_ledger.h"
#include "tests/kernel/fake_physical_device.h"

namespace vexa::kernel {
namespace {

using test::FakePhysicalDevice;

// Ordered record of completion steps; each test that reads it clears it first.
std::vector<std::string> g_trace;

// A stack of PDO <- middle <- top; each driver has its own dispatch routines.
class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_trace.clear();
        pdo = createPhysicalDevice(&physical).value();
        middle = createDevice(&middleDriver, 0).value();
        top = createDevice(&topDriver, 0).value();
        // The second attach also names pdo but lands on the current top of the stack, so it
        // returns middle.
        ASSERT_EQ(attachDeviceToDeviceStack(middle, pdo), pdo);
        ASSERT_EQ(attachDeviceToDeviceStack(top, pdo), middle);
    }
    void TearDown() override {
        // Both pairs are undone before any device is deleted, upper pair first.
        detachDevice(middle);
        detachDevice(pdo);
        deleteDevice(top);
        deleteDevice(middle);
        deleteDevice(pdo);
    }

    // Sends from the issuer and counts notifications.
    Status send(Request& request) {
        // Counts notifications at the issuer's level; they are sent only once the request is
        // finished.
        request.setCompletionNotification([this](Request&) { ++notifications; });
        return callDriver(top, request);
    }

    FakePhysicalDevice physical;
    DriverObject middleDriver{"middle"};
    DriverObject topDriver{"top"};
    DeviceObject* pdo = nullptr;
    DeviceObject* middle = nullptr;
    DeviceObject* top = nullptr;
    int notifications = 0;
};

// Installs a top-level step that records the status it sees and returns Success so completion
// keeps going. It then sends the same request to the device below.
Status passDownWithStep(DeviceObject* device, Request& request) {
    request.setCompletionRoutine(
        [](DeviceObject*, Request& r, void*) {
            g_trace.push_back("top step " + std::string(statusName(r.status())));
            return Status::Success;
        },
        nullptr);
    return callDriver(device->lowerDevice(), request);
}

TEST_F(StackTest, StepsRunInnermostFirstAndMoreProcessingRequiredKeepsTheRequest) {
    topDriver.setDispatch(MajorFunction::Pnp, passDownWithStep);
    // Static so the captureless completion routine can hand the request back to the test body.
    static Request* kept;
    middleDriver.setDispatch(MajorFunction::Pnp, [](DeviceObject* device, Request& request) {
        request.setCompletionRoutine(
            [](DeviceObject* d, Request& r, void* context) {
                g_trace.push_back("middle step");
                EXPECT_EQ(d, static_cast<DeviceObject*>(context));
                EXPECT_EQ(r.currentDevice(), d);
                kept = &r;
                // Stops completion here: the top step and the issuer notification wait until the
                // middle driver completes again.
                return Status::MoreProcessingRequired;
            },
            device);
        return callDriver(device->lowerDevice(), request);
    });

    auto request = Request::pnp(PnpMinor::StartDevice);
    // A new PnP request starts out NotSupported.
    EXPECT_EQ(request->status(), Status::NotSupported);
    EXPECT_EQ(send(*request), Status::Success);  // the PDO completed it at once
    EXPECT_EQ(g_trace, std::vector<std::string>{"middle step"});
    EXPECT_EQ(notifications, 0);
    ASSERT_EQ(kept, request.get());
    // Halted completion leaves the request positioned at the level that halted it.
    EXPECT_EQ(request->currentDevice(), middle);

    // The middle driver finishes its own work and completes the request again.
    request->complete(Status::Unsuccessful, 42);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"middle step", "top step Unsuccessful"}));
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(request->isFinished());
    EXPECT_EQ(request->information(), 42u);
    EXPECT_EQ(request->currentDevice(), nullptr);
}

// Hands the request the lower driver kept from the issuer thread to the test thread.
Request* g_pended = nullptr;
Event g_pendedEvent;

TEST(ForwardAndWaitTest, WaitsForALowerDriverThatCompletesOnAnotherThread) {
    g_trace.clear();
    DriverObject lowerDriver("lower"), middleDriver("middle"), topDriver("top");
    DeviceObject* lower = createDevice(&lowerDriver, 0).value();
    DeviceObject* middle = createDevice(&middleDriver, 0).value();
    DeviceObject* top = createDevice(&topDriver, 0).value();
    ASSERT_EQ(attachDeviceToDeviceStack(middle, lower), lower);
    ASSERT_EQ(attachDeviceToDeviceStack(top, lower), middle);

    g_pended = nullptr;
    // Reset because these globals outlive each test.
    g_pendedEvent.reset();
    lowerDriver.setDispatch(MajorFunction::Pnp, [](DeviceObject*, Request& request) {
        request.markPending();
        g_pended = &request;
        g_pendedEvent.set();
        return Status::Pending;
    });
    middleDriver.setDispatch(MajorFunction::Pnp, [](DeviceObject* device, Request& request) {
        // Blocks the issuer thread until the lower driver completes, then returns its status.
        const Status lowerStatus = forwardAndWait(device->lowerDevice(), request);
        g_trace.push_back(std::string("lower said ") + statusName(lowerStatus));
        // This completion, not the lower one, lets the top step run; the trace order at 343 shows
        // this.
        request.complete(lowerStatus, 7);
        return lowerStatus;
    });
    topDriver.setDispatch(MajorFunction::Pnp, passDownWithStep);

    auto request = Request::pnp(PnpMinor::QueryCapabilities);
    int notifications = 0;
    request->setCompletionNotification([&](Request&) { ++notifications; });
    // Pending is only a starting value; the issuer thread overwrites it.
    Status sent = Status::Pending;
    std::thread issuer([&] { sent = callDriver(top, *request); });
    // Ensures the lower driver has stored g_pended before the test thread touches it.
    g_pendedEvent.wait();
    EXPECT_TRUE(g_pended->isPending());
    EXPECT_EQ(g_pended->currentDevice(), lower);
    g_pended->complete(Status::Success, 0);  // the lower driver's later completion
    // The join orders the issuer's write of sent before the reads below.
    issuer.join();

    EXPECT_EQ(sent, Status::Success);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"lower said Success", "top step Success"}));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(request->information(), 7u);
    detachDevice(middle);
    detachDevice(lower);
    for (DeviceObject* d : {top, middle, lower}) {
        deleteDevice(d);
    }
}

// No DeviceControl routine is set on top, so the request is refused, its status set and the issuer
// notified once.
TEST_F(StackTest, ADriverWithoutADispatchRoutineRefusesTheRequest) {
    auto request = Request::create(MajorFunction::DeviceControl);
    EXPECT_EQ(send(*request), Status::InvalidDeviceRequest);
    EXPECT_EQ(request->status(), Status::InvalidDeviceRequest);
    EXPECT_EQ(notifications, 1);
    // A null target is refused before any dispatch happens.
    EXPECT_EQ(callDriver(nullptr, *request), Status::InvalidParameter);
}

TEST_F(StackTest, SecondCompletionIsAFault) {
    topDriver.setDispatch(MajorFunction::DeviceControl, [](DeviceObject*, Request& request) {
        request.complete(Status::Success, 4);
        return Status::Success;
    });
    auto request = Request::deviceControl(0x222004, {}, 4);
    send(*request);
    ASSERT_EQ(notifications, 1);
#ifndef NDEBUG
    // The request ledger of a debug build, or the kernel's own check after it.
    EXPECT_DEATH(request->complete(Status::Cancelled, 0), "completed.twice");
#else
    std::vector<std::string> lines;
    setLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
    // With a log sink in place, a second completion in this build only logs a line. Status,
    // information and the notification count all stay as the first completion left them.
    request->complete(Status::Cancelled, 0);
    // Sink removed before the asserts, so an early failure leaves no capture pointing at this
    // frame.
    setLogSink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("completed twice"), std::string::npos);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(request->status(), Status::Success);
    EXPECT_EQ(request->information(), 4u);
#endif
}

TEST(RequestTest, DeviceControlBufferHoldsTheInputAndRoomForTheOutput) {
    const std::uint8_t input[] = {1, 2, 3};
    auto r = Request::deviceControl(0x1234, input, 8);
    EXPECT_EQ(r->majorFunction(), MajorFunction::DeviceControl);
    EXPECT_EQ(r->controlCode(), 0x1234u);
    EXPECT_EQ(r->inputLength(), 3u);
    EXPECT_EQ(r->outputLength(), 8u);
    ASSERT_EQ(r->systemBufferSize(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(r->systemBuffer(), r->systemBuffer() + 8),
              (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Request::deviceControl(1, input, 1)->systemBufferSize(), 3u);
    // A new device control request starts out Success, unlike a PnP one.
    EXPECT_EQ(r->status(), Status::Success);
}

// Large system buffers are kept for the next request: whatever a request left in
// one (its input, what a driver wrote, declared or not) must never reach the next.
TEST(RequestTest, ALargeBufferComesBackZeroedWhateverItsLastRequestWrote) {
    // Size used for every request here, at or above the size whose buffer is kept.
    constexpr std::size_t kLarge = 409616;
    const std::vector<std::uint8_t> input(64, 0x5A);
    struct Case {
        const char* name;
        // What the driver does with the buffer before the request goes.
        std::function<void(Request&)> driver;
    };
    // Each case runs three rounds, so every round after the first receives a buffer the previous
    // round's driver touched.
    const Case cases[] = {
        {"writes without clearing",
         [](Request& r) {
             // Undeclared writes, including the last byte, must still be gone by the next round.
             std::memset(r.systemBuffer() + 1000, 0x11, 5000);
             r.systemBuffer()[kLarge - 1] = 0x22;
         }},
        {"clears and declares its writes",
         [](Request& r) {
             r.clearSystemBuffer();
             std::memset(r.systemBuffer() + 204800, 0x33, 256);
             // Declares the range it wrote after clearing the buffer.
             r.noteWritten(204800, 256);
         }},
        {"declares more ranges than are kept",
         [](Request& r) {
             r.clearSystemBuffer();
             // One byte noted every 100000 bytes: offsets 0 to 400000, five ranges.
             for (std::size_t at = 0; at < kLarge; at += 100000) {
                 r.systemBuffer()[at] = 0x44;
                 r.noteWritten(at, 1);
             }
         }},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            auto r = Request::deviceControl(0x1234, input, kLarge);
            ASSERT_EQ(r->systemBufferSize(), kLarge);
            const std::uint8_t* b = r->systemBuffer();
            // Only the 64 input bytes may be nonzero, and they must hold this request's input.
            EXPECT_TRUE(std::all_of(b, b + input.size(), [](auto v) { return v == 0x5A; }))
                << c.name;
            EXPECT_TRUE(std::all_of(b + input.size(), b + kLarge, [](auto v) { return v == 0; }))
                << c.name << ", round " << round;
            c.driver(*r);
        }
    }
}

TEST(RequestTest, AClearedBufferIsZeroAndTellsWhereItsDriverWrote) {
    const std::vector<std::uint8_t> input = {7, 0, 0, 0, 9};
    // Too large to be kept, and the 5-byte input fills only the start.
    auto r = Request::deviceControl(0x1234, input, 300000);
    ByteRanges written;
    // Before any declaration, writtenRanges reports nothing it can vouch for.
    EXPECT_FALSE(r->writtenRanges(&written));  // the driver has not declared anything
    // Zeroes the whole buffer, the input bytes included.
    r->clearSystemBuffer();
    const std::uint8_t* b = r->systemBuffer();
    EXPECT_TRUE(std::all_of(b, b + 300000, [](auto v) { return v == 0; }));
    r->systemBuffer()[100] = 1;
    r->noteWritten(100, 4);
    // Cut at the buffer's end: 300000 minus 299990 leaves a length of 10.
    r->noteWritten(299990, 100);  // cut at the buffer's end
    ASSERT_TRUE(r->writtenRanges(&written));
    // The ranges come back in the order they were noted.
    ASSERT_EQ(written.count, 2);
    EXPECT_EQ(written.ranges[0].offset, 100u);
    EXPECT_EQ(written.ranges[0].length, 4u);
    EXPECT_EQ(written.ranges[1].offset, 299990u);
    EXPECT_EQ(written.ranges[1].length, 10u);
    // kMax further notes take the count past what ByteRanges holds, so writtenRanges gives up.
    for (int i = 0; i < ByteRanges::kMax; ++i) {
        r->noteWritten(1000 + 10 * i, 1);
    }
    EXPECT_FALSE(r->writtenRanges(&written));  // too many to say: anywhere
}

TEST(RequestTest, CompletionTakesAwayAForgottenCancelRoutine) {
    // A rule broken on purpose: the request ledger, which stops a debug build at
    // it, only counts it here.
    const ScopedLedgerMode ledgerCounts(LedgerMode::Count);
    // Static so the captureless cancel routine can count its calls.
    static int cancelCalls = 0;
    auto r = Request::create(MajorFunction::DeviceControl);
    r->setCancelRoutine([](DeviceObject*, Request&) RELEASE(globalCancelLock) {
        releaseCancelLock();
        ++cancelCalls;
    });
    // The cancel routine is still installed at completion; completion takes it away, so it never
    // runs.
    r->complete(Status::Success, 0);
    // Cancelling fails since no routine is left, yet the request is still marked cancelled.
    EXPECT_FALSE(cancelRequest(*r));
    EXPECT_TRUE(r->isCancelled());
    EXPECT_EQ(cancelCalls, 0);
}

}  // namespace
}  // namespace vexa::kernel
