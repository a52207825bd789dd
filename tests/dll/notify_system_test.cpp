// Notification across real processes: vexa-devhost runs the scripted board driver
// (build/tests/scripteddriver.sys), whose edges and error changes the test makes
// happen; applications are separate processes on the built library and window
// services (dll_notify_client, qor).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "platform/win32/devio/device_file.h"
#include "tests/support/host_fixture.h"
#include "tests/testdriver/scripted_codes.h"

namespace vexa::dll {
namespace {

namespace devio = win32::devio;
using testdriver::ScriptState;
using testing::Child;
using testing::ChildOptions;

const std::string kNotifyClient = VEXA_TEST_NOTIFY_CLIENT;
const std::string kScriptedDriver = VEXA_TEST_SCRIPTED_DRIVER;
const std::string kQor = std::string(VEXA_TEST_BIN_DIR) + "/qor";

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// The notices of one way ("msg", "in", "err", ...) out of a "take" answer, in order.
std::vector<std::string> noticesOf(const std::string& answer, const std::string& way) {
    std::vector<std::string> out;
    for (const std::string& n : split(answer.substr(answer.rfind("= ", 0) == 0 ? 2 : 0), ';')) {
        if (n.rfind(way + " ", 0) == 0) {
            out.push_back(n.substr(way.size() + 1));
        }
    }
    return out;
}

class NotifySystem : public ::testing::Test {
protected:
    void SetUp() override {
        auto host = test::HostProcess::start(tempRoot_.path(),
                                             {"--driver", kScriptedDriver, "--board", "sim"});
        ASSERT_TRUE(host.ok()) << host.error();
        host_ = std::move(host).value();
        const auto links = host_->interfaceLinks();
        ASSERT_EQ(links.size(), 1u);
        std::string path = links[0];
        path[1] = '\\';  // "\??\x" -> "\\?\x"
        auto file = devio::DeviceFile::open(tempRoot_.path(), path, devio::OpenMode{});
        ASSERT_TRUE(file.ok());
        script_ = std::move(file).value();
    }
    void TearDown() override {
        script_.reset();
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
    }
    ChildOptions options() const {
        ChildOptions o;
        o.env["VEXA_ROOT"] = tempRoot_.path();
        o.env["LC_ALL"] = "C";
        return o;
    }
    std::unique_ptr<Child> client() const {
        auto c = std::make_unique<Child>(std::vector<std::string>{kNotifyClient}, options());
        EXPECT_TRUE(c->started());
        return c;
    }
    // Makes point `point` of input slave `slave` rise (1) or fall (2); how many
    // processes got the record.
    std::uint32_t edge(std::int16_t slave, std::int16_t point, std::int16_t how) {
        testdriver::ScriptEdge in{slave, point, how, 0};
        std::uint8_t block[sizeof in] = {};
        std::memcpy(block, &in, sizeof in);
        std::uint32_t bytes = 0;
        EXPECT_TRUE(
            script_->control(testdriver::kScriptEdge, block, sizeof block, block, 4, &bytes).ok());
        std::uint32_t reached = 0;
        std::memcpy(&reached, block, 4);
        return reached;
    }
    std::uint32_t errorChange() {
        std::uint32_t reached = 0, bytes = 0;
        EXPECT_TRUE(
            script_->control(testdriver::kScriptErrorChange, nullptr, 0, &reached, 4, &bytes).ok());
        return reached;
    }
    ScriptState state() {
        ScriptState s{};
        std::uint32_t bytes = 0;
        EXPECT_TRUE(
            script_->control(testdriver::kScriptQuery, nullptr, 0, &s, sizeof s, &bytes).ok());
        return s;
    }
    // Waits (generously) until the driver's state satisfies `done`; the driver's
    // view changes when another process's thread gets to it.
    template <typename Done>
    bool stateBecomes(Done&& done) {
        const auto limit = std::chrono::steady_clock::now() + test::kProcessTimeout;
        while (!done(state())) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // The open handles of the board as the host counts them, the test's own included.
    std::string boardHandles() const {
        const std::string devices = host_->ctl({"devices"}).out;
        const auto at = devices.find("handles ");
        return at == std::string::npos ? "?"
                                       : devices.substr(at + 8, devices.find('\n', at) - at - 8);
    }

    test::TempRoot tempRoot_;
    std::unique_ptr<test::HostProcess> host_;
    std::unique_ptr<devio::DeviceFile> script_;
};

// Every notice reaches the window and the callback, each way in the order of the
// records: a point's rise before its fall, then the next point, then the error change.
TEST_F(NotifySystem, NoticesByMessageAndByCallbackInRecordOrder) {
    auto app = client();
    ASSERT_EQ(app->call("init QOR000"), "= 0 0");
    ASSERT_EQ(app->call("window"), "= ok");
    ASSERT_EQ(app->call("callbacks log"), "= ok");
    // Refusals of the driver come back as they are and change nothing.
    EXPECT_EQ(app->call("notify-input 205 64 1 none"), "= 20214");
    EXPECT_EQ(app->call("notify-input 205 0 4 none"), "= 20217");
    EXPECT_EQ(app->call("notify-input 005 0 1 none"), "= 20100");
    EXPECT_EQ(app->call("notify-error 2 none"), "= 20215");
    EXPECT_EQ(state().pendingWaits, 0u);  // no thread yet

    ASSERT_EQ(app->call("notify-input 205 0 3 window"), "= 0");
    ASSERT_EQ(app->call("notify-input 201 5 1 window"), "= 0");
    ASSERT_EQ(app->call("notify-error 0 window"), "= 0");
    EXPECT_EQ(edge(0x205, 0, 1), 1u);
    EXPECT_EQ(edge(0x205, 0, 2), 1u);
    EXPECT_EQ(edge(0x201, 5, 2), 0u);  // falling edges of that point are not watched
    EXPECT_EQ(edge(0x201, 5, 1), 1u);
    EXPECT_EQ(errorChange(), 1u);
    const std::string taken = app->call("take 8");
    const std::vector<std::string> inputs = {"2050000 10000", "2050000 20000", "2010000 10005"};
    EXPECT_EQ(noticesOf(taken, "msg"), inputs) << taken;
    EXPECT_EQ(noticesOf(taken, "in"), inputs) << taken;
    EXPECT_EQ(noticesOf(taken, "msg-err"), std::vector<std::string>{"0 0"}) << taken;
    EXPECT_EQ(noticesOf(taken, "err"), std::vector<std::string>{"0 0"}) << taken;
    EXPECT_EQ(app->call("exit 0"), "= 0");
    EXPECT_EQ(app->finish(), 0);
}

TEST_F(NotifySystem, TwoProcessesWatchingTheSamePointBothHearOfIt) {
    auto a = client();
    auto b = client();
    for (Child* app : {a.get(), b.get()}) {
        ASSERT_EQ(app->call("init QOR000"), "= 0 0");
        ASSERT_EQ(app->call("callbacks log"), "= ok");
        ASSERT_EQ(app->call("notify-input 205 0 1 none"), "= 0");
    }
    EXPECT_EQ(edge(0x205, 0, 1), 2u);
    EXPECT_EQ(a->call("take 1"), "= in 2050000 10000");
    EXPECT_EQ(b->call("take 1"), "= in 2050000 10000");
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
}

// QorExit while the thread's wait is pending: the wait ends, then the thread, then
// the process's registration and its handle.
TEST_F(NotifySystem, ExitWhileAWaitIsPending) {
    auto app = client();
    ASSERT_EQ(app->call("init QOR000"), "= 0 0");
    ASSERT_EQ(app->call("notify-error 0 none"), "= 0");
    ASSERT_TRUE(stateBecomes([](const ScriptState& s) { return s.pendingWaits == 1; }));
    EXPECT_EQ(app->call("exit 0"), "= 0");
    const ScriptState after = state();
    EXPECT_EQ(after.processes, 0u);
    EXPECT_EQ(after.pendingWaits, 0u);
    EXPECT_EQ(after.waitsCancelled + after.waitsByExit, 1u);
    EXPECT_EQ(boardHandles(), "1");  // the test's own
    EXPECT_EQ(app->finish(), 0);
}

// A callback that calls QorExit: the board is closed at once with the driver, no
// later notice is delivered, and the process ends normally.
TEST_F(NotifySystem, ACallbackThatCallsExit) {
    auto app = client();
    ASSERT_EQ(app->call("init QOR000"), "= 0 0");
    ASSERT_EQ(app->call("callbacks exit"), "= ok");
    ASSERT_EQ(app->call("notify-input 205 0 3 none"), "= 0");
    ASSERT_EQ(app->call("notify-error 0 none"), "= 0");
    ASSERT_TRUE(stateBecomes([](const ScriptState& s) { return s.pendingWaits == 1; }));
    EXPECT_EQ(edge(0x205, 0, 1), 1u);
    EXPECT_EQ(app->call("take 2"), "= in 2050000 10000;exit=0");
    EXPECT_EQ(state().processes, 0u);
    EXPECT_EQ(edge(0x205, 0, 2), 0u);
    EXPECT_EQ(errorChange(), 0u);
    EXPECT_EQ(app->call("exit 0"), "= 10001");
    EXPECT_EQ(app->finish(), 0);
    EXPECT_EQ(boardHandles(), "1");  // the test's own
}

// A process that ends (here by returning from main) while a callback never returns:
// the exit waits for the notification thread about as long as QorExit does, not for
// ever, and the board is closed with the driver as the process goes.
TEST_F(NotifySystem, ExitWhileACallbackNeverReturns) {
    if (VEXA_TEST_THREAD_SANITIZED) {
        GTEST_SKIP() << "a library built with ThreadSanitizer waits at exit as for dlclose";
    }
    auto app = client();
    ASSERT_EQ(app->call("init QOR000"), "= 0 0");
    ASSERT_EQ(app->call("callbacks block"), "= ok");
    ASSERT_EQ(app->call("notify-input 205 0 1 none"), "= 0");
    EXPECT_EQ(edge(0x205, 0, 1), 1u);
    EXPECT_EQ(app->call("take 1"), "= in 2050000 10000");
    app->send("end");
    EXPECT_EQ(app->finish(), 0);
    EXPECT_TRUE(stateBecomes([](const ScriptState& s) { return s.processes == 0; }));
    EXPECT_EQ(boardHandles(), "1");  // the test's own
}

// qor watch prints each notice with a time stamp until the board goes away.
TEST_F(NotifySystem, QorWatchUntilTheBoardGoesAway) {
    Child watch({kQor, "watch", "QOR000", "0x205:0:both", "201:5:rising", "--errors"}, options());
    ASSERT_TRUE(watch.started());
    EXPECT_EQ(watch.readLine(),
              "watching QOR000: 0x205 point 0 both edges, 0x201 point 5 rising edges, error "
              "status");
    ASSERT_TRUE(stateBecomes([](const ScriptState& s) { return s.pendingWaits == 1; }));
    auto next = [&](const std::string& text) {
        const std::string line = watch.readLine();
        // "HH:MM:SS.mmm <text>"
        ASSERT_GT(line.size(), 13u) << line;
        EXPECT_EQ(line.substr(12), " " + text) << line;
        EXPECT_EQ(line[2], ':');
        EXPECT_EQ(line[8], '.');
    };
    edge(0x205, 0, 1);
    edge(0x201, 5, 2);
    edge(0x201, 5, 1);
    next("0x205 point 0 rose");
    next("0x201 point 5 rose");
    // An error change comes after the records fetched with it, whenever it happened.
    errorChange();
    next("error status changed");
    EXPECT_EQ(host_->stop(), 0);
    host_.reset();
    std::string out, err;
    EXPECT_EQ(watch.finish(&out, &err), 1);
    EXPECT_NE(err.find("qor: QOR000 is gone"), std::string::npos) << err;
}

}  // namespace
}  // namespace vexa::dll
