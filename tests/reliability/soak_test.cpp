// Notification soak: 4 application processes register both edges of every input
// point of a bus of 62 input slaves (4 points each, 248 points), while threads of
// the test toggle random points of every slave as fast as the bus carries them
// (each `set-input` answers once its cycle has been carried and its interrupt
// taken, and several run at once). Phases of toggling alternate with a sleep and
// wake (the processes reset the device and register again) and a stop and start
// (their registrations stay).
//
// After each phase a barrier makes sure everything recorded has been delivered: two
// error-status changes (a slave added, then removed) each reach every process; the
// notification thread fetches the input records before the error flag, so by the
// second notice every edge recorded before the first has come. Then, per process and
// point, the edges delivered must be the edges made, in order, each at most once;
// edges missing are the ones the driver dropped because the process's 100 records
// were full, and are counted. (Order is checked per point, not across points: the
// interrupt service reads a changed word as it is when it gets to it, so a change
// carried while a service pass runs is recorded with that pass, in word order, before
// an earlier change of a higher word; two changes of one point that meet that way
// leave no edge, and count as missing too.) Each phase ends with paced toggles, each waited for in
// every process: there no edge may be missing. The library gives an application no way to learn
// that edges were dropped, so the count comes from this comparison, not from the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/app_process.h"
#include "tests/reliability/host_figures.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {
namespace {

constexpr int kSlaves = 62;
constexpr int kPoints = 4;
constexpr int kProcesses = 4;
constexpr int kTogglers = 8;  // set-input commands in flight at once

int slaveId(int index) {
    return 0x200 + kPoints * index;
}

// The ctl command that sets slave `index`'s input word to `value`.
std::string setInputCommand(int index, std::uint64_t value) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%03X", slaveId(index));
    return "sim 0 set-input " + std::string(id) + " " + std::to_string(value);
}

std::string busFile(const std::string& root) {
    const std::string path = root + "/soak-bus.json";
    std::ofstream out(path);
    out << R"({"settings": [3, 0, 0, 0, 0], "firmware_version": "0x0110", "board_id": 3,)"
        << R"( "variant": 0, "slaves": [)";
    for (int i = 0; i < kSlaves; ++i) {
        char entry[128];
        std::snprintf(entry, sizeof entry,
                      R"(%s{"id": "0x%03X", "kind": "input", "points": %d, "model": "0x0100"})",
                      i == 0 ? "" : ", ", slaveId(i), kPoints);
        out << entry;
    }
    out << "]}\n";
    return path;
}

// What happens between two phases of toggling.
enum class Between { kSleepWake, kStopStart };

// The edges made, per point ("SLAVE.POINT" -> edges in order, 1 rose, 2 fell).
using Made = std::map<std::string, std::vector<int>>;

struct Tally {
    long made = 0;
    long delivered = 0;
    long lost = 0;
    long faults = 0;  // out of order, unknown or repeated
};

