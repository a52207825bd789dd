// vexa-devhost across real processes: the host runs the test driver module;
// clients are this test process, forked children and host_client processes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"
#include "platform/kernel/registry.h"
#include "platform/win32/devio/device_file.h"
#include "platform/win32/sync.h"
#include "tests/support/host_fixture.h"
#include "tests/support/raw_handle.h"
#include "tests/testdriver/testdriver_codes.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;
using test::TempRoot;
using win32::Error;
using win32::devio::DeviceFile;
using win32::devio::OpenMode;
using win32::devio::Overlapped;
namespace td = testdriver;

// Drops the first four characters of the link and puts the `\\?\` prefix in front, giving the path
// form DeviceFile::open takes.
std::string win32Path(const std::string& link) {
    return "\\\\?\\" + link.substr(4);
}

// Counts occurrences of `needle`. The search resumes one character after each hit, so overlapping
// hits count; with "\n" it counts line ends.
int countLines(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

// Each test gets its own temporary root and a host running the test driver with one simulated
// board. `path_` is the first interface link in Win32 form. TearDown stops the host and expects
// exit status 0 only while `host_` is set, so tests that stop it themselves reset `host_`.
class HostTest : public ::testing::Test {
protected:
    // The driver path comes first, then the board arguments. ASSERTs here end only this helper, so
    // callers follow with their own checks.
    void startHost(const std::vector<std::string>& boards = {"--board", "sim"}) {
        std::vector<std::string> args = {"--driver", test::testDriverPath()};
        args.insert(args.end(), boards.begin(), boards.end());
        auto h = HostProcess::start(root_.path(), args);
        ASSERT_TRUE(h) << h.error();
        host_ = std::move(*h);
        auto links = host_->interfaceLinks();
        ASSERT_FALSE(links.empty());
        path_ = win32Path(links[0]);
    }
    void SetUp() override { startHost(); }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
    }

    // On failure, this records a test failure and returns null. Callers ASSERT on the pointer
    // before using it.
    std::unique_ptr<DeviceFile> open(bool overlapped = false) {
        OpenMode mode;
        mode.overlapped = overlapped;
        auto f = DeviceFile::open(root_.path(), path_, mode);
        EXPECT_TRUE(f) << static_cast<int>(f.ok() ? Error{} : f.error());
        return f ? std::move(*f) : nullptr;
    }

    // kQuery takes no input and must fill the whole counters block.
    td::Counters query(DeviceFile& f) {
        td::Counters c{};
        uint32_t bytes = 0;
        EXPECT_TRUE(f.control(td::kQuery, nullptr, 0, &c, sizeof c, &bytes));
        EXPECT_EQ(bytes, sizeof c);
        return c;
    }

    // Polls the driver's counters until `done` holds (generous real-time limit).
    bool waitCounters(DeviceFile& f, const std::function<bool(const td::Counters&)>& done) {
        // The loop yields instead of sleeping to poll tightly, bounded by kProcessTimeout.
        auto deadline = std::chrono::steady_clock::now() + test::kProcessTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(query(f))) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    // Sends one 32-bit value and returns the driver's 32-bit answer, or 0 if the call wrote
    // nothing.
    uint32_t control32(DeviceFile& f, uint32_t code, uint32_t value) {
        uint32_t out = 0;
        uint32_t bytes = 0;
        EXPECT_TRUE(f.control(code, &value, 4, &out, 4, &bytes));
        return out;
    }

    TempRoot root_;
    std::unique_ptr<HostProcess> host_;
    std::string path_;
};

// ---- command line ----------------------------------------------------------

TEST(HostCommandLine, BadArgumentsGiveOneLineAndStatus2) {
    // Each bad command line must exit with status 2 and write exactly one line to stderr that
    // names the offending argument.
    TempRoot root;
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    };
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--board", "nope"}, "nope"},
        {{"--board", "empty:extra"}, "empty"},
        {{"--board", "sim:/no/such/bus.json"}, "bus.json"},
        {{"--board"}, "--board"},
        {{"--root", root.path() + "/missing"}, "missing"},
        {{"--socket-group", "no-such-group-here"}, "no-such-group-here"},
        {{"ctl"}, "ctl"},
    };
    for (const Case& c : cases) {
        // The stderr file is removed per case so that text from the previous case cannot be
        // counted.
        std::string err = root.path() + "/err.txt";
        std::remove(err.c_str());
        std::vector<std::string> args = c.args;
        // `--root` is prepended unless the case supplies its own missing root, which must not get
        // a second one.
        if (c.args[0] != "--root") {
            args.insert(args.begin(), {"--root", root.path()});
        }
        auto r = test::runProgram(test::devhostPath(), args, err);
        std::ifstream in(err);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(countLines(text.str(), "\n"), 1) << text.str();
        EXPECT_NE(text.str().find(c.mentions), std::string::npos) << text.str();
    }
}

