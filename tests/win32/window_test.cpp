// Windows and message queues: ownership by thread, posting from other threads,
// taking, filtering and dispatching messages, quit, limits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32/window.h"

namespace {

// Collects every message that record receives for a window.
struct Seen {
    std::vector<VexaMessage> messages;
    void* user = nullptr;
};

// Records the message with its last field zeroed and returns the message number plus one, so a
// dispatch result of 0x9001 shows that record handled a 0x9000 message.
intptr_t record(VexaWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->messages.push_back(VexaMessage{window, message, wParam, lParam, 0});
    return static_cast<intptr_t>(message) + 1;
}

// Takes every queued message without waiting.
std::vector<VexaMessage> drain(VexaWindow window = nullptr, uint32_t first = 0, uint32_t last = 0) {
    std::vector<VexaMessage> out;
    VexaMessage m;
    while (VexaPeekMessage(&m, window, first, last, VEXA_PM_REMOVE) == 1) {
        out.push_back(m);
    }
    return out;
}

class WindowTest : public ::testing::Test {
protected:
    // Draining first keeps messages left in the queue from reaching the next test. Then every
    // window made by the test is destroyed.
    void TearDown() override {
        drain();
        for (VexaWindow w : made_) {
            VexaDestroyWindow(w);
        }
    }
    // Without a Seen, the window gets no callback.
    VexaWindow make(Seen* seen = nullptr) {
        VexaWindow w = VexaCreateWindow(seen != nullptr ? &record : nullptr, seen);
        EXPECT_NE(w, nullptr);
        made_.push_back(w);
        return w;
    }
    std::vector<VexaWindow> made_;
};

TEST_F(WindowTest, PostedFromAnotherThreadTakenInOrderAndDispatchedOnTheOwner) {
    Seen seen;
    VexaWindow w = make(&seen);
    EXPECT_EQ(VexaIsWindow(w), 1);
    EXPECT_NE(VexaWindowThreadId(w), 0u);
    // The poster is joined before any wait, so all five messages are already queued.
    // VexaWaitMessage(0) then answers 1 at once, and each dispatch runs record on this thread.
    std::thread poster([w] {
        for (uintptr_t i = 0; i < 5; ++i) {
            EXPECT_EQ(VexaPostMessage(w, 0x9000, i, -static_cast<intptr_t>(i)), 1);
        }
    });
    poster.join();
    EXPECT_EQ(VexaWaitMessage(0), 1);
    for (uintptr_t i = 0; i < 5; ++i) {
        VexaMessage m;
        ASSERT_EQ(VexaGetMessage(&m, nullptr, 0, 0), 1);
        EXPECT_EQ(m.window, w);
        EXPECT_EQ(m.wParam, i);
        EXPECT_EQ(VexaDispatchMessage(&m), 0x9001);
    }
    ASSERT_EQ(seen.messages.size(), 5u);
    EXPECT_EQ(seen.messages[4].lParam, -4);
    // With the queue emptied, a zero wait returns 0.
    EXPECT_EQ(VexaWaitMessage(0), 0);
}

TEST_F(WindowTest, FiltersByWindowAndRangeAndPeekCanLeaveTheMessage) {
    VexaWindow a = make();
    VexaWindow b = make();
    VexaPostMessage(a, 0x9000, 1, 0);
    VexaPostMessage(b, 0x9001, 2, 0);
    VexaPostMessage(a, 0x9001, 3, 0);

    VexaMessage m;
    // NOREMOVE leaves b's message in place. The 0x9001-only filter then takes that same message,
    // because it is the first 0x9001 of any window.
    ASSERT_EQ(VexaPeekMessage(&m, b, 0, 0, VEXA_PM_NOREMOVE), 1);
    EXPECT_EQ(m.wParam, 2u);
    ASSERT_EQ(VexaPeekMessage(&m, nullptr, 0x9001, 0x9001, VEXA_PM_REMOVE), 1);
    EXPECT_EQ(m.wParam, 2u);  // the first 0x9001 of any window
    const auto rest = drain(a);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].wParam, 1u);
    EXPECT_EQ(rest[1].wParam, 3u);
    EXPECT_EQ(VexaPeekMessage(&m, nullptr, 0, 0, VEXA_PM_REMOVE), 0);
}

