// Request ledger: vexa-devhost runs the board driver with a simulated board and its
// request ledger on (VEXA_REQUEST_LEDGER=count); clients drive it through the
// library and the device file in every way that leaves requests pending: the
// workload of every kind of call with an input-change callback, waits cancelled,
// closed with and killed, and a wait outstanding through sleep and wake and through
// a stop and start of the board. Passes when the ledger has recorded each step
// (pended, cancel routines set and cleared, cancels, closes) and no violation: no
// request completed twice or left pending at its handle's close, Pending returned
// exactly when marked, none completed with its cancel routine installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "tests/reliability/host_figures.h"
#include "tests/reliability/one_board_host.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {
namespace {

class RequestLedger : public OneBoardHost {
protected:
    void SetUp() override { startHost(true); }

    std::unique_ptr<test::ChildProcess> spawn(const std::string& program,
                                              const std::vector<std::string>& args) {
        std::vector<std::string> all = {"VEXA_ROOT=" + root_.path(),
                                        test::testProgramPath(program)};
        all.insert(all.end(), args.begin(), args.end());
        auto child = test::spawnProgram("/usr/bin/env", all);
        EXPECT_TRUE(child.ok()) << child.error();
        return child ? std::move(child).value() : nullptr;
    }

    // A client with a wait, a listing and a read outstanding, in `mode`; its output.
    std::string cancelClient(const std::string& mode) {
        auto c = spawn("reliability_cancel_client", {path_, mode});
        if (c == nullptr) {
            return "not started";
        }
        const std::string out = c->readAll();
        EXPECT_EQ(c->wait(), 0) << mode << ": " << out;
        return out;
    }

    // A client that waits with its requests outstanding while `step` runs, then is
    // killed.
    void waitingClientThrough(const std::function<void()>& step) {
        auto c = spawn("reliability_cancel_client", {path_, "kill"});
        ASSERT_NE(c, nullptr);
        auto ready = c->readLine();
        ASSERT_TRUE(ready.ok() && *ready == "ready") << (ready ? *ready : ready.error());
        step();
        c->kill(SIGKILL);
        c->wait();
        EXPECT_TRUE(eventually([this] { return openHandles(*host_) == 0; }));
    }

    void ctlOk(const std::vector<std::string>& words) {
        const auto r = host_->ctl(words);
        EXPECT_EQ(r.status, 0) << words[0] << " " << words.back() << ": " << r.out;
    }
};

TEST_F(RequestLedger, EveryRequestsLifeIsSound) {
    Figures figures("request-ledger");
    const int rounds = pick(2, 40);
    struct Variant {
        const char* name;
        std::function<void()> run;
    };
    const Variant variants[] = {
        {"workload through the library",
         [this] {
             auto c =
                 spawn("reliability_workload_client", {test::devhostPath(), std::to_string(2)});
             ASSERT_NE(c, nullptr);
             const std::string out = c->readAll();
             EXPECT_EQ(c->wait(), 0) << out;
             EXPECT_EQ(out.find("not-set"), std::string::npos) << out;
         }},
        {"cancelled", [this] { cancelClient("cancel"); }},
        {"closed", [this] { cancelClient("close"); }},
        {"killed", [this] { waitingClientThrough([] {}); }},
        {"sleep and wake",
         [this] {
             waitingClientThrough([this] {
                 ctlOk({"power", "sleep"});
                 ctlOk({"power", "wake"});
             });
         }},
        {"stop and start",
         [this] {
             waitingClientThrough([this] {
                 ctlOk({"pnp", "0", "stop"});
                 ctlOk({"pnp", "0", "start"});
             });
         }},
    };
    for (int round = 0; round < rounds; ++round) {
        for (const Variant& v : variants) {
            SCOPED_TRACE(v.name);
            v.run();
            figures.count();
            const auto ledger = ledgerOf(*host_);
            ASSERT_EQ(ledger.count("violations"), 1u) << "no ledger from the host";
            ASSERT_EQ(ledger.at("violations"), 0u)
                << "round " << round << "\n"
                << host_->ctl({"ledger"}).out << host_->stderrText();
        }
    }
    const auto ledger = ledgerOf(*host_);
    EXPECT_GT(ledger.at("pended"), 0u);
    EXPECT_GT(ledger.at("cancel-set"), 0u);
    EXPECT_GT(ledger.at("cancel-cleared"), 0u);
    EXPECT_GT(ledger.at("cancelled"), 0u);
    EXPECT_GT(ledger.at("closes"), 0u);
    EXPECT_EQ(ledger.at("dispatched"), ledger.at("finished"));
    std::ostringstream detail;
    detail << "requests=" << ledger.at("dispatched") << ",pended=" << ledger.at("pended")
           << ",cancel-set=" << ledger.at("cancel-set") << ",cancelled=" << ledger.at("cancelled")
           << ",closes=" << ledger.at("closes") << ",violations=" << ledger.at("violations");
    figures.detail(detail.str());
}

}  // namespace
}  // namespace vexa::reliability
