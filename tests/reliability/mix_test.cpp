// Mix: for a bounded time, export fuzzers (a 64-bit and, where the 32-bit build
// exists, a 32-bit process), two applications doing I/O with every input point
// registered, and plug-and-play and power operations on the board, all at once.
// The applications do what a careful application does: on 7 they reset the device
// and register again, on other failures they close the board and open it again.
// Passes when no process crashes, no sanitizer speaks in the host, no call of an
// application, no call of a fuzzer and no control command takes 10 s, and when the
// operations stop, the board works for everyone again: I/O and an input edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/app_process.h"
#include "tests/reliability/host_figures.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kStallMs = 10000;

// Operations on the board, drawn at random; each is a list of control commands.
// Commands that take the device away answer at once; the board goes when the last
// handle closes and is brought back by the next operation's first command when it
// can be (the host refuses what the board's state does not allow: status 1).
const std::vector<std::vector<std::string>> kOperations = {
    {"pnp 0 stop", "pnp 0 start"},
    {"pnp 0 query-remove", "pnp 0 cancel-remove"},
    {"pnp 0 query-stop", "pnp 0 cancel-stop"},
    {"power sleep", "power wake"},
    {"pnp 0 remove"},
    {"pnp 0 restart"},
    {"pnp 0 surprise-remove"},
    {"sim 0 unplug"},
};

long msSince(Clock::time_point from) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - from).count();
}