// Status 1 here, unlike the usage errors with status 2: the command line is fine but there is no
// host to talk to.
TEST(HostCommandLine, CtlWithoutARunningHostSaysSo) {
    TempRoot root;
    std::string err = root.path() + "/err.txt";
    auto r = test::runProgram(test::devhostPath(), {"--root", root.path(), "ctl", "devices"}, err);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(text.str().find("no host is running"), std::string::npos) << text.str();
}

// ---- enumeration, installation, single instance ----------------------------

TEST_F(HostTest, BoardsKeepTheirInstanceAcrossRestartsAndASecondHostIsRefused) {
    // The default one-board host is replaced by one with two simulated boards.
    host_->stop();
    host_.reset();
    startHost({"--board", "sim", "--board", "sim"});
    auto first = host_->ctl({"devices"});
    ASSERT_EQ(first.status, 0);
    // Each of the two boards has one line in the device listing, started with no open handle,
    // under instance 0000 and 0001.
    EXPECT_EQ(countLines(first.out, " started "), 2) << first.out;
    EXPECT_EQ(countLines(first.out, " enabled handles 0"), 2) << first.out;
    EXPECT_NE(first.out.find("\\0000"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("\\0001"), std::string::npos) << first.out;

    // A second host on the same root, started while the first runs, must fail and say "already
    // serving".
    std::string err = root_.path() + "/second.txt";
    auto second = test::runProgram(
        test::devhostPath(), {"--root", root_.path(), "--driver", test::testDriverPath()}, err);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(second.status, 0);
    EXPECT_NE(text.str().find("already serving"), std::string::npos) << text.str();

    ASSERT_EQ(host_->stop(), 0) << host_->stderrText();
    host_.reset();
    startHost({"--board", "sim", "--board", "sim"});
    auto again = host_->ctl({"devices"});
    // After a restart, the listing is identical, so each board keeps its instance name.
    EXPECT_EQ(again.out, first.out);
    ASSERT_EQ(host_->stop(), 0);
    host_.reset();

    // The registry is opened only after the host has stopped. Each instance's class key carries
    // the description, and the enumerated board's Driver value names instance 0001.
    ASSERT_EQ(kernel::openRegistry(root_.path()), kernel::Status::Success);
    for (const char* n : {"0000", "0001"}) {
        auto key = kernel::openKey(
            std::string("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                        "{672377F8-A62F-4ED1-A715-A9DF12816CB3}\\") +
            n);
        ASSERT_TRUE(key) << n;
        auto desc = kernel::queryValue(*key, "DriverDesc");
        ASSERT_TRUE(desc);
        EXPECT_EQ(desc->text, "MorvaneQORNET Q4M6-R03");
    }
    auto enumKey = kernel::openKey(
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1F5A&DEV_0460&REV_03\\"
        "4&5158&0&01");
    ASSERT_TRUE(enumKey);
    auto driverKey = kernel::queryValue(*enumKey, "Driver");
    ASSERT_TRUE(driverKey);
    EXPECT_EQ(driverKey->text, "{672377F8-A62F-4ED1-A715-A9DF12816CB3}\\0001");
    kernel::closeRegistry();
}

TEST_F(HostTest, SocketsBelongToTheGivenGroupAndAreClosedToOthers) {
    host_->stop();
    host_.reset();
    // The empty board keeps this test free of simulator traffic; only the socket files matter.
    startHost({"--board", "empty", "--socket-group", "daemon"});
    auto sock = ipc::interfaceSocketFor(root_.path(), path_);
    ASSERT_TRUE(sock);
    struct stat st {};
    ASSERT_EQ(::stat(sock->c_str(), &st), 0);
    // Owner and group may read and write the socket, and others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    group* daemon = ::getgrnam("daemon");
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(st.st_gid, daemon->gr_gid);
    auto dir = ipc::runtimeDirFor(root_.path());
    // The runtime directory must not be writable by others.
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

// ---- requests --------------------------------------------------------------

TEST_F(HostTest, SynchronousRequestsFromSeveralProcessesAndThreadsAtOnce) {
    // Three host_client processes each run four echo actions, including 409,616 bytes and 0 bytes.
    // At the same time, four threads share one handle of this process.
    std::vector<std::unique_ptr<test::ChildProcess>> clients;
    for (int i = 0; i < 3; ++i) {
        auto c = test::spawnProgram(
            test::testProgramPath("host_client"),
            {root_.path(), path_, "echo:8:300", "echo:409616:5", "echo:0:20", "echo:4096:50"});
        ASSERT_TRUE(c) << c.error();
        clients.push_back(std::move(*c));
    }
    auto shared = open();
    ASSERT_TRUE(shared);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Each thread fills its block from its round and thread number, so a reply delivered to the
    // wrong thread or round fails the comparison.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const uint32_t sizes[] = {8, 1288, 409616, 1};
            uint32_t size = sizes[t];
            std::vector<uint8_t> in(size), out(size);
            // Only the 409,616-byte thread exceeds 100,000 and runs 10 rounds; the others run 200.
            for (int i = 0; i < (size > 100000 ? 10 : 200); ++i) {
                for (uint32_t k = 0; k < size; ++k) {
                    in[k] = static_cast<uint8_t>(k + static_cast<uint32_t>(i * 31 + t));
                }
                uint32_t bytes = 0;
                auto s = shared->control(td::kEcho, in.data(), size, out.data(), size, &bytes);
                if (!s || bytes != size || in != out) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (auto& c : clients) {
        // A client's exit status is 0 only when all its actions succeeded. Its output is printed
        // on failure.
        EXPECT_EQ(c->wait(), 0) << c->readAll();
    }
}

TEST_F(HostTest, OverlappedRequestCompletesFromDeferredWorkWhileOthersRun) {
    // The pending request needs the overlapped handle, and `other` is a plain handle used to
    // complete it.
    auto file = open(true);
    auto other = open();
    ASSERT_TRUE(file && other);
    auto event = win32::Event::create(true, true);
    Overlapped ov(event);
    uint8_t block[16] = {};
    auto s = file->controlOverlapped(td::kPend, block, sizeof block, block, sizeof block, &ov);
    ASSERT_FALSE(s);
    ASSERT_EQ(s.error(), win32::devio::kIoPending);
    // A zero-length wait proves the event is not yet signaled while the request is pending. The
    // non-blocking result query agrees with kIoIncomplete.
    EXPECT_EQ(win32::waitForSingle(*event, 0ms).status, win32::WaitStatus::kTimeout);
    uint32_t bytes = 0;
    auto r = file->overlappedResult(&ov, &bytes, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), win32::devio::kIoIncomplete);

    // The same handle and another handle serve synchronous requests meanwhile.
    uint64_t x = 0x1122334455667788, y = 0;
    ASSERT_TRUE(file->control(td::kEcho, &x, 8, &y, 8, &bytes));
    EXPECT_EQ(y, x);
    // Completing from another handle and process side ends the first handle's request. The tests
    // expect the answer 1 from kCompletePending.
    EXPECT_EQ(control32(*other, td::kCompletePending, 0), 1u);

    EXPECT_EQ(win32::waitForSingle(*event, test::kProcessTimeout).status,
              win32::WaitStatus::kSignaled);
    ASSERT_TRUE(file->overlappedResult(&ov, &bytes, false));
    EXPECT_EQ(bytes, sizeof block);
    uint32_t marker = 0;
    std::memcpy(&marker, block, 4);
    // The driver writes kPendDoneMarker into the first four bytes of the output block when it
    // completes the request.
    EXPECT_EQ(marker, td::kPendDoneMarker);
}

// A request its owner waits for is read by the waiting owner (no pump), by any
// synchronous caller that reads meanwhile, and its wait ends early on interrupt.
TEST_F(HostTest, AnOwnerWaitedRequestCompletesOnItsWaiterOrWhoeverReads) {
    // `file` owns the waited request, and `other` observes counters and completes pending
    // requests.
    auto file = open(true);
    auto other = open();
    ASSERT_TRUE(file && other);
    auto event = win32::Event::create(true, false);
    Overlapped ov(event, true);
    uint32_t a = 0;

    // An interrupt that comes before the wait ends it at once.
    file->interruptWaits();
    ASSERT_EQ(file->controlOverlapped(td::kPend, &a, 4, &a, 4, &ov).error(),
              win32::devio::kIoPending);
    EXPECT_FALSE(file->waitOverlapped(&ov));
    EXPECT_FALSE(ov.done());

    // One that comes during the wait ends it; the request stays outstanding, and
    // synchronous requests on the handle are answered while the owner reads.
    std::atomic<int> waits{0};
    std::atomic<bool> lastWait{false};
    // The owner thread waits twice. The first wait ends by interrupt and the second by the
    // completion.
    std::thread owner([&] {
        lastWait = file->waitOverlapped(&ov);
        ++waits;
        lastWait = file->waitOverlapped(&ov);
        ++waits;
    });
    // The driver holds the request started above, so pendingNow is 1 before the interrupt is sent.
    ASSERT_TRUE(waitCounters(*other, [](auto& c) { return c.pendingNow == 1; }));
    uint64_t x = 0x1122334455667788, y = 0;
    uint32_t bytes = 0;
    ASSERT_TRUE(file->control(td::kEcho, &x, 8, &y, 8, &bytes));
    EXPECT_EQ(y, x);
    file->interruptWaits();
    // The interrupt must have ended the first wait before the request is completed. Otherwise the
    // first wait could return true.
    while (waits.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(lastWait.load());
    EXPECT_FALSE(ov.done());
    EXPECT_EQ(control32(*other, td::kCompletePending, 0), 1u);
    owner.join();
    // The second wait returned true once the completion arrived, and the event is signaled.
    EXPECT_TRUE(lastWait.load());
    ASSERT_TRUE(ov.done());
    EXPECT_EQ(win32::waitForSingle(*event, 0ms).status, win32::WaitStatus::kSignaled);
    EXPECT_EQ(a, td::kPendDoneMarker);

    // Nobody waiting: a synchronous caller reads the completion and hands it over.
    ASSERT_EQ(file->controlOverlapped(td::kPend, &a, 4, &a, 4, &ov).error(),
              win32::devio::kIoPending);
    EXPECT_EQ(control32(*other, td::kCompletePending, 0), 1u);
    while (!ov.done()) {
        ASSERT_TRUE(file->control(td::kEcho, &x, 8, &y, 8, &bytes));
    }
    // The completion was already handed over, so the wait returns true without blocking.
    EXPECT_TRUE(file->waitOverlapped(&ov));
    EXPECT_EQ(win32::waitForSingle(*event, 0ms).status, win32::WaitStatus::kSignaled);
}

TEST_F(HostTest, CancelEndsOnlyTheNamedRequest) {
    auto file = open(true);
    auto other = open();
    ASSERT_TRUE(file && other);
    // Two requests on one handle; only the first is cancelled.
    Overlapped first, second;
    uint32_t a = 0, b = 0;
    ASSERT_EQ(file->controlOverlapped(td::kPend, &a, 4, &a, 4, &first).error(),
              win32::devio::kIoPending);
    ASSERT_EQ(file->controlOverlapped(td::kPend, &b, 4, &b, 4, &second).error(),
              win32::devio::kIoPending);
    ASSERT_TRUE(waitCounters(*other, [](auto& c) { return c.pendingNow == 2; }));
    ASSERT_TRUE(file->cancel(&first));
    // `bytes` starts at 7 to show that the aborted result writes 0.
    uint32_t bytes = 7;
    auto r = file->overlappedResult(&first, &bytes, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), win32::devio::kOperationAborted);
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(second.done());
    // A second cancel of the same request finds nothing.
    EXPECT_EQ(file->cancel(&first).error(), win32::devio::kNotFound);

    // Completing the remaining request yields the full 4 bytes. The driver then counts one cancel
    // and one later completion.
    EXPECT_EQ(control32(*other, td::kCompletePending, 0), 1u);
    ASSERT_TRUE(file->overlappedResult(&second, &bytes, true));
    EXPECT_EQ(bytes, 4u);
    auto c = query(*other);
    EXPECT_EQ(c.cancels, 1u);
    EXPECT_EQ(c.completedLater, 1u);
}

TEST_F(HostTest, RequestBlockedInTheDriverStopsNeitherItsHandleNorOthers) {
    auto file = open(true);
    auto other = open();
    ASSERT_TRUE(file && other);
    Overlapped blocked;
    uint64_t v = 42;
    // Starting an overlapped request returns once the driver has returned from
    // it, so the request that blocks there is started by a thread of its own.
    // The driver completes it before its dispatch returns: the call reports the
    // outcome, not pending.
    std::thread starter(
        [&] { EXPECT_TRUE(file->controlOverlapped(td::kBlock, &v, 8, &v, 8, &blocked)); });
    // Each of these would wait forever if the blocked request held up the host.
    for (DeviceFile* f : {file.get(), other.get()}) {
        // Twenty echoes on each handle, 40 in all, must be served while the blocked request holds
        // a driver thread.
        for (int i = 0; i < 20; ++i) {
            uint64_t x = static_cast<uint64_t>(i), y = 0;
            uint32_t bytes = 0;
            EXPECT_TRUE(f->control(td::kEcho, &x, 8, &y, 8, &bytes));
            EXPECT_EQ(y, x);
        }
    }
    // The blocked request is still unfinished until kRelease lets the driver complete it.
    EXPECT_FALSE(blocked.done());
    control32(*other, td::kRelease, 0);
    starter.join();
    uint32_t bytes = 0;
    ASSERT_TRUE(file->overlappedResult(&blocked, &bytes, true));
    // After completion, `v` still reads 42.
    EXPECT_EQ(v, 42u);
}

// ---- boards ----------------------------------------------------------------

TEST_F(HostTest, SimulatedBoardAnswersOnItsPortsAndTakesControlCommands) {
    // The simulated board and an empty one each get an interface.
    host_->stop();
    host_.reset();
    startHost({"--board", "sim", "--board", "empty"});
    auto links = host_->interfaceLinks();
    ASSERT_EQ(links.size(), 2u);
    uint32_t expectedBase = 0xE000;
    for (size_t i = 0; i < links.size(); ++i) {
        auto f = DeviceFile::open(root_.path(), win32Path(links[i]), OpenMode{});
        ASSERT_TRUE(f);
        td::PortProbe p{};
        uint32_t bytes = 0;
        ASSERT_TRUE((*f)->control(td::kPortProbe, nullptr, 0, &p, sizeof p, &bytes));
        // Port bases are 0x100 apart per board: 0xE000 for board 0 and 0xE100 for board 1. Only
        // the empty board reports reaching no backend.
        EXPECT_EQ(p.portBase, expectedBase + 0x100 * i);
        EXPECT_EQ(p.reachedNoBackend, i == 0 ? 0u : 1u) << "board " << i;
    }
    auto dump = host_->ctl({"sim", "0", "dump"});
    EXPECT_EQ(dump.status, 0);
    EXPECT_FALSE(dump.out.empty());
    // In these cases, ctl returns 2 for unknown commands and board numbers, and 1 for a known
    // command that fails.
    EXPECT_EQ(host_->ctl({"sim", "0", "set-input", "0x0FFF", "1"}).status, 1);
    EXPECT_EQ(host_->ctl({"sim", "0", "no-such-command"}).status, 2);
    EXPECT_EQ(host_->ctl({"sim", "1", "dump"}).status, 1);  // nothing behind board 1
    EXPECT_EQ(host_->ctl({"sim", "7", "dump"}).status, 2);
    EXPECT_EQ(host_->ctl({"no-such-command"}).status, 2);

    auto sleep = host_->ctl({"power", "sleep"});
    EXPECT_EQ(sleep.status, 0);
    // Both boards report a successful sleep, one line each.
    EXPECT_EQ(countLines(sleep.out, " sleep Success"), 2) << sleep.out;
    EXPECT_EQ(host_->ctl({"power", "wake"}).status, 0);
    EXPECT_EQ(host_->ctl({"power", "nap"}).status, 2);
}

// ---- end of a handle -------------------------------------------------------

TEST_F(HostTest, ClosingWithAPendingRequestCancelsItThenCleansUpAndCloses) {
    // `watcher` stays open to read the counters after `file` is closed.
    auto watcher = open();
    auto file = open(true);
    ASSERT_TRUE(watcher && file);
    Overlapped ov;
    uint32_t a = 0;
    ASSERT_EQ(file->controlOverlapped(td::kPend, &a, 4, &a, 4, &ov).error(),
              win32::devio::kIoPending);
    // Closing returns only after the pending request has ended with the aborted status.
    ASSERT_TRUE(file->close());
    EXPECT_TRUE(ov.done());
    EXPECT_EQ(win32::devio::errorFromStatus(ov.status()), 995u);
    // Cancel, cleanup and close each reach the driver exactly once.
    EXPECT_TRUE(waitCounters(*watcher, [](auto& c) {
        return c.pendingNow == 0 && c.cancels == 1 && c.cleanups == 1 && c.closes == 1;
    }));
}

// A client killed with a request pending: the host cancels the request, and the
// handle's Close reaches the driver only after its Cleanup has finished. (The
// cancelled request's end sent the Close at once, overtaking a Cleanup still in
// the driver; the request ledger of the reliability suites caught it.)
TEST_F(HostTest, CloseNeverOvertakesItsHandlesCleanup) {
    auto watcher = open();
    ASSERT_TRUE(watcher);
    // Slow cleanup is switched on with 30 for the three clients and back off with 0 at the end.
    control32(*watcher, td::kSlowCleanup, 30);
    // Three rounds, so the check that closes equal `i` follows each kill in turn.
    for (uint32_t i = 1; i <= 3; ++i) {
        auto client = test::spawnProgram(test::testProgramPath("host_client"),
                                         {root_.path(), path_, "pend-and-hang"});
        ASSERT_TRUE(client) << client.error();
        auto line = (*client)->readLine();
        ASSERT_TRUE(line && *line == "pending") << (line ? *line : line.error());
        (*client)->kill(SIGKILL);
        // The helper reports a death by signal as 128 plus the signal number.
        EXPECT_EQ((*client)->wait(), 128 + SIGKILL);
        EXPECT_TRUE(waitCounters(*watcher, [i](auto& c) { return c.closes == i; }));
    }
    // closesInCleanup counts closes that reached the driver while a cleanup was still running, and
    // it must stay at 0.
    EXPECT_EQ(query(*watcher).closesInCleanup, 0u);
    control32(*watcher, td::kSlowCleanup, 0);
}

TEST_F(HostTest, KilledClientHasItsPendingRequestCancelledAndItsHandleClosed) {
    auto watcher = open();
    ASSERT_TRUE(watcher);
    auto client = test::spawnProgram(test::testProgramPath("host_client"),
                                     {root_.path(), path_, "pend-and-hang"});
    ASSERT_TRUE(client) << client.error();
    auto line = (*client)->readLine();
    ASSERT_TRUE(line) << line.error();
    ASSERT_EQ(*line, "pending");
    // The request of the client must be in the driver before the kill.
    ASSERT_TRUE(waitCounters(*watcher, [](auto& c) { return c.pendingNow == 1; }));
    (*client)->kill(SIGKILL);
    EXPECT_EQ((*client)->wait(), 128 + SIGKILL);
    // The one handle still open is the watcher's, and the host's device listing agrees with that.
    EXPECT_TRUE(waitCounters(*watcher, [](auto& c) {
        return c.pendingNow == 0 && c.cancels == 1 && c.cleanups == 1 && c.closes == 1 &&
               c.openHandles == 1;
    }));
    EXPECT_NE(host_->ctl({"devices"}).out.find("handles 1"), std::string::npos);
}

TEST_F(HostTest, HostShutdownEndsPendingRequestsOfOpenHandles) {
    auto file = open(true);
    ASSERT_TRUE(file);
    Overlapped ov;
    uint32_t a = 0;
    ASSERT_EQ(file->controlOverlapped(td::kPend, &a, 4, &a, 4, &ov).error(),
              win32::devio::kIoPending);
    // Stopping the host with a request pending must still exit with status 0.
    EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
    uint32_t bytes = 0;
    // The pending request ends with a failure once the host is gone. `host_` is reset so TearDown
    // does not stop it again.
    EXPECT_FALSE(file->overlappedResult(&ov, &bytes, true));
    host_.reset();
}

// ---- who is asking ---------------------------------------------------------

TEST_F(HostTest, EachMessageIsAttributedToTheProcessThatSentIt) {
    auto file = open();
    ASSERT_TRUE(file);
    // The driver sees this process as the requestor.
    EXPECT_EQ(query(*file).requestorPid, static_cast<uint32_t>(::getpid()));
    DeviceFile* inherited = file.get();
    // The child uses the inherited handle and must be seen as itself. After that, the parent is
    // again seen as the parent, so attribution follows each message, not the handle.
    auto child = test::spawnFunction([inherited] {
        td::Counters c{};
        uint32_t bytes = 0;
        if (!inherited->control(td::kQuery, nullptr, 0, &c, sizeof c, &bytes)) {
            return 3;
        }
        return c.requestorPid == static_cast<uint32_t>(::getpid()) ? 0 : 1;
    });
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ((*child)->wait(), 0);
    EXPECT_EQ(query(*file).requestorPid, static_cast<uint32_t>(::getpid()));
}

TEST_F(HostTest, RefusedOpenReportsTheDriversStatus) {
    auto file = open();
    ASSERT_TRUE(file);
    // The open handle tells the driver to refuse new opens, which then fail with access denied
    // until it is switched back.
    control32(*file, td::kRefuseOpens, 1);
    auto refused = DeviceFile::open(root_.path(), path_, OpenMode{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::kAccessDenied);
    control32(*file, td::kRefuseOpens, 0);
    EXPECT_TRUE(DeviceFile::open(root_.path(), path_, OpenMode{}));
    // The \\.\ form and another letter case name the same interface.
    std::string dotted = "\\\\.\\" + path_.substr(4);
    for (char& ch : dotted) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_TRUE(DeviceFile::open(root_.path(), dotted, OpenMode{}));
    EXPECT_EQ(DeviceFile::open(root_.path(), "\\\\?\\no#such#link", OpenMode{}).error(),
              Error::kFileNotFound);
}

// ---- malformed frames ------------------------------------------------------

TEST_F(HostTest, MalformedFramesCloseOnlyTheirConnection) {
    using ipc::FrameHeader;
    // A valid control frame for an 8-byte echo. Each case spoils one field of it or the message
    // around it.
    auto good = [] {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(ipc::FrameKind::Control);
        h.requestId = 1;
        h.controlCode = td::kEcho;
        h.inputLength = 8;
        h.outputLength = 8;
        h.payloadLength = 16;  // one record: no zeros, 8 literal bytes
        return h;
    };
    // One message: the header, then `extra` bytes (a valid record by default).
    struct Case {
        const char* name;
        std::function<void(FrameHeader&)> spoil;
        // The 56-byte cases carry the header and the 16-byte record. The 20-byte case cuts the
        // header short and carries no record.
        size_t messageBytes;
        std::vector<uint32_t> record = {0, 8, 0x01010101, 0x01010101};
    };
    const Case cases[] = {
        {"bad magic", [](FrameHeader& h) { h.magic = 0; }, 56},
        {"unknown kind", [](FrameHeader& h) { h.kind = 99; }, 56},
        {"reply kind from a client", [](FrameHeader& h) { h.kind = 4; }, 56},
        {"oversized block", [](FrameHeader& h) { h.outputLength = ipc::kMaxBlockSize + 1; }, 56},
        {"payload beyond the block's encoding", [](FrameHeader& h) { h.payloadLength = 17; }, 56},
        {"message longer than its frame", [](FrameHeader& h) { h.payloadLength = 8; }, 56},
        {"short header", [](FrameHeader&) {}, 20},
        {"record outside the block", [](FrameHeader&) {}, 56, {4, 8, 0x01010101, 0x01010101}},
        {"message larger than any frame's", [](FrameHeader&) {}, ipc::kMaxMessage + 1},
    };
    auto socketPath = ipc::interfaceSocketFor(root_.path(), path_);
    ASSERT_TRUE(socketPath);
    // Each case opens its own raw connection. The host's opening frame is read first and must
    // report status 0 before the spoiled message is sent.
    for (const Case& c : cases) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath->c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        FrameHeader open;
        ASSERT_EQ(::recv(fd, &open, sizeof open, 0), static_cast<ssize_t>(sizeof open));
        ASSERT_EQ(open.status, 0u);
        FrameHeader h = good();
        c.spoil(h);
        std::vector<uint8_t> message(c.messageBytes);
        std::memcpy(message.data(), &h, std::min(sizeof h, message.size()));
        if (message.size() >= sizeof h + 16) {
            std::memcpy(message.data() + sizeof h, c.record.data(), 16);
        }
        ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(message.size()))
            << c.name;
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, 0);
        // The host must end this connection, which shows up as end of stream or a reset.
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET))
            << c.name << ": the host kept the connection";
        ::close(fd);
    }
    // A new handle still works after the nine bad connections. Each bad connection produced one
    // close, and the only handle left open is this one.
    auto file = open();
    ASSERT_TRUE(file);
    uint64_t x = 5, y = 0;
    uint32_t bytes = 0;
    EXPECT_TRUE(file->control(td::kEcho, &x, 8, &y, 8, &bytes));
    EXPECT_EQ(y, 5u);
    EXPECT_TRUE(waitCounters(*file, [](auto& c) { return c.closes == 9 && c.openHandles == 1; }));
    // The host logs a "closing it" line at least once per bad connection.
    EXPECT_GE(countLines(host_->stderrText(), "closing it"), 9) << host_->stderrText();
}

