// The notification thread on fake services: the order of notices and of message and
// callback within one, the window and callbacks as the application changes them,
// registration failures, the end of the thread, and how QorExit and the unloading of
// the library stop it. The test plays the driver: it completes the pending wait and
// answers the two fetches.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "dll/notification.h"
#include "fake_services.h"

namespace vexa::dll {
namespace {

using testing::FakeSystem;

constexpr std::int32_t kId = 3;
void* const kWindow1 = reinterpret_cast<void*>(0x1000);
void* const kWindow2 = reinterpret_cast<void*>(0x2000);

// One edge of a change record: record `r`, input slave 0x200 + `k`, point `p`.
struct Edge {
    int r;
    int k;
    int p;
    bool rising;
};

struct Batch {
    std::vector<Edge> edges;
    bool errorChanged = false;
};

// A callback's user value: where it logs and under which tag.
struct Tag {
    testing::FakeNotify* notify;
    const char* name;
    std::function<void()> during;  // runs inside the callback, after logging
};

void QORAPI logCallback(std::uint32_t deviceId, std::uintptr_t wParam, std::intptr_t lParam,
                        void* user) {
    auto* tag = static_cast<Tag*>(user);
    char line[96];
    std::snprintf(line, sizeof line, "cb %s %x %lx %lx", tag->name, deviceId,
                  static_cast<unsigned long>(wParam), static_cast<unsigned long>(lParam));
    tag->notify->append(line);
    if (tag->during) {
        tag->during();
    }
}

std::string msg(void* window, std::uint32_t message, std::uintptr_t w, std::intptr_t l) {
    char line[96];
    std::snprintf(line, sizeof line, "msg %p %x %lx %lx", window, message,
                  static_cast<unsigned long>(w), static_cast<unsigned long>(l));
    return line;
}
std::string cb(const char* tag, std::uintptr_t w, std::intptr_t l) {
    char line[96];
    std::snprintf(line, sizeof line, "cb %s %x %lx %lx", tag, static_cast<unsigned>(kId),
                  static_cast<unsigned long>(w), static_cast<unsigned long>(l));
    return line;
}
std::uintptr_t inputW(int k) {
    return (static_cast<std::uintptr_t>(0x200 + k) << 16) | kId;
}

class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys.addBoard(kId, "QOR000");
        sys.addBoard(5, "QOR001");
        lib = sys.makeLibrary();
        std::int16_t id = -1;
        ASSERT_EQ(lib->init("QOR000", &id), QOR_OK);
        // The driver's two fetches answer from the batch of the last completed wait.
        sys.devices.serve = [this](std::uint32_t code, void* block, std::uint32_t) {
            if (code == IOCTL_VEXA_GET_INPUT_CHANGE) {
                auto* changes = static_cast<VEXA_INPUT_CHANGE_BLOCK*>(block);
                for (const Edge& e : batch_.edges) {
                    auto& half = e.rising ? changes->rising : changes->falling;
                    half[e.r][e.k] |= std::uint64_t{1} << e.p;
                    changes->count =
                        std::max<std::int16_t>(changes->count, static_cast<std::int16_t>(e.r + 1));
                }
                changes->processId = 0;
            } else if (code == IOCTL_VEXA_GET_ERROR_CHANGE) {
                static_cast<VEXA_ERROR_CHANGE_BLOCK*>(block)->changed = batch_.errorChanged;
            } else if (code == IOCTL_VEXA_NOTIFY_INPUT_CHANGE) {
                notifyBlock_ = *static_cast<VEXA_NOTIFY_INPUT_BLOCK*>(block);
            }
        };
    }
    void TearDown() override {
        lib->detach(Library::Detach::kUnload);
        EXPECT_EQ(sys.notify.openThreads, 0);
        EXPECT_EQ(sys.notify.openEvents, 0);
        EXPECT_EQ(sys.devices.outstanding(), 0);
        EXPECT_TRUE(sys.devices.openHandles.empty());
    }
    // Completes the pending wait with `batch` as what the fetches find.
    void deliver(Batch batch) {
        {
            std::lock_guard<std::recursive_mutex> guard(sys.devices.lock);
            batch_ = std::move(batch);
        }
        ASSERT_TRUE(sys.devices.completeOverlapped());
    }
    std::vector<std::string> logAfter(std::size_t lines) {
        EXPECT_TRUE(sys.notify.waitForLog(lines));
        return sys.notify.log();
    }
    int sent(std::uint32_t code) {
        std::lock_guard<std::recursive_mutex> guard(sys.devices.lock);
        return static_cast<int>(
            std::count(sys.devices.codesSent.begin(), sys.devices.codesSent.end(), code));
    }
    DeviceSlot& slot() { return const_cast<DeviceSlot&>(lib->table().slots[0]); }

