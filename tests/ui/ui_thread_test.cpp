// Calls from worker threads into the dialog thread: they run there, in order, and
// never leave a worker waiting forever, also while the dialog thread waits for
// those very workers, sits in a modal loop or a message box, or shuts down.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/ui_thread.h"
#include "tests/ui/demo_dialog.h"
#include "tests/ui/headless_session.h"

namespace vexa::test {
namespace {

// Four workers each make 200 invokes, and each invoke returns only once the call has run. The
// dialog thread is blocked in join, so the joins themselves must serve those calls. counter then
// reaches 4 × 200 = 800 with no lock, because every call runs on one thread, and wrongThread
// counts any call that ran on another thread.
TEST(UiThread, InvokeRunsOnTheDialogThreadWhileItJoinsTheWorkers) {
    ui::UiThread ui;
    // The UiThread is constructed on this thread, which the test treats as the dialog thread.
    const auto dialogThread = std::this_thread::get_id();
    int counter = 0;  // touched on the dialog thread only
    std::atomic<int> wrongThread{0};
    std::vector<std::unique_ptr<ui::WorkerThread>> workers;
    for (int w = 0; w < 4; ++w) {
        workers.push_back(std::make_unique<ui::WorkerThread>(ui, [&] {
            for (int i = 0; i < 200; ++i) {
                // ASSERT_TRUE inside the worker's lambda only returns from that lambda. A refused
                // invoke therefore ends that worker's loop early, and the shortfall shows up in
                // counter instead.
                ASSERT_TRUE(ui.invoke([&] {
                    if (std::this_thread::get_id() != dialogThread) {
                        ++wrongThread;
                    }
                    ++counter;
                }));
            }
        }));
    }
    for (auto& worker : workers) {
        worker->join();  // would hang if the calls were not served meanwhile
    }
    EXPECT_EQ(counter, 800);
    EXPECT_EQ(wrongThread.load(), 0);
}

// When invoke is called from the dialog thread itself, the call has already run by the time it
// returns true; it is not queued.
TEST(UiThread, InvokeOnTheDialogThreadRunsAtOnce) {
    ui::UiThread ui;
    bool ran = false;
    EXPECT_TRUE(ui.invoke([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// The poster is joined before serve(), so all 100 calls are queued before any of them runs. The
// vector needs no lock, because posting and running never overlap. Running them in FIFO order
// yields 0..99.
TEST(UiThread, PostedCallsRunInOrder) {
    ui::UiThread ui;
    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            ui.post([&order, i] { order.push_back(i); });
        }
    });
    poster.join();
    ui.serve();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
}

// There are 4 workers × 50 invokes = 200 calls. serveUntil runs calls only until 20 have run.
// shutdown then makes every waiting invoke, and every later one, return false. So 20 ran plus 180
// refused covers all 200.
TEST(UiThread, ShutdownReleasesWaitingInvokersAndRefusesLaterCalls) {
    auto ui = std::make_unique<ui::UiThread>();
    std::atomic<int> refused{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (ui->invoke([&] { ++ran; })) {
                    continue;
                }
                ++refused;
            }
        });
    }
    // Serve some (no call runs after the condition holds), then shut down while
    // others wait.
    ui->serveUntil([&] { return ran.load() >= 20; });
    ui->shutdown();
    for (auto& t : workers) {
        t.join();
    }
    // The check is exactly 20 rather than at least 20. It holds only because serveUntil stops
    // serving as soon as its condition is met.
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(refused.load(), 180);
    EXPECT_FALSE(ui->invoke([] {}));
    EXPECT_FALSE(ui->post([] {}));
}

// notify wakes serveUntil so that it checks the predicate again. If the setter finishes first, the
// first check already sees true. The second call's predicate is never true, so it gives up after
// its 1 ms limit and returns false.
TEST(UiThread, ServeUntilWakesOnNotifyAndHonoursItsLimit) {
    ui::UiThread ui;
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        flag.store(true);
        ui.notify();
    });
    EXPECT_TRUE(ui.serveUntil([&] { return flag.load(); }));
    setter.join();
    EXPECT_FALSE(ui.serveUntil([] { return false; }, std::chrono::milliseconds(1)));
}

