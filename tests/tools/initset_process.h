// VexaInitSet run as its own process, headless, by script, on a copy of the
// system root with vexa-devhost and a simulated board.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_fixture.h"

namespace vexa::test {

// Fixture for running VexaInitSet as a child process. Each test gets its own temporary root, and
// the vexa-devhost process is started only by tests that call startHost.
class InitSetProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tempRoot_.path();
        // Deletes the registry database and its WAL and shared-memory side files from the root, so
        // no registry state from the copied root carries into the test. Deleting a file that is
        // absent is not an error here.
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
            std::filesystem::remove(root_ + "/" + file);
        }
    }
    void TearDown() override {
        // Runs only if startHost succeeded. A host that exits with a nonzero status fails the
        // test, and the failure message includes its stderr.
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
    }

    void startHost() {
        // A failed ASSERT here ends only this helper, so host_ stays null and TearDown skips the
        // stop.
        auto host = HostProcess::start(root_, {"--board", "sim"});
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(host).value();
    }

    // build/bin/VexaInitSet, or the program in the root.
    std::string program(bool inRoot = false) const {
        return inRoot ? root_ + "/Windows/System32/VexaInitSet.exe" : binDir() + "/VexaInitSet";
    }

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    // Runs `program ARGS...` with VEXA_UI=headless and `script`.
    Run run(const std::string& script, const std::vector<std::string>& arguments = {},
            const std::string& locale = "C", bool inRoot = false) {
        const std::string scriptFile = root_ + "/script.txt";
        // Every run overwrites the same script file, so each run sees only its own script.
        std::ofstream(scriptFile) << script;
        // env sets the variables and then runs the program; the tool's own arguments follow the
        // program path.
        std::vector<std::string> args = {"VEXA_ROOT=" + root_, "LC_ALL=" + locale,
                                         "VEXA_UI=headless", "VEXA_UI_SCRIPT=" + scriptFile,
                                         program(inRoot)};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const std::string errFile = root_ + "/initset-stderr.txt";
        // stdout comes back in the result, while stderr goes to a file that is read back below.
        ProgramResult r = runProgram("/usr/bin/env", args, errFile);
        std::ifstream in(errFile);
        std::ostringstream err;
        err << in.rdbuf();
        return Run{r.status, r.out, err.str()};
    }

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    TempRoot tempRoot_;
    std::string root_;
    std::unique_ptr<HostProcess> host_;
};

}  // namespace vexa::test
