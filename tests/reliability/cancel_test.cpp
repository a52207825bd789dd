// Cancel, close, kill: clients with a notification wait, a slave listing and a read
// outstanding are cancelled, closed and killed with SIGKILL, round after round,
// against a real vexa-devhost with a simulated board. Every request ends within 1 s
// of its cancel or close; after each client nothing of it is left in the host (the
// board's handle count returns to 0) or in the driver's tables (a new process opens
// the board and registers).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "tests/reliability/host_figures.h"
#include "tests/reliability/one_board_host.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {
namespace {

using std::chrono::milliseconds;

class CancelCloseKill : public OneBoardHost {
protected:
    void SetUp() override { startHost(false); }
    std::unique_ptr<test::ChildProcess> client(const std::string& mode) {
        auto child = test::spawnProgram(
            "/usr/bin/env", {"VEXA_ROOT=" + root_.path(),
                             test::testProgramPath("reliability_cancel_client"), path_, mode});
        EXPECT_TRUE(child.ok()) << child.error();
        return child ? std::move(child).value() : nullptr;
    }
};

TEST_F(CancelCloseKill, OutstandingRequestsEndAndLeaveNothing) {
    Figures figures("cancel-close-kill");
    const int rounds = pick(3, 100);
    long slowestMs[3] = {0, 0, 0};  // cancel, close, kill (kill: until the handle is gone)
    const char* const modes[3] = {"cancel", "close", "kill"};
    for (int round = 0; round < rounds; ++round) {
        for (int m = 0; m < 3; ++m) {
            const std::string what = std::string(modes[m]) + ", round " + std::to_string(round);
            auto c = client(modes[m]);
            ASSERT_TRUE(c);
            auto line = c->readLine();
            ASSERT_TRUE(line.ok()) << what << ": " << line.error();
            if (m == 2) {
                ASSERT_EQ(*line, "ready") << what;
                const auto from = std::chrono::steady_clock::now();
                c->kill(SIGKILL);
                EXPECT_EQ(c->wait(), 128 + SIGKILL) << what;
                EXPECT_TRUE(eventually([&] { return openHandles(*host_) == 0; })) << what;
                slowestMs[m] =
                    std::max<long>(slowestMs[m], std::chrono::duration_cast<milliseconds>(
                                                     std::chrono::steady_clock::now() - from)
                                                     .count());
            } else {
                std::istringstream words(*line);
                std::string ended;
                long ms = -1;
                unsigned waitError = 0;
                words >> ended >> ms >> waitError;
                ASSERT_EQ(ended, "ended") << what << ": " << *line;
                EXPECT_LT(ms, 1000) << what << ": " << *line;
                if (m == 0) {
                    EXPECT_EQ(waitError, 995u) << what << ": the wait ends cancelled";
                }
                slowestMs[m] = std::max(slowestMs[m], ms);
                EXPECT_EQ(c->wait(), 0) << what;
                EXPECT_TRUE(eventually([&] { return openHandles(*host_) == 0; })) << what;
            }
            auto fresh = client("fresh");
            ASSERT_TRUE(fresh);
            auto registered = fresh->readLine();
            ASSERT_TRUE(registered.ok()) << what << ": " << registered.error();
            EXPECT_EQ(*registered, "registered 0 0") << what;
            EXPECT_EQ(fresh->wait(), 0) << what;
            figures.count();
        }
    }
    EXPECT_TRUE(eventually([&] { return openHandles(*host_) == 0; }));
    figures.detail("rounds=" + std::to_string(rounds) + ",slowest-ms-cancel=" +
                   std::to_string(slowestMs[0]) + ",close=" + std::to_string(slowestMs[1]) +
                   ",kill-to-handle-gone=" + std::to_string(slowestMs[2]));
}

}  // namespace
}  // namespace vexa::reliability