// ---- transport -------------------------------------------------------------

TEST_F(HostTest, BlocksCrossTheHostByteExact) {
    auto file = open();
    ASSERT_TRUE(file);
    // The fixed seed makes the random blocks the same in every run.
    std::mt19937 random(7);
    // Each byte is zero with `zeroPercent` percent probability, and otherwise from 1 to 255.
    auto randomBlock = [&random](size_t n, int zeroPercent) {
        std::vector<uint8_t> b(n);
        for (auto& byte : b) {
            byte = static_cast<int>(random() % 100) < zeroPercent
                       ? 0
                       : static_cast<uint8_t>(1 + random() % 255);
        }
        return b;
    };
    // A zero block with 100 bytes of 0x80 placed 4096 apart, each shifted by `r % 512`, starting
    // from offset 16.
    std::vector<uint8_t> records(ipc::kMaxBlockSize, 0);
    for (size_t r = 0; r < 100; ++r) {
        records[16 + r * 4096 + r % 512] = 0x80;
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
    };
    // The cases cover an all-zero block, a zero-free block, mixed blocks and a single byte, so
    // every block must come back unchanged.
    const Case cases[] = {
        {"zeros", std::vector<uint8_t>(ipc::kMaxBlockSize, 0)},
        {"no zeros", std::vector<uint8_t>(ipc::kMaxBlockSize, 0xA5)},
        {"random", randomBlock(ipc::kMaxBlockSize, 30)},
        {"change records", records},
        {"data block", randomBlock(1288, 90)},
        {"one byte", {0x42}},
    };
    for (const Case& c : cases) {
        // The caller's buffer held something else before: every byte is written.
        std::vector<uint8_t> out(c.block.size(), 0xEE);
        uint32_t bytes = 0;
        const uint32_t size = static_cast<uint32_t>(c.block.size());
        // Input and output are the same size, so the echo must report exactly that many bytes.
        ASSERT_TRUE(file->control(td::kEcho, c.block.data(), size, out.data(), size, &bytes))
            << c.name;
        EXPECT_EQ(bytes, size) << c.name;
        EXPECT_TRUE(out == c.block) << c.name;
    }
}

