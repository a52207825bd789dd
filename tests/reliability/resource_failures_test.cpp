// Resource failures: the platform layers' fault injection (VEXA_FAULTS,
// platform/base/fault_injection.h) makes the registry store, sockets, threads,
// files or the host's request allocations fail, in the client process
// (reliability_fault_client: open, read, callback, notification registration,
// close) or in vexa-devhost with a simulated board (request ledger on). Each
// variant of the table fails its site at every call, or at every n-th.
//
// Passes when the failure reaches the client as the library's code for it, every
// call the failure did not touch succeeds, neither process crashes, and the host
// keeps nothing of the client (its handles back to 0, its descriptors and threads
// back to their level) and stops cleanly with a clean ledger. A host whose registry
// cannot be opened refuses to start, saying so.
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

// One line of the client: the results of its steps ("-" not run).
struct Round {
    std::string init, read, callback, notify, exit;
};

std::vector<Round> parse(const std::string& out) {
    std::vector<Round> rounds;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        std::string k;
        Round r;
        w >> k >> r.init >> k >> r.read >> k >> r.callback >> k >> r.notify >> k >> r.exit;
        rounds.push_back(r);
    }
    return rounds;
}

struct Variant {
    const char* name;
    bool inHost;         // the host fails, else the client
    const char* faults;  // VEXA_FAULTS
    // The round's results are what this failure may give.
    bool (*acceptable)(const Round& r);
};

bool allOk(const Round& r) {
    return r.init == "0" && r.read == "0" && r.callback == "0" && r.notify == "0" && r.exit == "0";
}

const Variant kVariants[] = {
    // The device's key cannot be read: the name is not found (10000).
    {"registry store, client", false, "registry:1",
     [](const Round& r) { return r.init == "10000" && r.read == "-"; }},
    // No socket: the device cannot be opened (10003).
    {"socket, client", false, "socket:1",
     [](const Round& r) { return r.init == "10003" && r.read == "-"; }},
    {"every second socket, client", false, "socket:2",
     [](const Round& r) { return allOk(r) || (r.init == "10003" && r.read == "-"); }},
    // No notification thread: the registration that needs it fails (10005).
    {"thread, client", false, "thread:1",
     [](const Round& r) {
         return r.init == "0" && r.read == "0" && r.callback == "0" && r.notify == "10005" &&
                r.exit == "0";
     }},
    // The library's version resource cannot be read (9).
    {"file, client", false, "file:1",
     [](const Round& r) { return r.init == "9" && r.read == "-"; }},
    // Every third request the host cannot allocate fails that call with 10002.
    {"allocation, host", true, "allocation:3",
     [](const Round& r) {
         for (const std::string* s : {&r.read, &r.callback, &r.notify, &r.exit}) {
             if (*s != (r.init == "0" ? "0" : "-") && !(r.init == "0" && *s == "10002")) {
                 return false;
             }
         }
         return r.init == "0" || r.init == "10002";
     }},
};

TEST(ResourceFailures, TheErrorReachesTheClientAsItsCode) {
    Figures figures("resource-failures");
    const int rounds = pick(4, 200);
    std::ostringstream detail;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        test::TempRoot root;
        ::setenv("VEXA_REQUEST_LEDGER", "count", 1);
        if (v.inHost) {
            ::setenv("VEXA_FAULTS", v.faults, 1);
        }
        auto host = test::HostProcess::start(root.path(), {"--board", "sim"});
        ::unsetenv("VEXA_REQUEST_LEDGER");
        ::unsetenv("VEXA_FAULTS");
        ASSERT_TRUE(host.ok()) << host.error();
        const HostResources before = resourcesOf((*host)->pid());
        std::vector<std::string> args = {"VEXA_ROOT=" + root.path()};
        if (!v.inHost) {
            args.push_back(std::string("VEXA_FAULTS=") + v.faults);
        }
        args.push_back(test::testProgramPath("reliability_fault_client"));
        args.push_back(std::to_string(rounds));
        auto client = test::spawnProgram("/usr/bin/env", args);
        ASSERT_TRUE(client.ok()) << client.error();
        const std::string out = (*client)->readAll();
        EXPECT_EQ((*client)->wait(), 0) << out;
        const std::vector<Round> results = parse(out);
        EXPECT_EQ(results.size(), static_cast<std::size_t>(rounds)) << out;
        int failedRounds = 0;
        for (const Round& r : results) {
            EXPECT_TRUE(v.acceptable(r)) << out;
            failedRounds += allOk(r) ? 0 : 1;
        }
        EXPECT_GT(failedRounds, 0) << "nothing failed: " << out;
        figures.count(results.size());
        // The host keeps nothing of the client, and serves a client without faults.
        EXPECT_TRUE(eventually([&host] { return openHandles(**host) == 0; }));
        if (!v.inHost) {
            const std::string clean =
                test::runProgram("/usr/bin/env",
                                 {"VEXA_ROOT=" + root.path(),
                                  test::testProgramPath("reliability_fault_client"), "1"})
                    .out;
            EXPECT_EQ(clean, "init 0 read 0 callback 0 notify 0 exit 0\n");
        }
        EXPECT_TRUE(eventually([&] {
            const HostResources now = resourcesOf((*host)->pid());
            // A spare worker thread may stay for its 10 s of idleness.
            return now.descriptors == before.descriptors && now.threads <= before.threads + 4;
        })) << "descriptors "
            << before.descriptors << " -> " << resourcesOf((*host)->pid()).descriptors;
        const auto ledger = ledgerOf(**host);
        EXPECT_EQ(ledger.count("violations") ? ledger.at("violations") : 1, 0u)
            << (*host)->ctl({"ledger"}).out;
        EXPECT_EQ((*host)->stop(), 0) << (*host)->stderrText();
        std::string label;
        for (const char* c = v.name; *c != '\0'; ++c) {
            if (*c != ',') {
                label += *c == ' ' ? '-' : *c;
            }
        }
        detail << (detail.tellp() > 0 ? "," : "") << label << "=" << failedRounds << "/"
               << results.size();
    }
    // A host whose registry store cannot be opened refuses to start.
    {
        test::TempRoot root;
        ::setenv("VEXA_FAULTS", "registry:1", 1);
        auto host = test::HostProcess::start(root.path(), {"--board", "sim"});
        ::unsetenv("VEXA_FAULTS");
        ASSERT_FALSE(host.ok());
        EXPECT_NE(host.error().find("cannot open the registry"), std::string::npos) << host.error();
        figures.count();
    }
    figures.detail(detail.str());
}

}  // namespace
}  // namespace vexa::reliability
