// A host with one simulated board on a root of its own, for the suites that talk
// to the board's interface directly: its user-mode path (for CreateFile) and its
// socket (for raw frames). Each test starts its host in SetUp and stops it in
// TearDown, which also checks that the host ended cleanly.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "platform/ipc/paths.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {

class OneBoardHost : public ::testing::Test {
protected:
    // `ledger`: the host records every request's life and counts what breaks the
    // rules (VEXA_REQUEST_LEDGER=count; `ctl ledger` reads the figures).
    void startHost(bool ledger) {
        if (ledger) {
            ::setenv("VEXA_REQUEST_LEDGER", "count", 1);
        }
        auto host = test::HostProcess::start(root_.path(), {"--board", "sim"});
        ::unsetenv("VEXA_REQUEST_LEDGER");
        ASSERT_TRUE(host.ok()) << host.error();
        host_ = std::move(host).value();
        const auto links = host_->interfaceLinks();
        ASSERT_EQ(links.size(), 1u);
        auto socket = ipc::interfaceSocketFor(root_.path(), links[0]);
        ASSERT_TRUE(socket);
        socket_ = *socket;
        path_ = links[0];
        if (path_.rfind("\\??\\", 0) == 0) {
            path_.replace(0, 4, "\\\\?\\");
        }
    }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
    }

    test::TempRoot root_;
    std::unique_ptr<test::HostProcess> host_;
    std::string path_;    // the interface as an application opens it
    std::string socket_;  // the interface's socket
};

}  // namespace vexa::reliability
