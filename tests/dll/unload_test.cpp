// Unloading the library the way a plugin host or ctypes does, across real processes:
// vexa-devhost serves a simulated board; clients load the library with dlopen, open
// the board, start notification and unload it with dlclose, many times over.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::dll {
namespace {

using testing::Child;
using testing::ChildOptions;

const std::string kUnloadClient = VEXA_TEST_UNLOAD_CLIENT;
const std::string kLinkedLibrary = std::string(VEXA_TEST_LIB_DIR) + "/libvexa.so";

class Unload : public ::testing::Test {
protected:
    void SetUp() override {
        auto host = test::HostProcess::start(tempRoot_.path(), {"--board", "sim"});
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
        o.env["VEXA_ROOT"] = tempRoot_.path();
        o.env["LC_ALL"] = "C";
        return o;
    }
    std::string rootLibrary() const { return tempRoot_.path() + "/Windows/System32/vexa.dll"; }
    // The open handles of the board as the host counts them.
    std::string boardHandles() const {
        const std::string devices = host_->ctl({"devices"}).out;
        const auto at = devices.find("handles ");
        return at == std::string::npos ? "?"
                                       : devices.substr(at + 8, devices.find('\n', at) - at - 8);
    }

    test::TempRoot tempRoot_;
    std::unique_ptr<test::HostProcess> host_;
};

// "loaded 0 fds A A threads C C": unloaded, and as many descriptors and threads as
// before the first load.
void expectNothingLeft(const std::string& line, const std::string& what) {
    std::istringstream in(line);
    std::string loaded, fds, threads;
    int isLoaded = -1, fdsBefore = -1, fdsAfter = -2, threadsBefore = -1, threadsAfter = -2;
    in >> loaded >> isLoaded >> fds >> fdsBefore >> fdsAfter >> threads >> threadsBefore >>
        threadsAfter;
    EXPECT_EQ(loaded, "loaded") << what << ": " << line;
    EXPECT_EQ(isLoaded, 0) << what << ": " << line;
    EXPECT_EQ(fdsAfter, fdsBefore) << what << ": " << line;
    EXPECT_EQ(threadsAfter, threadsBefore) << what << ": " << line;
}

// Each way of using the board before the unload, through either file of the library:
// the library goes, the board is closed with the driver (its handle too) and the
// process ends normally.
TEST_F(Unload, DlcloseWithOrWithoutABoardOpenLeavesNothing) {
    for (const std::string& library : {kLinkedLibrary, rootLibrary()}) {
        for (const char* mode : {"load", "open", "notify"}) {
            const std::string what = library + " " + mode;
            Child client({kUnloadClient, library, "3", mode}, options());
            ASSERT_TRUE(client.started());
            expectNothingLeft(client.readLine(), what);
            EXPECT_EQ(boardHandles(), "0") << what;
            std::string out, err;
            EXPECT_EQ(client.finish(&out, &err), 0) << what << ": " << err;
        }
    }
}

// Loads far beyond the board's 16 places for processes: a place or a handle that
// one load leaves behind shows long before the end. 100 in the suite, 1000 in the
// long variant (scripts/stress).
TEST_F(Unload, ManyLoadsWithABoardAndNotification) {
    reliability::Figures figures("unload");
    const int rounds = reliability::pick(100, 1000);
    Child client({kUnloadClient, rootLibrary(), std::to_string(rounds), "notify"}, options());
    ASSERT_TRUE(client.started());
    // A thousand loads take about 10 s alone and several times that on a machine
    // busy with other tests: the bound is the test's own, not a usual child's.
    expectNothingLeft(client.readLine(std::chrono::minutes(4)), std::to_string(rounds) + " rounds");
    figures.count(static_cast<std::uint64_t>(rounds));
    EXPECT_EQ(boardHandles(), "0");
    std::string out, err;
    EXPECT_EQ(client.finish(&out, &err), 0) << err;
    // The board has all its places for processes again.
    Child holder({std::string(VEXA_TEST_BIN_DIR) + "/qor", "open", "QOR000"}, options());
    std::string held;
    EXPECT_EQ(holder.finish(&held), 0);
}

// The library as Python's ctypes loads it: open a board, start notification, unload
// with dlclose; and the same ending by the interpreter's exit with the board open.
TEST_F(Unload, PythonCtypes) {
    if (VEXA_TEST_SANITIZED) {
        GTEST_SKIP() << "a sanitized library cannot be loaded into Python";
    }
    if (std::system("python3 -c 'import ctypes' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no python3 with ctypes";
    }
    const std::string open =
        "import ctypes, _ctypes, sys\n"
        "lib = ctypes.CDLL(sys.argv[1])\n"
        "device = ctypes.c_int16(-1)\n"
        "assert lib.QorInit(b'QOR000', ctypes.byref(device)) == 0\n"
        "assert lib.QorNotifyErrorStatus(device.value, 0, None) == 0\n";
    for (const bool unload : {true, false}) {
        const std::string script = open + (unload ? "_ctypes.dlclose(lib._handle)\n" : "");
        Child python({"/usr/bin/env", "python3", "-c", script, rootLibrary()}, options());
        ASSERT_TRUE(python.started());
        std::string out, err;
        EXPECT_EQ(python.finish(&out, &err), 0) << (unload ? "dlclose" : "exit") << ": " << err;
        EXPECT_EQ(boardHandles(), "0");
    }
}

}  // namespace
}  // namespace vexa::dll