// The quit is taken after the message posted before it. GetMessage returns 0 for it, with the code
// 7 in wParam, and it is delivered only once.
TEST_F(WindowTest, QuitComesAfterTheQueuedMessages) {
    VexaWindow w = make();
    VexaPostMessage(w, 0x9000, 1, 0);
    VexaPostQuitMessage(7);
    VexaMessage m;
    EXPECT_EQ(VexaGetMessage(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(VexaGetMessage(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.message, VEXA_WM_QUIT);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(VexaWaitMessage(0), 0);  // taken once
}

// The flag is set just before GetMessage. The post usually arrives while the call is blocked, and
// the result is the same if it arrives sooner.
TEST_F(WindowTest, GetMessageWaitsForAPostFromAnotherThread) {
    VexaWindow w = make();
    std::atomic<bool> waiting{false};
    std::thread poster([&] {
        while (!waiting.load()) {
            std::this_thread::yield();
        }
        VexaPostMessage(w, 0x9001, 9, 0);
    });
    waiting = true;
    VexaMessage m;
    ASSERT_EQ(VexaGetMessage(&m, w, 0, 0), 1);
    EXPECT_EQ(m.wParam, 9u);
    poster.join();
}

// Another thread can neither destroy w nor take its messages, and GetMessage there returns -1.
// After the owner destroys it, posts to it fail, and so do posts to null and to a handle never
// created. Dispatching to it returns 0.
TEST_F(WindowTest, DestroyedWindowsAndWindowsOfOtherThreads) {
    VexaWindow w = make();
    VexaPostMessage(w, 0x9000, 1, 0);
    std::thread other([w] {
        EXPECT_EQ(VexaDestroyWindow(w), 0);  // not its window
        VexaMessage m;
        EXPECT_EQ(VexaGetMessage(&m, w, 0, 0), -1);
    });
    other.join();
    EXPECT_EQ(VexaDestroyWindow(w), 1);
    EXPECT_EQ(VexaIsWindow(w), 0);
    EXPECT_EQ(VexaPostMessage(w, 0x9000, 2, 0), 0);
    EXPECT_TRUE(drain().empty());  // its queued message went with it
    EXPECT_EQ(VexaPostMessage(nullptr, 0x9000, 0, 0), 0);
    EXPECT_EQ(VexaPostMessage(reinterpret_cast<VexaWindow>(0x1234), 0x9000, 0, 0), 0);
    VexaMessage m{w, 0x9000, 0, 0, 0};
    EXPECT_EQ(VexaDispatchMessage(&m), 0);
}

// A window made on a thread is gone once that thread ends.
TEST_F(WindowTest, ThreadEndingTakesItsWindowsWithIt) {
    VexaWindow left = nullptr;
    std::thread owner([&] { left = VexaCreateWindow(nullptr, nullptr); });
    owner.join();
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(VexaIsWindow(left), 0);
    EXPECT_EQ(VexaPostMessage(left, 0x9000, 0, 0), 0);
}

// VEXA_MAX_POSTED_MESSAGES posts fill the queue, and the next post is refused. Taking one message
// frees room for exactly one more.
TEST_F(WindowTest, AFullQueueRefusesFurtherPosts) {
    VexaWindow w = make();
    for (uint32_t i = 0; i < VEXA_MAX_POSTED_MESSAGES; ++i) {
        ASSERT_EQ(VexaPostMessage(w, 0x9000, i, 0), 1);
    }
    EXPECT_EQ(VexaPostMessage(w, 0x9000, 0, 0), 0);
    VexaMessage m;
    ASSERT_EQ(VexaGetMessage(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(VexaPostMessage(w, 0x9000, 0, 0), 1);
}

// Several posters at once: nothing lost, each poster's messages in its order.
TEST_F(WindowTest, ManyPostersLoseNothing) {
    // lParam carries the poster's number and wParam its sequence. next[p] checks that each
    // poster's messages arrive in order, while messages of different posters may interleave.
    // Taking runs while posting is still going on.
    VexaWindow w = make();
    constexpr int kPosters = 4;
    constexpr uintptr_t kEach = 500;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([w, p] {
            for (uintptr_t i = 0; i < kEach; ++i) {
                EXPECT_EQ(VexaPostMessage(w, 0x9000, i, p), 1);
            }
        });
    }
    std::vector<uintptr_t> next(kPosters, 0);
    for (uintptr_t n = 0; n < kPosters * kEach; ++n) {
        VexaMessage m;
        ASSERT_EQ(VexaGetMessage(&m, w, 0, 0), 1);
        ASSERT_EQ(m.wParam, next[static_cast<std::size_t>(m.lParam)]++);
    }
    for (auto& t : posters) {
        t.join();
    }
}

}  // namespace