    FakeSystem sys;
    std::unique_ptr<Library> lib;
    Tag in{&sys.notify, "in", {}};
    Tag err{&sys.notify, "err", {}};
    Batch batch_;
    VEXA_NOTIFY_INPUT_BLOCK notifyBlock_{};
};

TEST_F(NotifyTest, NoticesComeByRecordSlaveAndPointEachMessageBeforeItsCallback) {
    ASSERT_EQ(setInputChangeCallBack(*lib, kId, &logCallback, &in), QOR_OK);
    ASSERT_EQ(setErrorStatusCallBack(*lib, kId, &logCallback, &err), QOR_OK);
    ASSERT_EQ(notifyInputChange(*lib, kId, 0x10205, 0x10000, 0x10003, kWindow1), QOR_OK);
    EXPECT_EQ(notifyBlock_.slaveId, 0x205);  // low 16 bits of every argument
    EXPECT_EQ(notifyBlock_.point, 0);
    EXPECT_EQ(notifyBlock_.kind, 3);
    EXPECT_EQ(notifyBlock_.processId, FakeSystem::kProcessId);
    EXPECT_EQ(sys.notify.threadsMade, 1);

    deliver({{{0, 5, 0, true},
              {1, 5, 0, false},
              // One record with several bits: slaves ascending, points ascending, the
              // rising notice of a point before its falling one.
              {2, 1, 63, false},
              {2, 1, 63, true},
              {2, 0, 2, true}},
             true});
    const std::vector<std::string> expected = {
        msg(kWindow1, 0x9000, inputW(5), 0x10000),
        cb("in", inputW(5), 0x10000),
        msg(kWindow1, 0x9000, inputW(5), 0x20000),
        cb("in", inputW(5), 0x20000),
        msg(kWindow1, 0x9000, inputW(0), 0x10002),
        cb("in", inputW(0), 0x10002),
        msg(kWindow1, 0x9000, inputW(1), 0x1003f),
        cb("in", inputW(1), 0x1003f),
        msg(kWindow1, 0x9000, inputW(1), 0x2003f),
        cb("in", inputW(1), 0x2003f),
        msg(kWindow1, 0x9001, kId, 0),
        cb("err", kId, 0),
    };
    EXPECT_EQ(logAfter(expected.size()), expected);
    // The thread waits again: one wait per pass.
    ASSERT_TRUE(sys.devices.waitOutstanding());
    EXPECT_EQ(sent(IOCTL_VEXA_WAIT_EVENT), 2);
    EXPECT_EQ(sent(IOCTL_VEXA_GET_INPUT_CHANGE), 1);
    EXPECT_EQ(sent(IOCTL_VEXA_GET_ERROR_CHANGE), 1);
}

TEST_F(NotifyTest, OnlyTheWayThatIsSetDeliversAndCallbacksAloneStartNothing) {
    ASSERT_EQ(setErrorStatusCallBack(*lib, kId, &logCallback, &err), QOR_OK);
    EXPECT_EQ(sys.notify.threadsMade, 0);
    EXPECT_EQ(sent(IOCTL_VEXA_WAIT_EVENT), 0);

    ASSERT_EQ(notifyErrorStatus(*lib, kId, 0, nullptr), QOR_OK);  // callback, no window
    deliver({{}, true});
    EXPECT_EQ(logAfter(1), (std::vector<std::string>{cb("err", kId, 0)}));

    ASSERT_EQ(setErrorStatusCallBack(*lib, kId, nullptr, nullptr), QOR_OK);
    ASSERT_EQ(notifyErrorStatus(*lib, kId, 0, kWindow2), QOR_OK);  // window, no callback
    deliver({{}, true});
    EXPECT_EQ(logAfter(2).back(), msg(kWindow2, 0x9001, kId, 0));
    EXPECT_EQ(sys.notify.threadsMade, 1);

    EXPECT_EQ(setInputChangeCallBack(*lib, 5, &logCallback, &in), QOR_ERR_ID);  // not open
    EXPECT_EQ(notifyErrorStatus(*lib, 5, 0, kWindow1), QOR_ERR_ID);
}

TEST_F(NotifyTest, ALaterWindowTakesAllNoticesAndARefusedRegistrationChangesNothing) {
    ASSERT_EQ(notifyInputChange(*lib, kId, 0x205, 0, 1, kWindow1), QOR_OK);
    ASSERT_EQ(notifyInputChange(*lib, kId, 0x206, 1, 1, kWindow2), QOR_OK);
    sys.devices.resultFor[IOCTL_VEXA_NOTIFY_INPUT_CHANGE] = QOR_ERR_BIT_NUMBER;
    EXPECT_EQ(notifyInputChange(*lib, kId, 0x205, 64, 1, kWindow1), QOR_ERR_BIT_NUMBER);
    sys.devices.failingCodes.insert(IOCTL_VEXA_NOTIFY_ERROR_STATUS);
    EXPECT_EQ(notifyErrorStatus(*lib, kId, 0, kWindow1), QOR_ERR_DRIVER_CALL);
    deliver({{{0, 6, 1, true}}, true});
    EXPECT_EQ(logAfter(2), (std::vector<std::string>{msg(kWindow2, 0x9000, inputW(6), 0x10001),
                                                     msg(kWindow2, 0x9001, kId, 0)}));
    EXPECT_EQ(sys.notify.threadsMade, 1);
}