TEST_F(HostTest, ARequestIdMayBeUsedAgainAsSoonAsItsReplyArrives) {
    auto socketPath = ipc::interfaceSocketFor(root_.path(), path_);
    ASSERT_TRUE(socketPath);
    int fd = test::openRawHandle(*socketPath);
    ASSERT_GE(fd, 0);
    // The same request ID 7 is sent 2000 times, alternating echo and sleep with 0 ms. Each reply
    // is read before the next send, so the ID is reused as soon as it is free.
    for (int i = 0; i < 2000; ++i) {
        uint32_t ms = 0;
        ASSERT_TRUE(test::sendControlFrame(fd, 7, i % 2 == 0 ? td::kEcho : td::kSleep, &ms, 4));
        auto reply = test::readReplyFrame(fd);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 0u) << "round " << i;
    }
    ::close(fd);
}

TEST_F(HostTest, AHalfClosedClientStillGetsItsReply) {
    auto socketPath = ipc::interfaceSocketFor(root_.path(), path_);
    ASSERT_TRUE(socketPath);
    // Each round opens a new connection, sends one frame, and shuts down its write side. The reply
    // must still arrive; `ms` cycles 0, 1, 2 for the sleep rounds.
    for (int i = 0; i < 300; ++i) {
        int fd = test::openRawHandle(*socketPath);
        ASSERT_GE(fd, 0);
        uint32_t ms = static_cast<uint32_t>(i % 3);
        ASSERT_TRUE(test::sendControlFrame(fd, 1, i % 2 == 0 ? td::kEcho : td::kSleep, &ms, 4));
        ::shutdown(fd, SHUT_WR);
        auto reply = test::readReplyFrame(fd);
        ASSERT_TRUE(reply) << "round " << i;
        EXPECT_EQ(reply->status, 0u);
        ::close(fd);
    }
}