TEST(Mix, FuzzersPlugAndPlayAndSleepTogether) {
    Figures figures("mix");
    test::TempRoot root;
    auto started = test::HostProcess::start(root.path(), {"--board", "sim"});
    ASSERT_TRUE(started.ok()) << started.error();
    auto host = std::move(started).value();
    SimControl sim(root.path());
    const long seconds = pick(4L, 300L);

    // Fuzzers, bounded by time.
    std::vector<std::unique_ptr<test::ChildProcess>> fuzzers;
    std::vector<std::vector<std::string>> fuzzCommands = {
        {test::testProgramPath("reliability_export_fuzz_client")}};
#ifdef VEXA_TEST_FUZZ32
    fuzzCommands.push_back({VEXA_TEST_QEMU_I386, "-L", "/", VEXA_TEST_FUZZ32});
#endif
    for (std::size_t i = 0; i < fuzzCommands.size(); ++i) {
        std::vector<std::string> args = {"VEXA_ROOT=" + root.path()};
        args.insert(args.end(), fuzzCommands[i].begin(), fuzzCommands[i].end());
        args.insert(args.end(), {"QOR000", std::to_string(seed() + i), "100000000", "mix",
                                 "seconds=" + std::to_string(seconds)});
        auto child = test::spawnProgram("/usr/bin/env", args);
        ASSERT_TRUE(child.ok()) << child.error();
        fuzzers.push_back(std::move(child).value());
    }

    // Applications, each driven by a thread of its own.
    std::atomic<bool> stop{false};
    std::mutex figuresLock;  // guards slowestAppMs and appCalls
    long slowestAppMs = 0;
    std::map<std::string, long> appCalls;
    std::vector<std::unique_ptr<AppProcess>> apps;
    std::vector<std::thread> drivers;
    for (int i = 0; i < 2; ++i) {
        apps.push_back(AppProcess::start(root.path(), "QOR000"));
        ASSERT_TRUE(apps.back());
    }
    for (auto& app : apps) {
        drivers.emplace_back([&, a = app.get()] {
            bool open = false;
            while (!stop.load()) {
                auto call = [&](const std::string& command) {
                    const auto from = Clock::now();
                    std::string answer = a->call(command);
                    std::lock_guard<std::mutex> g(figuresLock);
                    slowestAppMs = std::max(slowestAppMs, msSince(from));
                    ++appCalls[command + "=" + answer.substr(0, answer.find(' '))];
                    return answer;
                };
                if (!open) {
                    open = call("open") == "0" && call("arm").rfind("0 ", 0) == 0;
                    if (!open) {
                        (void)call("close");
                        std::this_thread::sleep_for(milliseconds(20));  // the board is away
                    }
                    continue;
                }
                const std::string io = call("io");
                if (io.rfind("7 ", 0) == 0) {
                    (void)call("reset");
                    open = call("arm").rfind("0 ", 0) == 0;
                } else if (io != "0") {
                    (void)call("close");
                    open = false;
                }
                (void)call("dump");
            }
        });
    }

    // Operations until the time is up; a board taken away is brought back as soon as
    // its last handle has closed.
    auto state = [&] {
        const std::string out = sim("devices").text;
        const auto at = out.find("board 0 sim ");
        return at == std::string::npos ? out
                                       : out.substr(at + 12, out.find(" instance ", at) - at - 12);
    };
    std::mt19937_64 random(seed());
    long operations = 0;
    long refused = 0;
    long slowestCtlMs = 0;
    auto command = [&](const std::string& words) {
        const auto from = Clock::now();
        const auto answer = sim(words);
        slowestCtlMs = std::max(slowestCtlMs, msSince(from));
        EXPECT_LE(answer.status, 1u) << words << ": " << answer.text;
        refused += answer.status == 1 ? 1 : 0;
    };
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        for (const std::string& words : kOperations[random() % kOperations.size()]) {
            command(words);
        }
        ++operations;
        EXPECT_TRUE(eventually([&] { return state().rfind("removing", 0) != 0; })) << state();
        if (state().rfind("removed", 0) == 0) {
            command(state().find("unplugged") != std::string::npos ? "sim 0 plug" : "pnp 0 start");
        }
    }

    // The fuzzers end on their own; then the board is brought back for good.
    std::string fuzzFigures;
    for (std::size_t i = 0; i < fuzzers.size(); ++i) {
        auto& f = fuzzers[i];
        const std::string out = f->readAll();
        EXPECT_EQ(f->wait(), 0) << out;
        const auto done = out.rfind("done calls=");
        ASSERT_NE(done, std::string::npos) << out;
        const std::string line = out.substr(done, out.find('\n', done) - done);
        const auto slowest = line.find("slowest-ms=");
        ASSERT_NE(slowest, std::string::npos) << line;
        EXPECT_LT(std::stol(line.substr(slowest + 11)), kStallMs) << line;
        figures.count(std::stoul(line.substr(11)));
        fuzzFigures +=
            std::string(i == 0 ? ",fuzz64-" : ",fuzz32-") + line.substr(5, line.find(' ', 5) - 5);
    }
    stop = true;
    for (auto& d : drivers) {
        d.join();
    }
    for (auto& app : apps) {
        (void)app->call("close");
    }
    EXPECT_TRUE(eventually([&] {
        (void)sim("pnp 0 start");
        (void)sim("sim 0 plug");
        (void)sim("power wake");
        return state() == "started";
    })) << state();
    EXPECT_LT(slowestAppMs, kStallMs) << "an application call stalled";
    EXPECT_LT(slowestCtlMs, kStallMs) << "a control command stalled";

    // Everyone is served again: I/O and an input edge.
    for (auto& app : apps) {
        ASSERT_EQ(app->call("open"), "0");
        const std::string io = app->call("io");
        if (io.rfind("7 ", 0) == 0) {
            EXPECT_EQ(app->call("reset"), "0");
        }
        EXPECT_EQ(app->call("io"), "0");
        EXPECT_EQ(app->call("arm").substr(0, 2), "0 ");
        (void)app->call("dump");
    }
    ASSERT_EQ(sim("sim 0 set-input 0x205 1").status, 0u);  // nothing else sets inputs
    for (auto& app : apps) {
        EXPECT_EQ(app->call("wait 1 10000"), "1");
        EXPECT_EQ(app->call("dump"), "205.0.1");
        EXPECT_EQ(app->call("close"), "0");
        EXPECT_EQ(app->finish(), 0);
    }
    EXPECT_TRUE(eventually([&] { return openHandles(*host) == 0; }));
    EXPECT_EQ(host->stop(), 0) << host->stderrText();
    const std::string log = host->stderrText();
    for (const char* report : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ(log.find(report), std::string::npos) << log;
    }
    long appTotal = 0;
    for (const auto& [what, n] : appCalls) {
        appTotal += n;
    }
    figures.detail(
        "seconds=" + std::to_string(seconds) + ",operations=" + std::to_string(operations) +
        ",refused=" + std::to_string(refused) + ",app-calls=" + std::to_string(appTotal) +
        fuzzFigures + ",slowest-app-ms=" + std::to_string(slowestAppMs) +
        ",slowest-ctl-ms=" + std::to_string(slowestCtlMs));
}

}  // namespace
}  // namespace vexa::reliability