// Compares the dump of one process with the edges made: every delivered edge must
// be the next made edge of its point or a later one (the ones skipped were dropped).
Tally compare(const Made& made, const std::string& dump, std::string* firstFault) {
    Tally t;
    std::map<std::string, std::size_t> at;
    std::istringstream tokens(dump == "-" ? "" : dump);
    for (std::string token; tokens >> token;) {
        const auto dot = token.rfind('.');
        const std::string point = token.substr(0, dot);
        const int edge = std::stoi(token.substr(dot + 1));
        const auto it = made.find(point);
        std::size_t& next = at[point];
        bool found = false;
        if (it != made.end()) {
            while (next < it->second.size()) {
                if (it->second[next++] == edge) {
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            ++t.delivered;
        } else {
            ++t.faults;
            if (firstFault->empty()) {
                *firstFault = "edge " + token + " was not made at that place";
            }
        }
    }
    for (const auto& [point, edges] : made) {
        t.made += static_cast<long>(edges.size());
    }
    t.lost = t.made - t.delivered;
    return t;
}

TEST(NotificationSoak, EveryEdgeOnceInOrderOrCountedLost) {
    Figures figures("notification-soak");
    test::TempRoot root;
    auto started =
        test::HostProcess::start(root.path(), {"--board", "sim:" + busFile(root.path())});
    ASSERT_TRUE(started.ok()) << started.error();
    auto host = std::move(started).value();
    SimControl sim(root.path());
    std::vector<std::unique_ptr<AppProcess>> apps;
    for (int i = 0; i < kProcesses; ++i) {
        apps.push_back(AppProcess::start(root.path(), "QOR000"));
        ASSERT_TRUE(apps.back());
        ASSERT_EQ(apps.back()->call("open"), "0");
        ASSERT_EQ(apps.back()->call("arm"), "0 " + std::to_string(kSlaves * kPoints));
    }

    const int phases = pick(2, 40);
    const auto phaseLength = std::chrono::milliseconds(pick(700, 10000));
    std::mt19937_64 random(seed());
    std::vector<std::uint64_t> inputs(kSlaves, 0);
    std::vector<Tally> totals(kProcesses);
    long barriers = 0;
    long toggles = 0;
    long burstEdges = 0;  // made while the togglers ran
    std::chrono::milliseconds toggling{0};
    for (int phase = 0; phase < phases; ++phase) {
        const std::string what = "phase " + std::to_string(phase);
        // Toggling: each thread owns the slaves i with i % kTogglers == its number.
        Made made;
        std::mutex madeLock;  // guards made and toggles while the togglers run
        std::atomic<bool> failed{false};
        std::string failure;
        std::vector<std::thread> togglers;
        const auto until = std::chrono::steady_clock::now() + phaseLength;
        for (int t = 0; t < kTogglers; ++t) {
            const std::uint64_t threadSeed = random();
            togglers.emplace_back([&, t, threadSeed] {
                std::mt19937_64 r(threadSeed);
                while (std::chrono::steady_clock::now() < until && !failed.load()) {
                    const int mine = (kSlaves - t + kTogglers - 1) / kTogglers;
                    const int index = t + kTogglers * static_cast<int>(r() % mine);
                    const std::uint64_t old = inputs[index];
                    const std::uint64_t value = old ^ (1 + r() % ((1u << kPoints) - 1));
                    const auto set = sim(setInputCommand(index, value));
                    std::lock_guard<std::mutex> g(madeLock);
                    if (set.status != 0) {
                        failed = true;
                        failure = set.text;
                        return;
                    }
                    inputs[index] = value;
                    ++toggles;
                    for (int p = 0; p < kPoints; ++p) {
                        if (((old ^ value) >> p) & 1) {
                            char point[16];
                            std::snprintf(point, sizeof point, "%x.%d", slaveId(index), p);
                            made[point].push_back(((value >> p) & 1) ? 1 : 2);
                        }
                    }
                }
            });
        }
        for (auto& t : togglers) {
            t.join();
        }
        toggling += phaseLength;
        for (const auto& [point, edges] : made) {
            burstEdges += static_cast<long>(edges.size());
        }
        ASSERT_FALSE(failed.load()) << what << ": set-input: " << failure;

        // Barrier: two error-status changes, each seen by every process.
        for (const char* change : {"sim 0 add-slave {\"id\":\"0x0F0\",\"kind\":\"output\","
                                   "\"points\":1,\"model\":\"0x0400\"}",
                                   "sim 0 remove-slave 0x0F0"}) {
            std::vector<long> before;
            for (auto& app : apps) {
                const std::string seen = app->call("errors 0 0");
                ASSERT_FALSE(seen.empty()) << what;
                before.push_back(std::stol(seen));
            }
            ASSERT_EQ(sim(change).status, 0u) << what << ": " << change;
            for (int a = 0; a < kProcesses; ++a) {
                const std::string seen =
                    apps[a]->call("errors " + std::to_string(before[a] + 1) + " 30000");
                ASSERT_FALSE(seen.empty()) << what;
                ASSERT_GT(std::stol(seen), before[a])
                    << what << ", process " << a << ": " << change;
            }
            ++barriers;
        }
        for (int a = 0; a < kProcesses; ++a) {
            std::string fault;
            const Tally t = compare(made, apps[a]->call("dump"), &fault);
            EXPECT_EQ(t.faults, 0) << what << ", process " << a << ": " << fault;
            totals[a].made += t.made;
            totals[a].delivered += t.delivered;
            totals[a].lost += t.lost;
            totals[a].faults += t.faults;
        }

        // Paced: one slave at a time, each change waited for in every process, so the
        // records never fill: every edge arrives, once, in order.
        Made paced;
        long pacedEdges = 0;
        for (int i = 0; i < pick(8, 40); ++i) {
            const int index = static_cast<int>(random() % kSlaves);
            const std::uint64_t old = inputs[index];
            const std::uint64_t value = old ^ (1 + random() % ((1u << kPoints) - 1));
            const auto set = sim(setInputCommand(index, value));
            ASSERT_EQ(set.status, 0u) << what << ": " << set.text;
            inputs[index] = value;
            for (int p = 0; p < kPoints; ++p) {
                if (((old ^ value) >> p) & 1) {
                    char point[16];
                    std::snprintf(point, sizeof point, "%x.%d", slaveId(index), p);
                    paced[point].push_back(((value >> p) & 1) ? 1 : 2);
                    ++pacedEdges;
                }
            }
            for (auto& app : apps) {
                EXPECT_EQ(app->call("wait " + std::to_string(pacedEdges) + " 10000"),
                          std::to_string(pacedEdges))
                    << what << ", paced change " << i;
            }
        }
        for (int a = 0; a < kProcesses; ++a) {
            std::string fault;
            const Tally t = compare(paced, apps[a]->call("dump"), &fault);
            EXPECT_EQ(t.faults, 0) << what << ", paced, process " << a << ": " << fault;
            EXPECT_EQ(t.lost, 0) << what << ", paced, process " << a;
            totals[a].made += t.made;
            totals[a].delivered += t.delivered;
        }

        // Between phases: sleep and wake, or stop and start.
        const Between between = phase % 2 == 0 ? Between::kSleepWake : Between::kStopStart;
        if (between == Between::kSleepWake) {
            ASSERT_EQ(sim("power sleep").status, 0u) << what;
            ASSERT_EQ(sim("power wake").status, 0u) << what;
            EXPECT_EQ(apps[0]->call("reset"), "0") << what;
            for (auto& app : apps) {
                ASSERT_EQ(app->call("arm"), "0 " + std::to_string(kSlaves * kPoints)) << what;
            }
        } else {
            ASSERT_EQ(sim("pnp 0 stop").status, 0u) << what;
            ASSERT_EQ(sim("pnp 0 start").status, 0u) << what;
        }
        figures.count();
    }

    std::string detail =
        "phases=" + std::to_string(phases) + ",toggles=" + std::to_string(toggles) +
        ",barriers=" + std::to_string(barriers) +
        ",edges-per-s=" + std::to_string(burstEdges * 1000 / std::max<long>(1, toggling.count()));
    for (int a = 0; a < kProcesses; ++a) {
        detail += ",p" + std::to_string(a) + "-made=" + std::to_string(totals[a].made) + ",p" +
                  std::to_string(a) + "-lost=" + std::to_string(totals[a].lost);
    }
    for (auto& app : apps) {
        EXPECT_EQ(app->call("close"), "0");
        EXPECT_EQ(app->finish(), 0);
    }
    EXPECT_EQ(host->stop(), 0) << host->stderrText();
    figures.detail(detail);
}

}  // namespace
}  // namespace vexa::reliability