// Three workers each write row w, column 1, 100 times and post kMsgErrorStatus after every write.
// Meanwhile the dialog thread sits in a box, then in join, and both must serve the writes. written
// = 3 × 100 = 300 means no invoke was refused.
TEST(DialogCalls, WorkersWriteControlsWhileTheDialogRunsAndJoinsThem) {
    HeadlessSession s("", /*open=*/true);
    DemoDialog dialog;
    std::vector<std::unique_ptr<ui::WorkerThread>> workers;
    std::atomic<int> written{0};
    s.steps->pushCall([&](ui::Application& app) {
        for (int w = 0; w < 3; ++w) {
            workers.push_back(std::make_unique<ui::WorkerThread>(app.ui(), [&, w] {
                for (int i = 0; i < 100; ++i) {
                    if (dialog.invoke(
                            [&] { dialog.listView(kView).setItemText(w, 1, std::to_string(i)); })) {
                        ++written;
                    }
                    dialog.postMessage(kMsgErrorStatus, static_cast<std::uintptr_t>(w), 0);
                }
            }));
        }
    });
    // A box is open while they write: its loop serves them.
    s.steps->pushLine("click 308");
    s.steps->pushLine("sleep 20");
    s.steps->pushLine("answer yes");
    s.steps->pushCall([&](ui::Application&) {
        for (auto& worker : workers) {
            worker->join();
        }
    });
    // Worker 2's last write is i = 99, so this text appears only after every write to row 2 has
    // run.
    s.steps->pushLine("wait-for 305 \"row2 | 99\"");
    s.steps->pushLine("click 1");
    s.steps->close();
    EXPECT_EQ(dialog.doModal(), ui::kIdOk);
    EXPECT_FALSE(s.failed()) << s.failure();
    EXPECT_EQ(written.load(), 300);
}

// doModal returns only after the window is destroyed, so an invoke from another thread is refused.
// ran starts as true, so only a false return can pass the check.
TEST(DialogCalls, InvokeAfterTheWindowIsGoneDoesNotRun) {
    HeadlessSession s("click 1\n");
    DemoDialog dialog;
    EXPECT_EQ(dialog.doModal(), ui::kIdOk);
    bool ran = true;
    std::thread([&] { ran = dialog.invoke([] {}); }).join();
    EXPECT_FALSE(ran);
}

// stop is set only after doModal returns. So the worker keeps invoking across the window's end,
// and its join must not wait for calls that no one will serve anymore.
TEST(DialogCalls, WorkerStillWritingWhenTheDialogEndsIsJoinedWithoutDeadlock) {
    HeadlessSession s("", /*open=*/true);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    {
        DemoDialog dialog;
        std::unique_ptr<ui::WorkerThread> worker;
        s.steps->pushCall([&](ui::Application& app) {
            worker = std::make_unique<ui::WorkerThread>(app.ui(), [&] {
                while (!stop.load()) {
                    // Once the window is gone, invoke returns false without running the call. The
                    // yield keeps the refused loop from monopolising a core until stop is seen.
                    if (!dialog.invoke([&] { dialog.setItemText(kResult, "busy"); })) {
                        ++refused;
                        std::this_thread::yield();
                    }
                }
            });
        });
        s.steps->pushLine("wait-for 303 busy");
        s.steps->pushLine("click 1");
        s.steps->close();
        EXPECT_EQ(dialog.doModal(), ui::kIdOk);
        // The window is gone; the worker's calls are refused until it stops.
        stop.store(true);
        worker->join();
    }
    EXPECT_FALSE(s.failed()) << s.failure();
}

}  // namespace
}  // namespace vexa::test
