// Plug-and-play matrix: every operation `ctl pnp` and `ctl sim unplug|plug` offer,
// round after round, with two application processes that do I/O and have every
// input point registered for notification before, during and after each one.
// Operations that keep the device (stop/start, cancelled and vetoed remove) leave the
// applications running as they were: I/O works throughout and an input edge reaches
// both, once, also between the operation's steps (while stopped, while a stop or a
// removal is pending). Operations that take the device away (remove, restart, surprise
// removal, unplug) make the applications' requests fail until they close the board;
// the device goes with their last handle, comes back under its name, and after the
// applications open and register again I/O and notifications work.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/reliability/app_process.h"
#include "tests/reliability/host_figures.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {
namespace {

using std::chrono::milliseconds;

struct Operation {
    const char* name;
    std::vector<std::string> steps;  // control commands in order, each answered with status 0
    std::string refused;             // a command the host must refuse in the middle, or ""
    bool takesDevice;                // the device goes: applications close and open again
    std::string bringBack;           // the command that brings it back, "" when it comes back
};

const Operation kOperations[] = {
    {"stop-start", {"pnp 0 stop", "pnp 0 start"}, "", false, ""},
    {"query-stop-cancelled", {"pnp 0 query-stop", "pnp 0 cancel-stop"}, "", false, ""},
    {"remove-cancelled", {"pnp 0 query-remove", "pnp 0 cancel-remove"}, "", false, ""},
    // A second query while one is pending is vetoed; the removal is then cancelled.
    {"remove-vetoed",
     {"pnp 0 query-remove", "pnp 0 cancel-remove"},
     "pnp 0 query-remove",
     false,
     ""},
    {"remove-start", {"pnp 0 remove"}, "pnp 0 start", true, "pnp 0 start"},
    {"restart", {"pnp 0 restart"}, "", true, ""},
    {"surprise-remove-start", {"pnp 0 surprise-remove"}, "pnp 0 start", true, "pnp 0 start"},
    {"unplug-plug", {"sim 0 unplug"}, "sim 0 plug", true, "sim 0 plug"},
};

class PnpMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        auto host = test::HostProcess::start(root_.path(), {"--board", "sim"});
        ASSERT_TRUE(host.ok()) << host.error();
        host_ = std::move(host).value();
        sim_ = std::make_unique<SimControl>(root_.path());
        for (int i = 0; i < 2; ++i) {
            auto app = AppProcess::start(root_.path(), "QOR000");
            ASSERT_TRUE(app);
            ASSERT_EQ(app->call("open"), "0");
            apps_.push_back(std::move(app));
        }
        armAll();
    }
    void TearDown() override {
        for (auto& app : apps_) {
            EXPECT_EQ(app->finish(), 0);
        }
        apps_.clear();
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
    }

    void armAll() {
        for (auto& app : apps_) {
            const std::string armed = app->call("arm");
            EXPECT_EQ(armed.substr(0, 2), "0 ") << armed;
        }
    }
    // The board's state in `ctl devices` ("started", "removing ...", "removed ...").
    std::string boardState() const { return test::firstBoardState((*sim_)("devices").text); }
    // I/O in every application, then one edge of slave 0x205 point 0 that each must
    // be told of exactly once.
    void expectWorking(const std::string& what) {
        for (auto& app : apps_) {
            EXPECT_EQ(app->call("io"), "0") << what;
        }
        expectEdge(what);
    }
    void expectEdge(const std::string& what) {
        input_ ^= 1;
        const auto set = (*sim_)("sim 0 set-input 0x205 " + std::to_string(input_));
        ASSERT_EQ(set.status, 0u) << what << ": " << set.text;
        const std::string edge = "205.0." + std::string(input_ & 1 ? "1" : "2");
        for (auto& app : apps_) {
            EXPECT_EQ(app->call("wait 1 10000"), "1") << what;
            EXPECT_EQ(app->call("dump"), edge) << what;
        }
        ++edges_;
    }

    test::TempRoot root_;
    std::unique_ptr<test::HostProcess> host_;
    std::unique_ptr<SimControl> sim_;
    std::vector<std::unique_ptr<AppProcess>> apps_;
    std::uint64_t input_ = 0;
    long edges_ = 0;
};

TEST_F(PnpMatrix, EveryOperationLeavesTheBoardWorking) {
    Figures figures("pnp-matrix");
    const int rounds = pick(1, 50);
    std::vector<long> slowestMs(std::size(kOperations), 0);
    expectWorking("at start");
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t o = 0; o < std::size(kOperations); ++o) {
            const Operation& op = kOperations[o];
            const std::string what = std::string(op.name) + ", round " + std::to_string(round);
            const auto from = std::chrono::steady_clock::now();
            for (std::size_t s = 0; s < op.steps.size(); ++s) {
                const auto answer = (*sim_)(op.steps[s]);
                ASSERT_EQ(answer.status, 0u) << what << ": " << op.steps[s] << ": " << answer.text;
                if (!op.takesDevice && s + 1 < op.steps.size()) {
                    // During: the device stays; I/O and notifications go on.
                    expectWorking(what + " during");
                    if (!op.refused.empty()) {
                        EXPECT_EQ((*sim_)(op.refused).status, 1u) << what;
                    }
                }
            }
            if (op.takesDevice) {
                // During: requests fail, a bringing back is refused while handles are open.
                for (auto& app : apps_) {
                    EXPECT_NE(app->call("io"), "0") << what << " during";
                }
                if (!op.refused.empty()) {
                    EXPECT_EQ((*sim_)(op.refused).status, 1u) << what << ": " << op.refused;
                }
                for (auto& app : apps_) {
                    EXPECT_NE(app->call("close"), "") << what;
                }
                const std::string gone = op.bringBack.empty() ? "started" : "removed";
                EXPECT_TRUE(eventually([&] { return boardState().rfind(gone, 0) == 0; }))
                    << what << ": " << boardState();
                if (!op.bringBack.empty()) {
                    const auto back = (*sim_)(op.bringBack);
                    ASSERT_EQ(back.status, 0u) << what << ": " << back.text;
                }
                EXPECT_EQ(boardState(), "started") << what;
                for (auto& app : apps_) {
                    ASSERT_EQ(app->call("open"), "0") << what;
                }
                armAll();
            } else {
                EXPECT_EQ(boardState(), "started") << what;
            }
            slowestMs[o] = std::max<long>(slowestMs[o], std::chrono::duration_cast<milliseconds>(
                                                            std::chrono::steady_clock::now() - from)
                                                            .count());
            expectWorking(what + " after");
            figures.count();
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
    std::string detail = "rounds=" + std::to_string(rounds) + ",edges=" + std::to_string(edges_);
    for (std::size_t o = 0; o < std::size(kOperations); ++o) {
        detail += "," + std::string(kOperations[o].name) + "-ms=" + std::to_string(slowestMs[o]);
    }
    figures.detail(detail);
}

}  // namespace
}  // namespace vexa::reliability
