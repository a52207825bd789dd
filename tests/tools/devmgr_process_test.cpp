// vexa-devmgr as its own process, headless, against vexa-devhost with a
// simulated board: the rename on vexapp32's page restarts the board through the
// host and applications then open it by its new name only; an application that
// holds the board open keeps it until it closes it; without a host the manager
// says so and the new name takes effect at the host's next start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/dll/child.h"
#include "tests/support/host_fixture.h"

namespace vexa::test {
namespace {

class DevMgrProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tempRoot_.path();
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
            std::filesystem::remove(root_ + "/" + file);
        }
    }
    void TearDown() override { stopHost(); }

    void startHost() {
        auto host = HostProcess::start(root_, {"--board", "sim"});
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(host).value();
    }
    void stopHost() {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
            host_.reset();
        }
    }

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    Run run(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& script = "", const std::string& locale = "C") {
        const std::string scriptFile = root_ + "/script.txt";
        std::ofstream(scriptFile) << script;
        std::vector<std::string> args = {"VEXA_ROOT=" + root_, "LC_ALL=" + locale,
                                         "VEXA_UI=headless", "VEXA_UI_SCRIPT=" + scriptFile,
                                         program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const std::string errFile = root_ + "/stderr.txt";
        ProgramResult r = runProgram("/usr/bin/env", args, errFile);
        std::ifstream in(errFile);
        std::ostringstream err;
        err << in.rdbuf();
        return Run{r.status, r.out, err.str()};
    }
    Run devmgr(const std::string& script, const std::string& locale = "C") {
        return run(binDir() + "/vexa-devmgr", {}, script, locale);
    }
    Run qorOpen(const std::string& name) { return run(binDir() + "/qor", {"open", name}); }

    // Until `ctl devices` shows the board started again (the host finishes a
    // removal that waited for handles on its own thread).
    bool waitStarted() {
        const auto deadline = std::chrono::steady_clock::now() + kProcessTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (host_->ctl({"devices"}).out.find(" started ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    TempRoot tempRoot_;
    std::string root_;
    std::unique_ptr<HostProcess> host_;
};

constexpr const char* kOpened = "0 Normality completion\n";
constexpr const char* kUnknownName =
    "QorInit : 10000 : The devicename which wasn't registered by a device manager was specified\n";

TEST_F(DevMgrProcess, RenameOnThePageRestartsTheBoardUnderItsNewName) {
    startHost();
    Run r = devmgr("dump\nclick 1001\ndump\ntype 1002 qor_a\nclick 1\ndump\nclick 2\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(
        contains(r.out, "  [*0] MorvaneQORNET Q4M6-R03 | QOR000 | Started | board 0 (sim)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "window 1020 \"MorvaneQORNET Q4M6-R03 Properties\"\n"));
    EXPECT_TRUE(contains(r.out, "1002 edit enabled \"QOR000\"\n"));
    EXPECT_TRUE(contains(r.out, "1003 static enabled \"3\"\n"));
    EXPECT_TRUE(contains(
        r.out, "  [*0] MorvaneQORNET Q4M6-R03 \"QOR_A\" | QOR_A | Started | board 0 (sim)\n"))
        << r.out;
    EXPECT_TRUE(contains(host_->ctl({"devices"}).out, " name QOR_A\n"));

    Run opened = qorOpen("QOR_A");
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, kOpened);
    Run old = qorOpen("QOR000");
    EXPECT_EQ(old.status, 1);
    EXPECT_EQ(old.err, kUnknownName);

    // The tool buttons of the page start the tools with the name as their argument.
    r = devmgr("click 1001\nclick 1052\nclick 2\nclick 2\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "start \"VexaInitSet.exe\" \"QOR_A\"\n");
}

TEST_F(DevMgrProcess, ABoardHeldOpenRestartsWhenItsApplicationClosesIt) {
    startHost();
    dll::testing::ChildOptions options;
    options.env["VEXA_ROOT"] = root_;
    dll::testing::Child holder({binDir() + "/qor", "hold", "QOR000"}, options);
    ASSERT_EQ(holder.readLine(), "0");
    Run r = devmgr("click 1001\ntype 1002 QOR_B\nclick 1\nanswer ok\ndump\nclick 2\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(contains(r.out,
                         "box information \"vexa-devmgr\" \"The device is in use: it restarts "
                         "with its new settings when the applications using it have "
                         "closed it. Until then their calls to it fail.\"\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "| Removing (waits for open handles) |")) << r.out;
    EXPECT_NE(qorOpen("QOR_B").status, 0);  // its interface is gone until the restart
    std::string out;
    std::string err;
    holder.finish(&out, &err);
    ASSERT_TRUE(waitStarted()) << host_->ctl({"devices"}).out;
    Run opened = qorOpen("QOR_B");
    EXPECT_EQ(opened.status, 0) << opened.err;
}

TEST_F(DevMgrProcess, WithoutTheHostTheManagerSaysSoAndTheNameHoldsAtTheNextStart) {
    startHost();  // installs the board
    stopHost();
    Run r = devmgr("dump\nclick 1001\ntype 1002 QOR_C\nclick 1\nanswer ok\nclick 2\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(
        contains(r.out, "  [*0] MorvaneQORNET Q4M6-R03 | QOR000 | Unknown | board 0 (sim)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out,
                         "1003 static enabled \"The device host is not running: states are "
                         "unknown and devices cannot be restarted.\"\n"));
    EXPECT_TRUE(contains(r.out,
                         "box warning \"vexa-devmgr\" \"The device host is not running: the "
                         "device takes its new settings when the host starts.\"\n"));
    startHost();
    Run opened = qorOpen("QOR_C");
    EXPECT_EQ(opened.status, 0) << opened.err;
    // In Japanese by the user's language: the manager's own texts.
    r = devmgr("dump\nclick 2\n", "ja_JP.UTF-8");
    EXPECT_TRUE(contains(r.out, "window 100 \"デバイス マネージャー\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "| 動作中 |")) << r.out;
}

}  // namespace
}  // namespace vexa::test