TEST_F(HostTest, AnOverlappedRequestCompletedAtOnceReportsItsOutcome) {
    auto file = open(true);
    ASSERT_TRUE(file);
    auto event = std::make_shared<win32::Event>(true, false);
    Overlapped ov(event);
    uint64_t v = 9, out = 0;
    // An echo the driver completes at once returns success from the overlapped call itself, with
    // the request done and the event signaled.
    EXPECT_TRUE(file->controlOverlapped(td::kEcho, &v, 8, &out, 8, &ov));
    EXPECT_TRUE(ov.done());
    EXPECT_EQ(out, 9u);
    EXPECT_EQ(win32::waitForSingle(*event, std::chrono::milliseconds(0)).status,
              win32::WaitStatus::kSignaled);
    // One the driver keeps is pending.
    uint32_t block = 0;
    Overlapped pend;
    EXPECT_EQ(file->controlOverlapped(td::kPend, &block, 4, &block, 4, &pend).error(),
              win32::devio::kIoPending);
    // A request the driver keeps stays pending until the cancel, and its result then reports the
    // abort.
    EXPECT_TRUE(file->cancel(&pend));
    uint32_t bytes = 0;
    EXPECT_EQ(file->overlappedResult(&pend, &bytes, true).error(), win32::devio::kOperationAborted);
}