TEST_F(NotifyTest, StoppingARegistrationAlsoStartsTheThread) {
    EXPECT_EQ(notifyErrorStatus(*lib, kId, 1, nullptr), QOR_OK);
    EXPECT_EQ(sys.notify.threadsMade, 1);
    EXPECT_TRUE(sys.devices.waitOutstanding());
}

TEST_F(NotifyTest, NoThreadGivesCreateThreadWithTheWindowSetAndTheNextCallTriesAgain) {
    sys.notify.failThreads = true;
    EXPECT_EQ(notifyErrorStatus(*lib, kId, 0, kWindow1), QOR_ERR_CREATE_THREAD);
    EXPECT_EQ(slot().notifyThread, kNoHandle);
    EXPECT_EQ(slot().notifyWindow.load(), kWindow1);
    sys.notify.failThreads = false;
    EXPECT_EQ(notifyErrorStatus(*lib, kId, 0, kWindow1), QOR_OK);
    EXPECT_EQ(sys.notify.threadsMade, 1);
}

TEST_F(NotifyTest, AFailedFetchEndsTheThreadAndNothingFollows) {
    ASSERT_EQ(notifyErrorStatus(*lib, kId, 0, kWindow1), QOR_OK);
    sys.devices.resultFor[IOCTL_VEXA_GET_INPUT_CHANGE] = QOR_ERR_NO_PROCESS;
    deliver({{}, true});
    while (slot().notify->threadEnded.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(sys.notify.log().empty());
    EXPECT_EQ(sent(IOCTL_VEXA_WAIT_EVENT), 1);
    EXPECT_EQ(sent(IOCTL_VEXA_GET_ERROR_CHANGE), 0);
    // The ended thread keeps its place: a later registration starts none.
    sys.devices.resultFor.clear();
    ASSERT_EQ(notifyErrorStatus(*lib, kId, 0, kWindow1), QOR_OK);
    EXPECT_EQ(sys.notify.threadsMade, 1);
    EXPECT_EQ(lib->exit(kId), QOR_OK);
}

TEST_F(NotifyTest, ExitWhileTheWaitIsPendingEndsTheWaitThenTheThreadThenTheBoard) {
    ASSERT_EQ(notifyErrorStatus(*lib, kId, 0, kWindow1), QOR_OK);
    ASSERT_TRUE(sys.devices.waitOutstanding());
    EXPECT_EQ(lib->exit(kId), QOR_OK);
    EXPECT_EQ(sys.devices.overlappedCancels, 1);
    EXPECT_EQ(sys.devices.outstanding(), 0);
    EXPECT_EQ(sys.notify.openThreads, 0);  // ended and joined before the exit went on
    EXPECT_EQ(sys.notify.openEvents, 0);
    EXPECT_EQ(sys.devices.codesSent.back(), IOCTL_VEXA_EXIT);
    EXPECT_TRUE(sys.devices.openHandles.empty());

    // Opened again: a new thread for the new open.
    std::int16_t id = -1;
    ASSERT_EQ(lib->init("QOR000", &id), QOR_OK);
    ASSERT_EQ(notifyErrorStatus(*lib, kId, 0, kWindow1), QOR_OK);
    EXPECT_EQ(sys.notify.threadsMade, 2);
}

// QorExit from a callback waits its second for the thread (itself), closes the board
// and the thread delivers nothing more; the thread closes the driver handle as it ends.
TEST_F(NotifyTest, ACallbackThatCallsExit) {
    std::atomic<QorResult> exited{12345};
    in.during = [&] { exited = lib->exit(kId); };
    ASSERT_EQ(setInputChangeCallBack(*lib, kId, &logCallback, &in), QOR_OK);
    ASSERT_EQ(notifyInputChange(*lib, kId, 0x205, 0, 3, nullptr), QOR_OK);
    deliver({{{0, 5, 0, true}, {1, 5, 0, false}}, true});
    while (exited == 12345) {
        std::this_thread::yield();
    }
    lib->detach(Library::Detach::kUnload);  // waits for the thread to be done
    EXPECT_EQ(exited, QOR_OK);
    EXPECT_EQ(sys.notify.log(), (std::vector<std::string>{cb("in", inputW(5), 0x10000)}));
    EXPECT_EQ(sent(IOCTL_VEXA_EXIT), 1);
    EXPECT_EQ(sent(IOCTL_VEXA_GET_ERROR_CHANGE), 0);
    EXPECT_FALSE(slot().open());
}

// A callback that blocks: QorExit goes on after about a second and closes the board
// with the driver; the handle stays with the thread until the callback returns.
TEST_F(NotifyTest, ExitLeavesTheHandleToAThreadStuckInACallback) {
    std::mutex gate;
    gate.lock();
    in.during = [&] { std::lock_guard<std::mutex> wait(gate); };
    ASSERT_EQ(setInputChangeCallBack(*lib, kId, &logCallback, &in), QOR_OK);
    ASSERT_EQ(notifyInputChange(*lib, kId, 0x205, 0, 3, nullptr), QOR_OK);
    deliver({{{0, 5, 0, true}}, false});
    ASSERT_TRUE(sys.notify.waitForLog(1));
    EXPECT_EQ(lib->exit(kId), QOR_OK);
    EXPECT_EQ(sent(IOCTL_VEXA_EXIT), 1);
    EXPECT_FALSE(slot().open());
    {
        std::lock_guard<std::recursive_mutex> guard(sys.devices.lock);
        EXPECT_EQ(sys.devices.openHandles.size(), 1u);
    }
    gate.unlock();
    lib->detach(Library::Detach::kUnload);
    EXPECT_TRUE(sys.devices.openHandles.empty());
    EXPECT_EQ(sent(IOCTL_VEXA_GET_ERROR_CHANGE), 0);
}

// Unloading waits for a callback in progress: the thread's code goes with the library.
TEST_F(NotifyTest, UnloadWaitsForACallbackInProgress) {
    std::mutex gate;
    gate.lock();
    std::atomic<bool> callbackReturned{false};
    in.during = [&] {
        std::lock_guard<std::mutex> wait(gate);
        callbackReturned = true;
    };
    ASSERT_EQ(setInputChangeCallBack(*lib, kId, &logCallback, &in), QOR_OK);
    ASSERT_EQ(notifyInputChange(*lib, kId, 0x205, 0, 3, nullptr), QOR_OK);
    deliver({{{0, 5, 0, true}}, false});
    ASSERT_TRUE(sys.notify.waitForLog(1));

    std::mutex seenLock;
    std::condition_variable seenCv;
    bool waiting = false;
    // Released only once the unload waits past the second that QorExit would give.
    sys.notify.onWaitForRunningThread = [&](std::uint32_t milliseconds) {
        if (milliseconds > 1) {
            std::lock_guard<std::mutex> guard(seenLock);
            waiting = true;
            seenCv.notify_all();
        }
    };
    std::atomic<bool> returnedBeforeDetach{false};
    std::thread unloader([&] {
        lib->detach(Library::Detach::kUnload);
        returnedBeforeDetach = callbackReturned.load();
    });
    {
        std::unique_lock<std::mutex> guard(seenLock);
        seenCv.wait(guard, [&] { return waiting; });
    }
    gate.unlock();
    unloader.join();
    sys.notify.onWaitForRunningThread = nullptr;
    EXPECT_TRUE(returnedBeforeDetach);
    EXPECT_EQ(sys.notify.openThreads, 0);
    EXPECT_EQ(sent(IOCTL_VEXA_EXIT), 1);
}

// At process exit a callback that does not return holds the exit up only as long as
// QorExit would: the board is closed with the driver, the thread is left running with
// the state it uses (detach says so), and an unload later still waits for it.
TEST_F(NotifyTest, ProcessExitLeavesAThreadStuckInACallback) {
    std::mutex gate;
    gate.lock();
    in.during = [&] { std::lock_guard<std::mutex> wait(gate); };
    ASSERT_EQ(setInputChangeCallBack(*lib, kId, &logCallback, &in), QOR_OK);
    ASSERT_EQ(notifyInputChange(*lib, kId, 0x205, 0, 3, nullptr), QOR_OK);
    deliver({{{0, 5, 0, true}}, false});
    ASSERT_TRUE(sys.notify.waitForLog(1));
    EXPECT_FALSE(lib->detach(Library::Detach::kProcessExit));
    EXPECT_EQ(sent(IOCTL_VEXA_EXIT), 1);
    EXPECT_FALSE(slot().open());
    EXPECT_EQ(sys.notify.openThreads, 1);
    gate.unlock();
    EXPECT_TRUE(lib->detach(Library::Detach::kUnload));
    EXPECT_EQ(sys.notify.openThreads, 0);
    EXPECT_TRUE(sys.devices.openHandles.empty());
}

}  // namespace
}  // namespace vexa::dll
