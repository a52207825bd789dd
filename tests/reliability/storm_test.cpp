// Open/close storm: 16 processes open the board, read an input slave and close it again,
// over and over, against a real vexa-devhost with a simulated board. No cycle fails,
// and the host's descriptors and threads return to their level before the storm (or
// below it). The host's spare pool threads end after 10 s idle, so the short variant
// only bounds the threads (no more than one spare per client beyond the level) and
// the long one waits for them to go;
// its resident memory stays within a small allowance of it (the allocator keeps
// some pages it used).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/reliability/host_figures.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {
namespace {

constexpr int kProcesses = 16;
constexpr long kRssAllowanceKiB = 8 * 1024;
constexpr bool kSanitized = VEXA_TEST_SANITIZED;

// Runs kProcesses clients of `cycles` cycles each at once; every one must end "ok".
void storm(const test::TempRoot& root, long cycles) {
    std::vector<std::unique_ptr<test::ChildProcess>> clients;
    for (int p = 0; p < kProcesses; ++p) {
        auto child =
            test::spawnProgram("/usr/bin/env", {"VEXA_ROOT=" + root.path(),
                                                test::testProgramPath("reliability_storm_client"),
                                                std::to_string(cycles)});
        ASSERT_TRUE(child.ok()) << child.error();
        clients.push_back(std::move(child).value());
    }
    for (auto& client : clients) {
        auto line = client->readLine();
        ASSERT_TRUE(line.ok()) << line.error();
        EXPECT_EQ(*line, "ok " + std::to_string(cycles));
        EXPECT_EQ(client->wait(), 0);
    }
}

TEST(OpenCloseStorm, SixteenProcessesCycleAndTheHostReturnsToItsLevel) {
    Figures figures("open-close-storm");
    const long cycles = pick(25L, 1000L);
    const int threadAllowance = pick(kProcesses, 0);
    test::TempRoot root;
    auto started = test::HostProcess::start(root.path(), {"--board", "sim"});
    ASSERT_TRUE(started.ok()) << started.error();
    auto& host = **started;

    // A first small storm brings the host's pools and allocator to their working size.
    ASSERT_NO_FATAL_FAILURE(storm(root, 3));
    ASSERT_TRUE(eventually([&] { return openHandles(host) == 0; }));
    const HostResources before = resourcesOf(host.pid());

    ASSERT_NO_FATAL_FAILURE(storm(root, cycles));
    figures.count(static_cast<std::uint64_t>(kProcesses * cycles));
    HostResources after;
    const bool settled = eventually([&] {
        after = resourcesOf(host.pid());
        return openHandles(host) == 0 && after.descriptors <= before.descriptors &&
               after.threads <= before.threads + threadAllowance;
    });
    EXPECT_TRUE(settled) << "descriptors " << before.descriptors << " -> " << after.descriptors
                         << ", threads " << before.threads << " -> " << after.threads
                         << " (allowance " << threadAllowance << ")"
                         << ", handles " << openHandles(host);
    // A sanitized host keeps shadow memory, quarantines and histories that grow with
    // the work done: its resident memory says nothing about leaks (ASan finds those).
    if (!kSanitized) {
        EXPECT_LE(after.rssKiB - before.rssKiB, kRssAllowanceKiB)
            << "resident KiB " << before.rssKiB << " -> " << after.rssKiB;
    }
    figures.detail(
        "processes=" + std::to_string(kProcesses) + ",cycles=" + std::to_string(cycles) +
        ",fds=" + std::to_string(before.descriptors) + "->" + std::to_string(after.descriptors) +
        ",threads=" + std::to_string(before.threads) + "->" + std::to_string(after.threads) +
        ",rssKiB=" + std::to_string(before.rssKiB) + "->" + std::to_string(after.rssKiB));
    EXPECT_EQ(host.stop(), 0) << host.stderrText();
}

}  // namespace
}  // namespace vexa::reliability