TEST_F(HostTest, AHandleWhoseDeviceWentAwayFailsLaterRequestsAndEndsItsWaits) {
    auto waiter = open(true);
    auto other = open();
    ASSERT_TRUE(waiter && other);
    uint32_t block = 0;
    Overlapped pend;
    ASSERT_EQ(waiter->controlOverlapped(td::kPend, &block, 4, &block, 4, &pend).error(),
              win32::devio::kIoPending);
    // Disabling the interface through `other` aborts the waiter's pending request and fails later
    // requests on open handles. New opens no longer find the path.
    control32(*other, td::kDisableInterface, 0);
    uint32_t bytes = 0;
    EXPECT_EQ(waiter->overlappedResult(&pend, &bytes, true).error(),
              win32::devio::kOperationAborted);
    uint64_t x = 1, y = 0;
    EXPECT_EQ(other->control(td::kEcho, &x, 8, &y, 8, &bytes).error(),
              win32::devio::kDeviceNotConnected);
    EXPECT_EQ(DeviceFile::open(root_.path(), path_, OpenMode{}).error(), Error::kFileNotFound);
}

TEST_F(HostTest, AClientGivesUpOnAHostThatDoesNotAnswer) {
    auto socketPath = ipc::interfaceSocketFor(root_.path(), path_);
    ASSERT_TRUE(socketPath);
    // A 500 ms answer bound keeps the wait for the stopped host short.
    ipc::Channel::Options options;
    options.answerTimeoutMs = 500;
    auto channel = ipc::Channel::open(*socketPath, options);
    ASSERT_TRUE(channel);
    // SIGSTOP takes effect asynchronously: wait until every thread of the host
    // has stopped, so that none of them can still answer.
    ::kill(host_->pid(), SIGSTOP);
    // In /proc/PID/stat, the state letter is two characters after the last ')'. The process name
    // is in parentheses and may itself contain ')'. 'T' means stopped.
    const auto stopped = [pid = host_->pid()] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
    };
    // Polls for at most 500 × 10 ms = 5 s before the test asserts that the host has stopped.
    for (int i = 0; i < 500 && !stopped(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stopped());
    uint64_t x = 1, y = 0;
    uint32_t info = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The call must give up with the time-out status. The 30 s bound only checks that it does not
    // hang.
    EXPECT_EQ((*channel)->call(td::kEcho, &x, 8, &y, 8, &info), ipc::kStatusIoTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    ::kill(host_->pid(), SIGCONT);
    // The channel serves again once the host runs; on a loaded machine the host may
    // need longer than the short answer bound to catch up, so a few calls may still
    // time out.
    uint32_t status = ipc::kStatusIoTimeout;
    // Up to 40 calls are allowed to run into the short bound before one must succeed.
    for (int i = 0; i < 40 && status == ipc::kStatusIoTimeout; ++i) {
        status = (*channel)->call(td::kEcho, &x, 8, &y, 8, &info);
    }
    EXPECT_EQ(status, 0u);
}

TEST_F(HostTest, AForkedChildUsesTheHandleAsItsOwn) {
    auto file = open();
    ASSERT_TRUE(file);
    EXPECT_EQ(query(*file).requestorPid, static_cast<uint32_t>(::getpid()));
    // The forked child uses the parent's DeviceFile through the captured reference. The driver
    // must see the child's process ID, and afterwards the parent's again.
    auto child = test::spawnFunction([&]() {
        td::Counters c{};
        uint32_t bytes = 0;
        if (!file->control(td::kQuery, nullptr, 0, &c, sizeof c, &bytes)) {
            return 1;
        }
        return c.requestorPid == static_cast<uint32_t>(::getpid()) ? 0 : 2;
    });
    ASSERT_TRUE(child);
    EXPECT_EQ((*child)->wait(), 0);
    EXPECT_EQ(query(*file).requestorPid, static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace vexa
