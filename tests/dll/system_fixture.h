// The set-up shared by the library's tests across real processes: vexa-devhost on a
// private copy of the system root, qor and scripted clients as separate processes.
// The including test defines VEXA_TEST_CLIENT (and VEXA_TEST_WAIT_CLIENT for a
// process that waits on the device file).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "tests/support/host_fixture.h"

namespace vexa::dll::testing {

class SystemFixture : public ::testing::Test {
protected:
    // vexa-devhost serving one board, `--board board`.
    void startHost(const std::string& board = "sim") {
        auto host = test::HostProcess::start(root_.string(), {"--board", board});
        ASSERT_TRUE(host.ok()) << host.error();
        host_ = std::move(host).value();
    }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
    }

    ChildOptions options() const {
        ChildOptions o;
        o.env["VEXA_ROOT"] = root_.string();
        o.env["LC_ALL"] = "C";
        return o;
    }
    RunResult qor(std::vector<std::string> args) const {
        args.insert(args.begin(), std::string(VEXA_TEST_BIN_DIR) + "/qor");
        return run(args, options());
    }
    // A registered process with the board open through the library.
    std::unique_ptr<Child> client() const {
        auto c = std::make_unique<Child>(std::vector<std::string>{VEXA_TEST_CLIENT}, options());
        EXPECT_TRUE(c->started());
        EXPECT_EQ(c->call("init QOR000"), "0 0");
        return c;
    }
#ifdef VEXA_TEST_WAIT_CLIENT
    // A process whose wait is pending on the device file `path`, as a notification
    // thread's.
    std::unique_ptr<Child> waitingClient(const std::string& path) const {
        auto c =
            std::make_unique<Child>(std::vector<std::string>{VEXA_TEST_WAIT_CLIENT}, options());
        EXPECT_TRUE(c->started());
        EXPECT_EQ(c->call("open " + path), "0");
        EXPECT_EQ(c->call("init"), "0");
        EXPECT_EQ(c->call("wait"), "pending");
        return c;
    }
#endif
    // The board's device interface, as a Win32 path.
    std::string devicePath() const {
        const std::vector<std::string> links = host_->interfaceLinks();
        EXPECT_EQ(links.size(), 1u);
        std::string path = links.empty() ? std::string() : links[0];
        if (path.rfind("\\??\\", 0) == 0) {
            path.replace(0, 4, "\\\\?\\");
        }
        return path;
    }
    // Asks `probe` until it answers `expected` (the bus carries images in cycles of a
    // few milliseconds); the last answer.
    template <typename Probe>
    static std::string eventually(const std::string& expected, Probe&& probe) {
        const auto deadline = std::chrono::steady_clock::now() + test::kProcessTimeout;
        std::string answer = probe();
        while (answer != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            answer = probe();
        }
        return answer;
    }

    test::TempRoot tempRoot_;
    std::filesystem::path root_ = tempRoot_.path();
    std::unique_ptr<test::HostProcess> host_;
};

}  // namespace vexa::dll::testing
