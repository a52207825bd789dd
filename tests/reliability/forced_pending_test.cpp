// Forced pending: the same client workload (reliability_workload_client: every kind
// of call, the failures, an input-change callback) runs against vexa-devhost with a
// simulated board as it is, and with a share of the device control requests' completions
// deferred to a worker (VEXA_FORCE_PENDING=PERCENT:SEED), so that the host and the
// library take their pending path for requests the driver completes at once. Passes
// when the client's output is the same line for line, completions were deferred,
// and the request ledger (on in every run) saw no violation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/host_figures.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {
namespace {

struct WorkloadRun {
    std::string out;
    std::uint64_t deferred = 0;
    std::uint64_t requests = 0;
    std::uint64_t violations = 0;
};

WorkloadRun runWorkload(const std::string& forced, int rounds) {
    test::TempRoot root;
    WorkloadRun run;
    ::setenv("VEXA_REQUEST_LEDGER", "count", 1);
    if (!forced.empty()) {
        ::setenv("VEXA_FORCE_PENDING", forced.c_str(), 1);
    }
    auto host = test::HostProcess::start(root.path(), {"--board", "sim"});
    ::unsetenv("VEXA_REQUEST_LEDGER");
    ::unsetenv("VEXA_FORCE_PENDING");
    EXPECT_TRUE(host.ok()) << host.error();
    if (!host) {
        return run;
    }
    auto client =
        test::spawnProgram("/usr/bin/env", {"VEXA_ROOT=" + root.path(),
                                            test::testProgramPath("reliability_workload_client"),
                                            test::devhostPath(), std::to_string(rounds)});
    EXPECT_TRUE(client.ok()) << client.error();
    if (client) {
        run.out = (*client)->readAll();
        EXPECT_EQ((*client)->wait(), 0) << run.out;
    }
    const auto ledger = ledgerOf(**host);
    run.deferred = ledger.count("deferred") ? ledger.at("deferred") : 0;
    run.requests = ledger.count("dispatched") ? ledger.at("dispatched") : 0;
    run.violations = ledger.count("violations") ? ledger.at("violations") : 1;
    EXPECT_EQ(run.violations, 0u) << (*host)->ctl({"ledger"}).out << (*host)->stderrText();
    EXPECT_EQ((*host)->stop(), 0) << (*host)->stderrText();
    return run;
}

TEST(ForcedPending, ClientsSeeTheSameResults) {
    Figures figures("forced-pending");
    const int rounds = pick(3, 200);
    const std::string seed = std::to_string(reliability::seed());
    const WorkloadRun plain = runWorkload("", rounds);
    ASSERT_FALSE(plain.out.empty());
    EXPECT_EQ(plain.out.find("not-set"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.deferred, 0u);
    figures.count(rounds);
    std::ostringstream detail;
    detail << "requests=" << plain.requests;
    for (const char* percent : {"30", "100"}) {
        SCOPED_TRACE(percent);
        const WorkloadRun forced = runWorkload(std::string(percent) + ":" + seed, rounds);
        figures.count(rounds);
        EXPECT_GT(forced.deferred, 0u);
        // Line by line, so that a difference names the call.
        std::istringstream a(plain.out), b(forced.out);
        std::string la, lb;
        int line = 0;
        while (std::getline(a, la)) {
            ++line;
            ASSERT_TRUE(std::getline(b, lb)) << "line " << line << " missing: " << la;
            ASSERT_EQ(la, lb) << "line " << line;
        }
        EXPECT_FALSE(std::getline(b, lb)) << "extra line: " << lb;
        detail << ",deferred@" << percent << "%=" << forced.deferred;
    }
    figures.detail(detail.str());
}

}  // namespace
}  // namespace vexa::reliability
