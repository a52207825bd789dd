// The host's Plug and Play paths across real processes, with applications holding the
// board: a registered process (scripted client on the library) and a process whose
// wait is pending on the device file. What they see, that the device goes only with
// the last open handle, and that the board comes back under its name.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system_fixture.h"

namespace vexa::dll {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ChildOptions;
using testing::RunResult;

const std::string kQor = std::string(VEXA_TEST_BIN_DIR) + "/qor";
const std::string kUntouched = "5a5a5a5a5a5a5a5a";
const std::string kRemovalUnderWay =
    "board 0: removal under way; the device goes when its last open handle closes\n";

class PnpSystem : public testing::SystemFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startHost());
        path_ = devicePath();
    }
    std::unique_ptr<Child> application() const { return client(); }
    std::unique_ptr<Child> waiter() const { return waitingClient(path_); }
    // `vexa-devhost ctl WORDS...`: its status and its text (on standard output for
    // status 0, else on standard error).
    RunResult ctl(const std::vector<std::string>& words) const {
        std::vector<std::string> args = {test::devhostPath(), "--root", root_.string(), "ctl"};
        args.insert(args.end(), words.begin(), words.end());
        RunResult r = testing::run(args, options());
        r.out += r.err;
        return r;
    }
    // The board's state word(s) in `ctl devices`: "started", "removing", ...
    std::string boardState() const { return test::firstBoardState(ctl({"devices"}).out); }
    std::string deviceName() const {
        const std::string out = ctl({"devices"}).out;
        const auto at = out.find(" name ");
        return at == std::string::npos ? "" : out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    // The board serves a new process again.
    void expectServed() const {
        const RunResult r = qor({"read", "QOR000", "200"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "0x200 0x0\n");
    }

    std::string path_;
};

// Every path that takes the device away while a registered process holds it and
// another has a wait pending: the command answers at once, the applications' requests
// fail and the wait ends, new processes no longer find the board, and the device goes
// only when the last of the two handles closes. Then the board comes back under its
// name.
TEST_F(PnpSystem, RemovalPathsWithHandlesOpen) {
    struct Path {
        std::vector<std::string> command;
        std::string answer;                  // of the removing command
        std::vector<std::string> bringBack;  // empty: the command brings it back itself
        std::string backAnswer;
    } paths[] = {
        {{"pnp", "0", "remove"}, kRemovalUnderWay, {"pnp", "0", "start"}, "board 0 started\n"},
        {{"pnp", "0", "surprise-remove"},
         kRemovalUnderWay,
         {"pnp", "0", "start"},
         "board 0 started\n"},
        {{"sim", "0", "unplug"},
         kRemovalUnderWay,
         {"sim", "0", "plug"},
         "board 0 plugged in and started\n"},
        {{"pnp", "0", "restart"}, kRemovalUnderWay, {}, ""},
    };
    for (const Path& p : paths) {
        const std::string what = p.command[0] + " " + p.command[2];
        auto app = application();
        auto wait = waiter();
        EXPECT_EQ(app->call("write 8 a"), "0") << what;

        const RunResult r = ctl(p.command);
        EXPECT_EQ(r.status, 0) << what << ": " << r.out;
        EXPECT_EQ(r.out, p.answer) << what;
        EXPECT_EQ(boardState().substr(0, 8), "removing") << what;

        // What the applications see: requests fail, the pending wait ends.
        EXPECT_EQ(app->call("read 200"), "10002 " + kUntouched) << what;
        EXPECT_EQ(wait->call("done"), "yes") << what;
        EXPECT_EQ(wait->call("result"), "995 0 0") << what;  // cancelled: operation aborted
        // A new process does not find the board; the board takes no other operation.
        EXPECT_EQ(qor({"read", "QOR000", "200"}).err.rfind("QorInit : 10000 : ", 0), 0u) << what;
        const RunResult busy = ctl({"pnp", "0", "start"});
        EXPECT_EQ(busy.status, 1) << what;
        EXPECT_EQ(busy.out, "board 0 is busy: its removal waits for the open handles to close\n")
            << what;

        // The device goes with the last close, not before.
        EXPECT_EQ(app->call("exit 0"), "10002") << what;  // the handle is closed all the same
        EXPECT_EQ(app->finish(), 0) << what;
        EXPECT_EQ(boardState().substr(0, 8), "removing") << what;
        EXPECT_EQ(wait->call("close"), "0") << what;
        EXPECT_EQ(wait->finish(), 0) << what;
        if (p.bringBack.empty()) {
            EXPECT_EQ(eventually("started", [&] { return boardState(); }), "started") << what;
        } else {
            EXPECT_EQ(eventually("removed", [&] { return boardState().substr(0, 7); }), "removed")
                << what;
            const RunResult back = ctl(p.bringBack);
            EXPECT_EQ(back.status, 0) << what << ": " << back.out;
            EXPECT_EQ(back.out, p.backAnswer) << what;
            EXPECT_EQ(boardState(), "started") << what;
        }
        EXPECT_EQ(deviceName(), "QOR000") << what;
        expectServed();
    }
}

// A running qor watch (its notification thread's wait pending) ends with a clear
// message when the board is surprise-removed.
TEST_F(PnpSystem, SurpriseRemovalEndsARunningWatch) {
    Child watch({kQor, "watch", "QOR000", "0x205:0:both", "--errors"}, options());
    ASSERT_TRUE(watch.started());
    EXPECT_EQ(watch.readLine(), "watching QOR000: 0x205 point 0 both edges, error status");
    // The watch probes the board when it has heard nothing for a second; the
    // command answers after a short grace. Whether the watch closed its handle
    // within it depends on where its second stood, so either answer is right
    // (RemovalPathsWithHandlesOpen holds the handles and sees the second one).
    const RunResult r = ctl({"pnp", "QOR000", "surprise-remove"});
    EXPECT_TRUE(r.out == "board 0 surprise-removed\n" || r.out == kRemovalUnderWay) << r.out;
    std::string out, err;
    EXPECT_EQ(watch.finish(&out, &err), 1);
    EXPECT_EQ(err.rfind("qor: QOR000 is gone (", 0), 0u) << err;
    EXPECT_EQ(eventually("removed", [&] { return boardState(); }), "removed");
}

// A running qor watch whose registrations a sleep cleared notices the standby state
// when the board wakes, registers again, says so in one line, and goes on reporting.
TEST_F(PnpSystem, WatchRegistersAgainAfterSleepAndWake) {
    Child watch({kQor, "watch", "QOR000", "0x205:0:both"}, options());
    ASSERT_TRUE(watch.started());
    EXPECT_EQ(watch.readLine(), "watching QOR000: 0x205 point 0 both edges");
    EXPECT_NE(ctl({"power", "sleep"}).out.find("board 0 sleep"), std::string::npos);
    EXPECT_NE(ctl({"power", "wake"}).out.find("board 0 wake"), std::string::npos);
    std::string line = watch.readLine();
    ASSERT_GT(line.size(), 12u) << line;
    EXPECT_EQ(line.substr(12),
              " QOR000 lost the registrations (QorReadRawData : 7 : Execute QorResetDevice "
              "function because the device has recovered from standby mode.); registered again");
    // Its open ended the standby state for everyone.
    expectServed();
    ASSERT_EQ(ctl({"sim", "0", "set-input", "0x205", "1"}).status, 0);
    line = watch.readLine();
    ASSERT_GT(line.size(), 12u) << line;
    EXPECT_EQ(line.substr(12), " 0x205 point 0 rose");
    watch.signal(SIGINT);
    std::string out, err;
    EXPECT_EQ(watch.finish(&out, &err), 0) << err;
    EXPECT_EQ(out, "");
}

// Stop and the queries leave the device and its handles alone: the applications go on.
TEST_F(PnpSystem, StopAndQueriesKeepTheHandles) {
    auto app = application();
    auto wait = waiter();
    struct Step {
        std::vector<std::string> command;
        std::uint32_t status;
        std::string answer;
        std::string state;
    } steps[] = {
        {{"pnp", "0", "query-remove"}, 0, "board 0 remove pending\n", "remove pending"},
        {{"pnp", "0", "query-remove"}, 1, "board 0 is remove pending\n", "remove pending"},
        {{"pnp", "0", "cancel-remove"}, 0, "board 0 started\n", "started"},
        {{"pnp", "0", "cancel-remove"},
         1,
         "board 0 is started, no removal is pending\n",
         "started"},
        {{"pnp", "0", "query-stop"}, 0, "board 0 stop pending\n", "stop pending"},
        {{"pnp", "0", "cancel-stop"}, 0, "board 0 started\n", "started"},
        {{"pnp", "0", "cancel-stop"}, 1, "board 0 is started, no stop is pending\n", "started"},
        // A stop follows the query stop it was asked for.
        {{"pnp", "0", "query-stop"}, 0, "board 0 stop pending\n", "stop pending"},
        {{"pnp", "0", "stop"}, 0, "board 0 stopped\n", "stopped"},
        {{"pnp", "0", "query-stop"}, 1, "board 0 is stopped, not started\n", "stopped"},
        {{"pnp", "0", "start"}, 0, "board 0 started\n", "started"},
        {{"pnp", "0", "stop"}, 0, "board 0 stopped\n", "stopped"},
        {{"pnp", "0", "stop"}, 1, "board 0 is stopped, not started\n", "stopped"},
        {{"pnp", "0", "start"}, 0, "board 0 started\n", "started"},
        {{"pnp", "0", "start"}, 1, "board 0 is started\n", "started"},
        {{"pnp", "QOR000", "stop"}, 0, "board 0 stopped\n", "stopped"},
        {{"pnp", "QOR000", "start"}, 0, "board 0 started\n", "started"},
    };
    for (const Step& s : steps) {
        const std::string what = s.command[1] + " " + s.command[2];
        const RunResult r = ctl(s.command);
        EXPECT_EQ(r.status, s.status) << what;
        EXPECT_EQ(r.out, s.answer) << what;
        EXPECT_EQ(boardState(), s.state) << what;
        EXPECT_EQ(app->call("read 200"), "0 0") << what;
        EXPECT_EQ(wait->call("done"), "no") << what;
    }
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"pnp", "0"}, {"pnp", "7", "stop"}, {"pnp", "0", "eject"}}) {
        EXPECT_EQ(ctl(bad).status, 2) << bad.back();
    }
    EXPECT_EQ(wait->call("exit"), "0");
    EXPECT_EQ(wait->call("result"), "0 0 0");
    EXPECT_EQ(app->finish(), 0);
    EXPECT_EQ(wait->finish(), 0);
}

