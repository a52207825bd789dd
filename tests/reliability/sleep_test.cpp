// Sleep and wake: cycles of `ctl power sleep` and `ctl power wake` with two
// application processes that have every input point registered (their notification
// waits pending through the transitions) while one of them does I/O without pause
// across the transitions. On the way down the outputs go to 0 and the registrations
// are cleared; after the wake every request answers 7 until a process resets the
// device (QorResetDevice) or a new process opens it (IOCTL_VEXA_INIT), in turn per
// cycle; then I/O works and, registered again, both applications are told of an
// input edge once, through the wait that stayed pending. No call hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/app_process.h"
#include "tests/reliability/host_figures.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {
namespace {

using std::chrono::milliseconds;

enum class Recovery { kResetDevice, kNewProcess };

// I/O runs across the sleep or across the wake. The outputs are checked for 0 after
// the sleep when no I/O ran across it (a write while asleep is served).
struct Variant {
    const char* name;
    Recovery recovery;
    bool ioAcrossSleep;
};
const Variant kVariants[] = {
    {"io-across-sleep,reset-device", Recovery::kResetDevice, true},
    {"io-across-wake,new-process", Recovery::kNewProcess, false},
    {"io-across-sleep,new-process", Recovery::kNewProcess, true},
    {"io-across-wake,reset-device", Recovery::kResetDevice, false},
};

TEST(SleepWake, CyclesWithIoAndPendingWaits) {
    Figures figures("sleep-wake");
    test::TempRoot root;
    auto started = test::HostProcess::start(root.path(), {"--board", "sim"});
    ASSERT_TRUE(started.ok()) << started.error();
    auto host = std::move(started).value();
    SimControl sim(root.path());
    std::vector<std::unique_ptr<AppProcess>> apps;
    for (int i = 0; i < 2; ++i) {
        apps.push_back(AppProcess::start(root.path(), "QOR000"));
        ASSERT_TRUE(apps.back());
        ASSERT_EQ(apps.back()->call("open"), "0");
        EXPECT_EQ(apps.back()->call("arm").substr(0, 2), "0 ");
    }
    AppProcess& worker = *apps[1];  // does I/O across the transitions

    const int cycles = pick(1, 25);  // each cycle runs every variant: 4 / 100 transitions
    std::uint64_t input = 0;
    long slowestMs = 0;
    long ioDuring = 0;
    std::map<std::string, long> answersDuring;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        for (const Variant& v : kVariants) {
            const std::string what = std::string(v.name) + ", cycle " + std::to_string(cycle);
            std::atomic<bool> stop{false};
            std::vector<std::string> answers;
            std::thread io;
            auto startIo = [&] {
                io = std::thread([&] {
                    while (!stop.load()) {
                        answers.push_back(worker.call("io"));
                    }
                });
            };
            auto stopIo = [&] {
                stop = true;
                io.join();
            };
            EXPECT_EQ(worker.call("io"), "0") << what;  // an output that is not 0
            const auto from = std::chrono::steady_clock::now();
            if (v.ioAcrossSleep) {
                startIo();
            }
            const auto slept = sim("power sleep");
            if (v.ioAcrossSleep) {
                stopIo();
            } else {
                // The next bus cycle carries the cleared image to the slave.
                EXPECT_TRUE(eventually([&] {
                    return sim("sim 0 get-output 0x000").text == "0x0\n";
                })) << what
                    << ": the outputs go to 0 on the way down";
                startIo();
            }
            const auto woke = sim("power wake");
            if (!v.ioAcrossSleep) {
                stopIo();
            }
            slowestMs = std::max<long>(slowestMs, std::chrono::duration_cast<milliseconds>(
                                                      std::chrono::steady_clock::now() - from)
                                                      .count());
            EXPECT_NE(slept.text.find("board 0 sleep"), std::string::npos) << what << slept.text;
            EXPECT_NE(woke.text.find("board 0 wake"), std::string::npos) << what << woke.text;
            for (const std::string& a : answers) {
                // Served before the sleep, or refused with 7 after the wake; never lost.
                EXPECT_TRUE(a == "0" || a.rfind("7 ", 0) == 0) << what << ": " << a;
                ++answersDuring[a.substr(0, a.find(' '))];
            }
            ioDuring += static_cast<long>(answers.size());

            // Asleep and woken: every request answers 7 until the device is reset.
            for (auto& app : apps) {
                EXPECT_EQ(app->call("io"), "7 list") << what;
            }
            if (v.recovery == Recovery::kResetDevice) {
                EXPECT_EQ(apps[0]->call("reset"), "0") << what;
            } else {
                auto fresh = AppProcess::start(root.path(), "QOR000");
                ASSERT_TRUE(fresh);
                EXPECT_EQ(fresh->call("open"), "0") << what;
                EXPECT_EQ(fresh->call("io"), "0") << what;
                EXPECT_EQ(fresh->call("close"), "0") << what;
                EXPECT_EQ(fresh->finish(), 0) << what;
            }
            for (auto& app : apps) {
                EXPECT_EQ(app->call("io"), "0") << what;
                EXPECT_EQ(app->call("dump"), "-") << what << ": no edge while the device slept";
                EXPECT_EQ(app->call("arm").substr(0, 2), "0 ") << what;
            }
            input ^= 1;
            const auto set = sim("sim 0 set-input 0x205 " + std::to_string(input));
            ASSERT_EQ(set.status, 0u) << what << ": " << set.text;
            const std::string edge = "205.0." + std::string(input & 1 ? "1" : "2");
            for (auto& app : apps) {
                EXPECT_EQ(app->call("wait 1 10000"), "1") << what;
                EXPECT_EQ(app->call("dump"), edge) << what;
            }
            figures.count();
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    for (auto& app : apps) {
        EXPECT_EQ(app->call("close"), "0");
        EXPECT_EQ(app->finish(), 0);
    }
    EXPECT_TRUE(eventually([&] { return openHandles(*host) == 0; }));
    EXPECT_EQ(host->stop(), 0) << host->stderrText();
    figures.detail("cycles=" + std::to_string(cycles) + ",io-during=" + std::to_string(ioDuring) +
                   ",served=" + std::to_string(answersDuring["0"]) +
                   ",answered-7=" + std::to_string(answersDuring["7"]) +
                   ",slowest-sleep-wake-ms=" + std::to_string(slowestMs));
}

}  // namespace
}  // namespace vexa::reliability
