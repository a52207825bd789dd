// The slave, error status and notification exports end to end: vexa-devhost runs
// the board driver over the board simulator (the demo bus); qor and a scripted
// application are separate processes on the built library, and `ctl sim` changes
// inputs and switches faults.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "tests/support/host_fixture.h"

namespace vexa::dll {
namespace {

using testing::Child;
using testing::ChildOptions;
using testing::RunResult;

// The path comes from a build-time macro, so the test runs the qor binary of this build.
const std::string kQor = std::string(VEXA_TEST_BIN_DIR) + "/qor";
const std::string kNotifyClient = VEXA_TEST_NOTIFY_CLIENT;

// Each test gets a fresh temporary root and its own host on the simulated demo bus. The children
// see that root through options().
class BoardSystem : public ::testing::Test {
protected:
    void SetUp() override {
        auto host = test::HostProcess::start(tempRoot_.path(), {"--board", "sim"});
        // A failed start ends SetUp with `host_` still empty, so TearDown does not try to stop it.
        ASSERT_TRUE(host.ok()) << host.error();
        host_ = std::move(host).value();
    }
    void TearDown() override {
        if (host_) {
            // The host must shut down with status 0. Otherwise its standard error is shown.
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
    }
    ChildOptions options() const {
        ChildOptions o;
        // VEXA_ROOT points each child at this test's host. LC_ALL=C keeps the messages that are
        // compared as text in one fixed locale.
        o.env["VEXA_ROOT"] = tempRoot_.path();
        o.env["LC_ALL"] = "C";
        return o;
    }
    RunResult qor(std::vector<std::string> args) const {
        args.insert(args.begin(), kQor);
        // The program path goes in front of the words. run waits until qor has exited.
        return testing::run(args, options());
    }
    void sim(const std::vector<std::string>& words) const {
        std::vector<std::string> all = {"sim", "QOR000"};
        all.insert(all.end(), words.begin(), words.end());
        // The simulator commands all go to the board named QOR000. A failing ASSERT here ends only
        // this helper, not the calling test.
        const test::ProgramResult r = host_->ctl(all);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // The line of the slave list that starts with `id`.
    static std::string lineOf(const std::string& list, const std::string& id) {
        std::istringstream in(list);
        std::string line;
        while (std::getline(in, line)) {
            // The ID must be followed by a space, so "0x20" does not pick up the "0x205" line. An
            // empty string means no line starts with that ID.
            if (line.rfind(id + " ", 0) == 0) {
                return line;
            }
        }
        return "";
    }

    test::TempRoot tempRoot_;
    std::unique_ptr<test::HostProcess> host_;
};

TEST_F(BoardSystem, SlaveListInformationParametersAndIdChange) {
    // Each list mode must give the same lines for these two slaves.
    for (const char* mode : {"0", "1", "2"}) {
        const RunResult list = qor({"slaves", "QOR000", "--mode", mode});
        ASSERT_EQ(list.status, 0) << mode << ": " << list.err;
        EXPECT_EQ(lineOf(list.out, "0x205"), "0x205  input       32       0  0x0205  0x0195")
            << mode;
        EXPECT_EQ(lineOf(list.out, "0x030"), "0x030  mixed        4       4  0x0030  0x019c")
            << mode;
        // The demo bus has 13 slaves.
        EXPECT_NE(list.out.find("\n13 slaves\n"), std::string::npos) << list.out;
    }

    const RunResult info = qor({"info", "QOR000", "205"});
    EXPECT_EQ(info.status, 0) << info.err;
    // The output is cut at the newline after the "0x2b" line, so only its first three lines are
    // compared exactly.
    EXPECT_EQ(info.out.substr(0, info.out.find('\n', info.out.find("0x2b"))),
              "0x27  0x0205\n0x28  0x0195  sensing level 405\n0x2b  0x001f  I/O type in");
    EXPECT_NE(info.out.find("0x2c  0x0103  model code\n"), std::string::npos) << info.out;

    EXPECT_EQ(qor({"param", "QOR000", "205", "1"}).out, "0x0003\n");
    // The ID may be written with or without 0x. The value 0xc is then read back by the next param
    // call.
    EXPECT_EQ(qor({"param", "QOR000", "0x205", "1", "0xc"}).status, 0);
    EXPECT_EQ(qor({"param", "QOR000", "205", "1"}).out, "0x000c\n");
    // Parameter number 20 is out of range. qor then exits with status 1 and prints the export's
    // name, code and text.
    const RunResult outOfRange = qor({"param", "QOR000", "205", "20"});
    EXPECT_EQ(outOfRange.status, 1);
    EXPECT_EQ(outOfRange.err,
              "QorReadSlaveParam : 25005 : Parameter number is outside the set range\n");
    EXPECT_EQ(qor({"param", "QOR000", "205", "1", "ff"}).err,
              "QorWriteSlaveParam : 20211 : Slave parameter value is outside the set range\n");
    // 0x207 is not on the demo bus.
    EXPECT_EQ(qor({"info", "QOR000", "207"}).err,
              "QorGetSlaveNetInfo : 20100 : Slave ID is not valid was specified\n");

    EXPECT_EQ(qor({"id-change", "QOR000", "205", "206"}).status, 0);
    const RunResult moved = qor({"slaves", "QOR000"});
    EXPECT_EQ(lineOf(moved.out, "0x205"), "");
    EXPECT_EQ(lineOf(moved.out, "0x206"), "0x206  input       32       0  0x0206  0x0195");
    // The slave is moved back to its own ID, which must succeed just as the first move did.
    EXPECT_EQ(qor({"id-change", "QOR000", "206", "205"}).status, 0);
}

// A fault switched on shows in qor errors; qor reset-errors clears it once it is off.
TEST_F(BoardSystem, ErrorStatusWithFaults) {
    EXPECT_EQ(qor({"errors", "QOR000"}).out, "master 0x00000000 normal\n0 slaves in error\n");
    // The slave's status reaches the master with a later bus cycle of the simulator
    // (and none while the master has a transmission fault): wait for it.
    auto errorsBecome = [&](const std::vector<std::string>& args, const std::string& wanted) {
        const auto limit = std::chrono::steady_clock::now() + test::kProcessTimeout;
        RunResult errors;
        do {
            errors = qor(args);
        } while (errors.status == 0 && errors.out != wanted &&
                 std::chrono::steady_clock::now() < limit);
        EXPECT_EQ(errors.status, 0) << errors.err;
        return errors.out;
    };
    sim({"slave-fault", "0x205", "low-sensing-level", "on"});
    EXPECT_EQ(errorsBecome({"errors", "QOR000"},
                           "master 0x00000000 normal\n1 slave in error\n"
                           "0x205  0x00020000 low sensing level\n"),
              "master 0x00000000 normal\n1 slave in error\n0x205  0x00020000 low sensing level\n");
    sim({"master-fault", "transmission-power-low", "on"});
    const std::string both =
        "master 0x00000002 transmission power low\n1 slave in error\n"
        "0x205  0x00020000 low sensing level\n";
    EXPECT_EQ(errorsBecome({"errors", "QOR000"}, both), both);
    // --refresh must report the same state.
    EXPECT_EQ(errorsBecome({"errors", "QOR000", "--refresh"}, both), both);

    sim({"slave-fault", "0x205", "low-sensing-level", "off"});
    sim({"master-fault", "transmission-power-low", "off"});
    // Reset comes right after both faults are switched off, and the very next report must already
    // be normal, with no waiting.
    EXPECT_EQ(qor({"reset-errors", "QOR000"}).status, 0);
    EXPECT_EQ(qor({"errors", "QOR000"}).out, "master 0x00000000 normal\n0 slaves in error\n");
}

TEST_F(BoardSystem, QorWatchPrintsEachChangeOfThePoint) {
    // Watches point 0 of slave 0x205 on both edges.
    Child watch({kQor, "watch", "QOR000", "0x205:0:both"}, options());
    ASSERT_TRUE(watch.started());
    EXPECT_EQ(watch.readLine(), "watching QOR000: 0x205 point 0 both edges");
    sim({"set-input", "0x205", "1"});
    // Input 1 raises point 0. Going from 1 to 3 changes only point 1, so no line is printed. Going
    // from 3 to 2 drops point 0, which gives the second line.
    sim({"set-input", "0x205", "3"});  // point 1 is not watched
    sim({"set-input", "0x205", "2"});
    for (const char* text : {" 0x205 point 0 rose", " 0x205 point 0 fell"}) {
        const std::string line = watch.readLine();
        ASSERT_GT(line.size(), 12u) << line;
        // The first 12 characters of each line are not compared. Only the rest is checked.
        EXPECT_EQ(line.substr(12), text) << line;
    }
    watch.signal(SIGINT);
    std::string out, err;
    // finish also returns output that was read but not yet taken as a line, so an empty `out`
    // proves no extra line came.
    EXPECT_EQ(watch.finish(&out, &err), 0) << err;
    EXPECT_EQ(out, "");
}

// The library's notification on the simulated board: each edge by message and by
// callback, and an error change.
TEST_F(BoardSystem, NoticesOfEdgesAndErrorsByMessageAndCallback) {
    Child app({kNotifyClient}, options());
    ASSERT_EQ(app.call("init QOR000"), "= 0 0");
    ASSERT_EQ(app.call("window"), "= ok");
    ASSERT_EQ(app.call("callbacks log"), "= ok");
    // Slave 0x205 has 32 inputs, so point 0 is accepted and point 32, one past the end, is refused
    // with 20214.
    ASSERT_EQ(app.call("notify-input 205 0 3 window"), "= 0");
    EXPECT_EQ(app.call("notify-input 205 32 3 window"), "= 20214");
    sim({"set-input", "0x205", "1"});
    sim({"set-input", "0x205", "0"});
    // The four notices are the two edges, each once by message and once by callback. Only the
    // order within each kind is fixed, so each pair is compared by position.
    const std::string taken = app.call("take 4");
    for (const char* notice :
         {"msg 2050000 10000", "msg 2050000 20000", "in 2050000 10000", "in 2050000 20000"}) {
        EXPECT_NE(taken.find(notice), std::string::npos) << notice << " in " << taken;
    }
    EXPECT_LT(taken.find("msg 2050000 10000"), taken.find("msg 2050000 20000")) << taken;
    EXPECT_LT(taken.find("in 2050000 10000"), taken.find("in 2050000 20000")) << taken;

    ASSERT_EQ(app.call("notify-error 0 window"), "= 0");
    sim({"slave-fault", "0x205", "io-disconnection", "on"});
    const std::string error = app.call("take 2");
    // The message and the callback for the error may arrive in either order.
    EXPECT_TRUE(error == "= msg-err 0 0;err 0 0" || error == "= err 0 0;msg-err 0 0") << error;
    EXPECT_EQ(app.call("exit 0"), "= 0");
    EXPECT_EQ(app.finish(), 0);
}

// A Plug and Play stop and start keeps the open handles working: the registered
// process goes on hearing of edges and errors, a newcomer's open wipes nobody's
// registration, and the older process's close does not drop the newcomer's.
TEST_F(BoardSystem, StopAndStartKeepTheOpenHandlesAndTheirNotices) {
    Child older({kNotifyClient}, options());
    ASSERT_EQ(older.call("init QOR000"), "= 0 0");
    ASSERT_EQ(older.call("callbacks log"), "= ok");
    // The older process registers before the Plug and Play stop and start, so its registration has
    // to survive them.
    ASSERT_EQ(older.call("notify-input 205 0 1 none"), "= 0");
    ASSERT_EQ(older.call("notify-error 0 none"), "= 0");
    for (const char* step : {"stop", "start"}) {
        // The stop and the start go through the host's control input, in that order.
        const test::ProgramResult r = host_->ctl({"pnp", "QOR000", step});
        ASSERT_EQ(r.status, 0) << step << ": " << r.out;
    }
    sim({"set-input", "0x205", "1"});
    EXPECT_EQ(older.call("take 1"), "= in 2050000 10000");
    // Setting the input back to 0 lets the later change to 1 be a fresh edge.
    sim({"set-input", "0x205", "0"});

    Child newer({kNotifyClient}, options());
    ASSERT_EQ(newer.call("init QOR000"), "= 0 0");
    ASSERT_EQ(newer.call("callbacks log"), "= ok");
    ASSERT_EQ(newer.call("notify-input 205 0 1 none"), "= 0");
    // After the newer process opens and registers, the older process's handle and its registration
    // still work.
    EXPECT_EQ(older.call("notify-input 205 1 1 none"), "= 0");  // still registered
    sim({"slave-fault", "0x205", "io-disconnection", "on"});
    EXPECT_EQ(older.call("take 1"), "= err 0 0");
    sim({"slave-fault", "0x205", "io-disconnection", "off"});

    EXPECT_EQ(older.call("exit 0"), "= 0");
    // Once the older process has closed and exited, the newer process's registration must still
    // deliver.
    EXPECT_EQ(older.finish(), 0);
    sim({"set-input", "0x205", "1"});
    EXPECT_EQ(newer.call("take 1"), "= in 2050000 10000");
    EXPECT_EQ(newer.call("exit 0"), "= 0");
    EXPECT_EQ(newer.finish(), 0);
}

}  // namespace
}  // namespace vexa::dll