// Without open handles a removal ends before the command answers; an unplugged board
// takes no simulator command until it is plugged in again.
TEST_F(PnpSystem, RemovalWithoutHandlesAndAnUnpluggedBoard) {
    RunResult r = ctl({"pnp", "0", "remove"});
    EXPECT_EQ(r.out, "board 0 removed\n");
    EXPECT_EQ(boardState(), "removed");
    EXPECT_EQ(ctl({"pnp", "0", "remove"}).status, 1);
    EXPECT_EQ(ctl({"pnp", "0", "start"}).out, "board 0 started\n");
    EXPECT_EQ(ctl({"pnp", "0", "restart"}).out, "board 0 restarted\n");
    expectServed();

    EXPECT_EQ(ctl({"sim", "0", "unplug"}).out, "board 0 unplugged\n");
    EXPECT_EQ(boardState(), "removed (unplugged)");
    r = ctl({"sim", "0", "dump"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "board 0 is unplugged\n");
    EXPECT_EQ(ctl({"pnp", "0", "start"}).out, "board 0 is unplugged\n");
    EXPECT_NE(ctl({"power", "sleep"}).out.find("board 0 left out (removed (unplugged))"),
              std::string::npos);
    EXPECT_EQ(ctl({"sim", "0", "plug"}).out, "board 0 plugged in and started\n");
    EXPECT_EQ(deviceName(), "QOR000");
    expectServed();
}

// A surprise removal while a firmware line waits on a stuck bus processor (about 30 s
// before it would time out): the interface goes and new processes are refused at
// once, the line in flight ends with the removal's error rather than its time-out,
// and the device goes with the last handle.
TEST_F(PnpSystem, SurpriseRemovalDoesNotWaitForARequestStuckInTheBoard) {
    ASSERT_EQ(ctl({"sim", "0", "master-fault", "cpu-stuck", "on"}).status, 0);
    auto app = application();
    ASSERT_EQ(app->call("firm-mode"), "0");
    app->send("firm :00000001FF");  // in the driver, waiting for the board's answer
    const RunResult r = ctl({"pnp", "QOR000", "surprise-remove"});
    EXPECT_EQ(r.out, kRemovalUnderWay);
    EXPECT_EQ(qor({"read", "QOR000", "200"}).err.rfind("QorInit : 10000 : ", 0), 0u);
    EXPECT_EQ(app->readLine(), "10002");
    EXPECT_EQ(app->call("exit 0"), "10002");
    EXPECT_EQ(app->finish(), 0);
    EXPECT_EQ(eventually("removed", [&] { return boardState().substr(0, 7); }), "removed");
}

// An unplug and plug is a power cycle of the board: what the board held in its
// volatile memory is gone (update mode, the watchdog, latched statuses), its stored
// settings and firmware version stay, and the board serves at once.
TEST_F(PnpSystem, APluggedBoardStartsAsAtPowerOn) {
    RunResult r = qor({"settings", "QOR000", "2", "0", "0", "0", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The status the board shows for slave 0x228.
    const auto status228 = [&] {
        const std::string dump = ctl({"sim", "0", "dump"}).out;
        const auto at = dump.find("slave 0x228 ");
        const auto status = dump.find(" status ", at);
        return at == std::string::npos || status == std::string::npos ? dump
                                                                      : dump.substr(status + 8, 10);
    };
    auto app = application();
    ASSERT_EQ(ctl({"sim", "0", "slave-fault", "0x228", "low-voltage", "on"}).out, "ok\n");
    ASSERT_EQ(eventually("0x00010000", status228), "0x00010000");
    ASSERT_EQ(ctl({"sim", "0", "slave-fault", "0x228", "low-voltage", "off"}).out, "ok\n");
    EXPECT_EQ(app->call("firm-mode"), "0");
    EXPECT_EQ(qor({"wdt", "QOR000", "on", "60000"}).status, 0);
    std::string dump = ctl({"sim", "0", "dump"}).out;
    ASSERT_NE(dump.find("cpu firmware update"), std::string::npos) << dump;
    ASSERT_NE(dump.find("watchdog on"), std::string::npos) << dump;
    ASSERT_EQ(status228(), "0x00010000") << "latched";
    EXPECT_EQ(app->call("exit 0"), "0");
    EXPECT_EQ(app->finish(), 0);

    EXPECT_EQ(ctl({"sim", "0", "unplug"}).out, "board 0 unplugged\n");
    EXPECT_EQ(ctl({"sim", "0", "plug"}).out, "board 0 plugged in and started\n");
    dump = ctl({"sim", "0", "dump"}).out;
    EXPECT_NE(dump.find("cpu running"), std::string::npos) << dump;
    EXPECT_NE(dump.find("watchdog off"), std::string::npos) << dump;
    EXPECT_NE(dump.find("settings stored 2 0 0 0 1 active 2 0 0 0 1\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("firmware version 0x0110\n"), std::string::npos) << dump;
    EXPECT_EQ(status228(), "0x00000000");
    // The board serves: its slave list is read (no master error) and the data flows.
    r = qor({"slaves", "QOR000"});
    EXPECT_EQ(r.status, 0) << r.err;
    expectServed();
}

}  // namespace
}  // namespace vexa::dll
