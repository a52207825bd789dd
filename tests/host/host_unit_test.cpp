// The host's pieces in one process: frame checks, socket paths, the command
// line, and the socket server with the client channel over a fake device side.
#include <fstream>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "devhost/boards.h"
#include "devhost/installer.h"
#include "devhost/options.h"
#include "devhost/server.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/control.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Each row builds a header from default fields and sets only the kind and the three lengths;
// checkClientFrame returns an empty string when it accepts, so a row's ok is true exactly when the
// result is empty. With an input of 8, a payload of 4 passes and 17 fails; with an input of max, a
// payload of max + 8 passes.
TEST(Frames, ClientFramesAreCheckedAgainstTheirLengths) {
    struct Case {
        const char* name;
        uint16_t kind;
        uint32_t in, out, payload;
        bool ok;
    };
    // Any input or output length above this bound is refused, as the two "too large" rows show by
    // exceeding it by one.
    const uint32_t max = ipc::kMaxBlockSize;
    const Case cases[] = {
        {"empty control", 2, 0, 0, 0, true},
        {"largest block", 2, max, max, max + 8, true},
        {"input too large", 2, max + 1, 0, max + 1, false},
        {"output too large", 2, 0, max + 1, 0, false},
        {"zeros left out of the block", 2, 8, 8, 4, true},
        {"payload beyond the block's encoding", 2, 8, 8, 17, false},
        {"cancel", 3, 0, 0, 0, true},
        {"cancel with payload", 3, 0, 0, 1, false},
        {"open from a client", 1, 0, 0, 0, false},
        {"unknown kind", 77, 0, 0, 0, false},
    };
    // Fields a row does not set, such as magic, keep their defaults, which the "empty control" row
    // shows are acceptable.
    for (const Case& c : cases) {
        ipc::FrameHeader h;
        h.kind = c.kind;
        h.inputLength = c.in;
        h.outputLength = c.out;
        h.payloadLength = c.payload;
        // Streaming the row's name makes a failure report which case broke.
        EXPECT_EQ(ipc::checkClientFrame(h).empty(), c.ok) << c.name;
    }
    // This header equals the accepted "empty control" row except for magic, so the rejection comes
    // from the magic check alone.
    ipc::FrameHeader bad;
    bad.kind = 2;
    bad.magic = 1;
    EXPECT_FALSE(ipc::checkClientFrame(bad).empty());
}

// Four spellings of one link, differing only in prefix and letter case, must all reduce to the
// same lowercase string without a prefix; a is the reference they are compared to.
TEST(Paths, LinkNamesMatchWhateverPrefixAndCase) {
    std::string a = ipc::normalizeLinkName("\\??\\PCI#VEN_1F5A#x#{B2F5}");
    EXPECT_EQ(a, "pci#ven_1f5a#x#{b2f5}");
    EXPECT_EQ(ipc::normalizeLinkName("\\\\?\\pci#ven_1f5a#X#{b2f5}"), a);
    EXPECT_EQ(ipc::normalizeLinkName("\\\\.\\PCI#VEN_1F5A#x#{B2F5}"), a);
    EXPECT_EQ(ipc::normalizeLinkName("\\DosDevices\\PCI#VEN_1F5A#x#{B2F5}"), a);
}

TEST(Paths, SocketPathsFitWhateverTheRootAndFollowItsRealPath) {
    // The process id in the directory name keeps concurrent test runs from sharing files.
    std::string base = "/tmp/vexa-paths-" + std::to_string(::getpid());
    // A 150-character path component makes the real root long, so the socket paths built from it
    // can only fit if the code shortens them.
    std::string deep = base + "/" + std::string(150, 'r');
    fs::create_directories(deep);
    fs::create_symlink(deep, base + "/link");
    auto viaReal = ipc::runtimeDirFor(deep);
    // Reaching the same directory through a symlink and a trailing "/." must give the same runtime
    // directory, so runtimeDirFor works from the resolved real path.
    auto viaLink = ipc::runtimeDirFor(base + "/link/.");
    ASSERT_TRUE(viaReal && viaLink);
    EXPECT_EQ(*viaReal, *viaLink);
    // Even a 300-character interface name must yield a socket path under the sun_path limit.
    auto sock = ipc::interfaceSocketFor(deep, std::string(300, 'L'));
    ASSERT_TRUE(sock);
    EXPECT_LT(sock->size(), ipc::kMaxSocketPath);
    EXPECT_LT(ipc::controlSocketPath(*viaReal).size(), ipc::kMaxSocketPath);
    // A different root, here the parent, must map to a different runtime directory.
    EXPECT_NE(*ipc::runtimeDirFor(base), *viaReal);
    // A root that does not exist gives an error rather than a directory.
    EXPECT_FALSE(ipc::runtimeDirFor(base + "/absent"));
    fs::remove_all(base);
}

TEST(CommandLine, DefaultsAndBoards) {
    std::string root = fs::temp_directory_path().string();
    // The second argument is the program's own path; with no --board, one board of kind "sim" is
    // chosen and the driver path defaults to a location under the root.
    auto cl = host::parseCommandLine({"--root", root}, "/x/bin/vexa-devhost");
    ASSERT_TRUE(cl) << cl.error();
    EXPECT_EQ(cl->host.driverPath, cl->host.root + "/Windows/System32/drivers/vexa.sys");
    ASSERT_EQ(cl->host.boards.size(), 1u);
    EXPECT_EQ(cl->host.boards[0].kind, "sim");

    // Repeating --board adds one board each time, and --driver replaces the default path.
    auto two = host::parseCommandLine(
        {"--root", root, "--board", "sim", "--board", "sim", "--driver", "/d.sys"}, "x");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->host.boards.size(), 2u);
    EXPECT_EQ(two->host.driverPath, "/d.sys");

    // Every word after "ctl" is kept verbatim for the control command, even one that looks like a
    // host option.
    auto ctl = host::parseCommandLine({"--root", root, "ctl", "sim", "0", "--board"}, "x");
    ASSERT_TRUE(ctl);
    EXPECT_TRUE(ctl->ctl);
    EXPECT_EQ(ctl->ctlWords, (std::vector<std::string>{"sim", "0", "--board"}));

    // The test relies on both groups existing on the machine that runs it, and expects them to
    // resolve to different groups.
    auto groups = host::parseCommandLine(
        {"--root", root, "--socket-group", "daemon", "--admin-group", "adm"}, "x");
    ASSERT_TRUE(groups) << groups.error();
    EXPECT_TRUE(groups->host.socketGroup && groups->host.adminGroup);
    EXPECT_NE(*groups->host.socketGroup, *groups->host.adminGroup);
    auto unknown =
        host::parseCommandLine({"--root", root, "--admin-group", "no-such-group-x"}, "x");
    // A group name that cannot be resolved is refused, and the message names both the group and
    // the option.
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown group 'no-such-group-x' for --admin-group");
}

// `ctl` does not wait forever on a host that takes its connection and never
// answers (stopped, hung).
TEST(ControlClient, GivesUpOnAHostThatDoesNotAnswer) {
    const std::string path = fs::temp_directory_path().string() + "/vexa-ctl-test-" +
                             std::to_string(::getpid()) + ".sock";
    // The listener accepts nothing, so a connection from the client completes but never gets a
    // reply.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most size minus one bytes are copied, so sun_path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the backlog, unanswered
    // The last argument is the timeout in milliseconds; 200 matches the "0.2 s" the message must
    // start with.
    auto answer = ipc::sendCtlCommand(path, {"devices"}, 200);
    ::close(listener);
    ::unlink(path.c_str());
    ASSERT_FALSE(answer);
    // rfind with position 0 only matches at the start, so this checks a prefix and lets the
    // message continue.
    EXPECT_EQ(answer.error().rfind("the host did not answer within 0.2 s", 0), 0u)
        << answer.error();
}

TEST(Processors, CpuInfoGivesTheNameIdentifierAndVendorOfEachProcessor) {
    // The text has two processor blocks separated by a blank line, with tab-padded keys, extra
    // spaces after one colon and lines the parser should ignore.
    const char* text =
        "processor\t: 0\n"
        "vendor_id\t: GenuineIntel\n"
        "cpu family\t: 6\n"
        "model\t\t: 85\n"
        "model name\t:   Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n"
        "stepping\t: 7\n"
        "flags\t\t: fpu vme lm sse\n"
        "\n"
        "processor\t: 1\n"
        "vendor_id\t: AuthenticAMD\n"
        "cpu family\t: 25\n"
        "model\t\t: 1\n"
        "model name\t: AMD EPYC 7763 64-Core Processor\n"
        "stepping\t: 1\n"
        "flags\t\t: fpu lm\n";
    const auto cpus = host::parseCpuInfo(text);
    // One entry results for each processor block.
    ASSERT_EQ(cpus.size(), 2u);
    // The spaces after the colon are trimmed from the value.
    EXPECT_EQ(cpus[0].name, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
    // The identifier is built from the family, model and stepping fields, with a prefix that
    // differs with vendor_id.
    EXPECT_EQ(cpus[0].identifier, "Intel64 Family 6 Model 85 Stepping 7");
    EXPECT_EQ(cpus[0].vendor, "GenuineIntel");
    EXPECT_EQ(cpus[1].identifier, "AMD64 Family 25 Model 1 Stepping 1");
    EXPECT_EQ(cpus[1].vendor, "AuthenticAMD");
    // Empty input gives no processors.
    EXPECT_TRUE(host::parseCpuInfo("").empty());
}

// A configuration file's settings stand where --config stands; its faults name
// the file and line.
TEST(CommandLine, ConfigurationFile) {
    const fs::path dir = fs::temp_directory_path() / ("vexa-config-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary ofstream is closed at the end of the statement, so the file is complete before
    // it is parsed; a second write to the same name replaces the earlier contents.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    const std::string root = dir.string();
    // The file mixes a comment line, a blank line, leading spaces, spaces around "=", a trailing
    // "#" comment and a setting with no spaces, all of which must parse.
    const std::string good = write("good.conf",
                                   "# boards\n\n  board = sim  # the demo\nboard=empty\n"
                                   "root = " +
                                       root + "\ndriver = /d.sys\n");
    auto cl = host::parseCommandLine({"--config", good}, "/x/bin/vexa-devhost");
    ASSERT_TRUE(cl) << cl.error();
    // Boards keep the order in which the file lists them.
    ASSERT_EQ(cl->host.boards.size(), 2u);
    EXPECT_EQ(cl->host.boards[0].kind, "sim");
    EXPECT_EQ(cl->host.boards[1].kind, "empty");
    EXPECT_EQ(cl->host.root, root);
    EXPECT_EQ(cl->host.driverPath, "/d.sys");
    // What follows --config on the command line comes after the file's settings.
    auto later = host::parseCommandLine({"--config", good, "--driver", "/e.sys"}, "x");
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->host.driverPath, "/e.sys");

    // Each row is a file's text and a fragment its error must contain; line numbers count from 1
    // and include blank lines.
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"board sim\n", "bad.conf:1: expected NAME = VALUE"},
        {"\nboards = sim\n", "bad.conf:2: unknown setting 'boards'"},
        {"board =\n", "bad.conf:1: 'board' needs a value"},
        {"board = pci\n", "pci"},
    };
    for (const Case& c : cases) {
        // Every bad case reuses the name "bad.conf", which is why the expected fragments can begin
        // with it.
        const std::string bad = write("bad.conf", c.text);
        auto refused = host::parseCommandLine({"--config", bad}, "x");
        ASSERT_FALSE(refused) << c.text;
        EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
    }
    // A missing file is refused with an error that names it.
    auto missing = host::parseCommandLine({"--config", (dir / "none.conf").string()}, "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("none.conf"), std::string::npos) << missing.error();
    // Giving --config twice is refused.
    auto twice = host::parseCommandLine({"--config", good, "--config", good}, "x");
    EXPECT_FALSE(twice);
    fs::remove_all(dir);
}

TEST(Boards, KindsAndTheirArguments) {
    // parses means parseBoardChoice accepts the text, creates means the kind's create succeeds,
    // and hasPorts means the backend exposes ports.
    struct Case {
        const char* choice;
        bool parses;
        bool creates;
        bool hasPorts;
    };
    const Case cases[] = {
        {"sim", true, true, true},       {"empty", true, true, false},
        {"sim:", false, false, false},   {"empty:x", false, false, false},
        {"isa", false, false, false},    {"sim:/no/such/bus.json", false, false, false},
        {"pci:zz", false, false, false},
    };
    // The rows show that a trailing colon with nothing after it, an argument for a kind that takes
    // none, an unknown kind and a bus file that does not exist are all refused at parse time.
    for (const Case& c : cases) {
        auto choice = host::parseBoardChoice(c.choice);
        ASSERT_EQ(choice.ok(), c.parses) << c.choice;
        if (!choice) {
            continue;
        }
        // findBoardKind's result is used unchecked, relying on every choice that parses naming a
        // known kind.
        auto backend = host::findBoardKind(choice->kind)->create(*choice, host::BoardContext{});
        ASSERT_EQ(backend.ok(), c.creates) << c.choice;
        if (backend) {
            EXPECT_EQ((*backend)->ports() != nullptr, c.hasPorts) << c.choice;
        }
    }
}

TEST(Boards, IdentityAndResourcesOfABoard) {
    auto choice = host::parseBoardChoice("empty");
    ASSERT_TRUE(choice);
    auto backend = host::findBoardKind("empty")->create(*choice, host::BoardContext{});
    ASSERT_TRUE(backend);
    // The board is given index 2, from which its port base and interrupt vector are derived below.
    host::BoardDevice dev(2, *choice, std::move(*backend));
    EXPECT_EQ(dev.hardwareId(), "PCI\\VEN_1F5A&DEV_0460&REV_03");
    EXPECT_EQ(dev.deviceDescription(), "MorvaneQORNET Q4M6-R03");
    // A 256-byte buffer read from offset 0 takes the whole configuration space.
    uint8_t cfg[256];
    ASSERT_EQ(dev.readConfig(0, cfg), kernel::Status::Success);
    // Bytes 0 and 1 hold the vendor ID, low byte first, which matches the VEN_1F5A in the hardware
    // ID.
    EXPECT_EQ(cfg[0] | cfg[1] << 8, 0x1F5A);
    // Offset 8 is the revision ID in the PCI header, matching REV_03.
    EXPECT_EQ(cfg[8], 3);
    EXPECT_EQ(cfg[0x40], 0);
    // 250 + 7 = 257 runs past the 256-byte space, so the read is refused.
    EXPECT_EQ(dev.readConfig(250, std::span<uint8_t>(cfg, 7)), kernel::Status::InvalidParameter);
    auto res = dev.resources();
    ASSERT_EQ(res.ports.size(), 1u);
    // Port base and vector come from helpers keyed by the board index, so boards at different
    // indexes can be told apart.
    EXPECT_EQ(res.ports[0].base, host::portBaseFor(2));
    ASSERT_EQ(res.interrupts.size(), 1u);
    EXPECT_EQ(res.interrupts[0].vector, host::interruptVectorFor(2));
}

// ---- server and channel over a fake device side ----------------------------

constexpr uint32_t kEcho = 1;
// These codes mean something only to FakeHandle::control below.
constexpr uint32_t kPend = 2;
constexpr uint32_t kSlowPend = 3;      // like kPend, after its dispatch dawdles
constexpr uint32_t kCountPending = 4;  // answers the number of requests held pending
constexpr uint32_t kCancelledStatus = ipc::kStatusCancelled;

struct FakeHandle final : host::DeviceHandle {
    // control returns true when it keeps a request pending and false when it has already answered
    // through the sink.
    explicit FakeHandle(std::shared_ptr<host::ReplySink> s) : sink(std::move(s)) {}
    bool control(uint64_t id, int32_t pid, uint32_t code, const host::InputBlock& block,
                 uint32_t) override {
        // The input is copied out of the block first, since both the pending and echo paths use
        // the copy.
        std::vector<uint8_t> input(block.length);
        block.copyTo(input.data());
        // Records the pid the host passed, so a test can check it is the client's own.
        lastPid = pid;
        if (code == kSlowPend) {
            // Widens the window in which a later frame of the handle could be
            // dispatched first by another worker.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (code == kPend || code == kSlowPend) {
            std::lock_guard l(mu);
            // Keyed by request id so cancel and closeHandle can find it later.
            pending[id] = std::vector<uint8_t>(input.begin(), input.end());
            return true;
        }
        if (code == kCountPending) {
            uint32_t n = 0;
            {
                std::lock_guard l(mu);
                n = static_cast<uint32_t>(pending.size());
            }
            // Answers with the count as a 4-byte output.
            sink->reply(id, 0, &n, sizeof n, true);
            return false;
        }
        // Any other code echoes its input back as the output.
        sink->reply(id, 0, input.data(), static_cast<uint32_t>(input.size()), true);
        return false;
    }
    // Only a request still pending gets a cancelled reply, so cancelling an answered, unknown or
    // already cancelled id sends nothing.
    void cancel(uint64_t id) override {
        bool found;
        {
            std::lock_guard l(mu);
            found = pending.erase(id) != 0;
        }
        if (found) {
            sink->reply(id, kCancelledStatus, nullptr, 0, false);
        }
    }
    // Pending requests are taken out under the lock and answered after it is released, so no sink
    // call runs while mu is held; then the close is counted, the sink is told, and the handle
    // drops its reference to it.
    void closeHandle() override {
        std::map<uint64_t, std::vector<uint8_t>> left;
        {
            std::lock_guard l(mu);
            left.swap(pending);
        }
        for (auto& [id, b] : left) {
            sink->reply(id, kCancelledStatus, nullptr, 0, false);
        }
        closes.fetch_add(1);
        sink->handleClosed();
        sink.reset();
    }
    std::shared_ptr<host::ReplySink> sink;
    // Leaf means no other lock is taken while this one is held.
    std::mutex mu;  // guards pending; leaf
    std::map<uint64_t, std::vector<uint8_t>> pending;
    std::atomic<int> closes{0};
    std::atomic<int32_t> lastPid{0};
};

// When refuse is set, open fails with a fixed status; otherwise each new handle is recorded so
// tests can inspect handles[0].
struct FakeEndpoint final : host::DeviceEndpoint {
    Result<std::shared_ptr<host::DeviceHandle>, uint32_t> open(
        int32_t, std::shared_ptr<host::ReplySink> sink) override {
        if (refuse) {
            return Err{uint32_t{0xC0000022}};
        }
        auto h = std::make_shared<FakeHandle>(std::move(sink));
        std::lock_guard l(mu);
        handles.push_back(h);
        return std::shared_ptr<host::DeviceHandle>(h);
    }
    std::atomic<bool> refuse{false};
    std::mutex mu;  // guards handles; leaf
    std::vector<std::shared_ptr<FakeHandle>> handles;
};

class ServerTest : public ::testing::Test {
protected:
    // Each test gets a fresh server in a per-process directory with one interface registered.
    void SetUp() override {
        dir_ = "/tmp/vexa-server-test-" + std::to_string(::getpid());
        fs::create_directories(dir_);
        host::ServerOptions o;
        o.runtimeDir = dir_;
        auto s = host::Server::create(o);
        ASSERT_TRUE(s) << s.error();
        server_ = std::move(*s);
        ASSERT_TRUE(server_->addInterface("\\??\\TEST#1", endpoint_));
        // The socket is looked up with a different prefix and case than the one registered, so
        // this works only through link-name normalization.
        socket_ = ipc::interfaceSocketPath(dir_, "\\\\?\\test#1");
    }
    void TearDown() override {
        // The server is stopped before its directory is removed.
        server_->stop();
        fs::remove_all(dir_);
    }
    std::string dir_;
    std::shared_ptr<FakeEndpoint> endpoint_ = std::make_shared<FakeEndpoint>();
    std::unique_ptr<host::Server> server_;
    std::string socket_;
};

struct FlagCall final : ipc::Call {
    // The test keeps the call alive until it has waited, so the step may use it.
    std::function<void()> completion() override {
        // The closure only sets fired under the lock and wakes waiters.
        return [this] {
            std::lock_guard l(mu);
            fired = true;
            cv.notify_all();
        };
    }
    void waitFired() {
        std::unique_lock l(mu);
        // The predicate covers a completion that fired before the wait began and spurious wakeups.
        cv.wait(l, [this] { return fired; });
    }
    std::mutex mu;  // guards fired; leaf
    std::condition_variable cv;
    bool fired = false;
};

TEST_F(ServerTest, SocketIsPrivateToOwnerAndGroup) {
    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    // Only the owner and group may read and write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(ServerTest, ThreadsShareOneChannelWhileOverlappedRequestsComeAndGo) {
    auto ch = ipc::Channel::open(socket_);
    ASSERT_TRUE(ch) << ch.error().message;
    ipc::Channel& channel = **ch;
    FlagCall pend;
    uint32_t pendBlock = 0;
    // pend stays pending throughout the echo calls below; the same 4-byte variable serves as input
    // and output.
    ASSERT_EQ(channel.start(&pend, kPend, &pendBlock, 4, &pendBlock, 4), ipc::kStatusPending);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads make 300 blocking calls each on the one channel.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The thread number goes in the high 32 bits and the loop index in the low, e.g. t
                // = 1, i = 5 gives 0x100000005, so a reply delivered to the wrong caller shows as
                // y != x.
                uint64_t x = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i), y = 0;
                uint32_t info = 0;
                // info receives the number of bytes returned, which must be the full 8.
                if (channel.call(kEcho, &x, 8, &y, 8, &info) != 0 || info != 8 || y != x) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // 1200 echoes must neither complete nor disturb the pending request.
    EXPECT_FALSE(pend.done());
    // The cancel reaches FakeHandle::cancel, which answers with the cancelled status that fires
    // the completion.
    channel.cancel(&pend);
    pend.waitFired();
    EXPECT_EQ(pend.status(), kCancelledStatus);
    EXPECT_EQ(endpoint_->handles[0]->lastPid.load(), ::getpid());

    FlagCall left;
    ASSERT_EQ(channel.start(&left, kPend, &pendBlock, 4, &pendBlock, 4), ipc::kStatusPending);
    // close ends any call still outstanding with the cancelled status before it returns, as the
    // checks just after it show.
    channel.close();
    EXPECT_TRUE(left.done());
    EXPECT_EQ(left.status(), kCancelledStatus);
    // The host notices the end of the connection and closes the handle once.
    for (int i = 0; i < 100000 && endpoint_->handles[0]->closes.load() == 0; ++i) {
        std::this_thread::yield();
    }
    EXPECT_EQ(endpoint_->handles[0]->closes.load(), 1);
}

// A request sent after an overlapped one was reported pending reaches the device
// side after the pending one, even though the host reads a handle's frames on
// several workers.
TEST_F(ServerTest, RequestAfterAPendingOneFindsItHeld) {
    // Declared before the channel so they are destroyed after it.
    std::array<FlagCall, 5> slow;  // outlive the channel, which ends what is left
    uint32_t blocks[5] = {};
    auto ch = ipc::Channel::open(socket_);
    ASSERT_TRUE(ch) << ch.error().message;
    ipc::Channel& channel = **ch;
    // Each round pairs a slow pending request with an immediate count; a count of 1 shows the slow
    // one reached the device side first despite its 20 ms delay.
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(channel.start(&slow[round], kSlowPend, &blocks[round], 4, &blocks[round], 4),
                  ipc::kStatusPending);
        uint32_t held = 0, info = 0;
        // No input is sent: a null pointer with length 0.
        ASSERT_EQ(channel.call(kCountPending, nullptr, 0, &held, 4, &info), 0u);
        ASSERT_EQ(held, 1u) << "round " << round;
        // Cancelling clears the held request, so the next round again expects exactly 1.
        channel.cancel(&slow[round]);
        slow[round].waitFired();
        EXPECT_EQ(slow[round].status(), kCancelledStatus);
    }
}

TEST_F(ServerTest, RefusedOpenCarriesTheStatus) {
    endpoint_->refuse = true;
    // The open is refused with the endpoint's status and errno 0, which marks a refusal by the
    // device rather than a socket failure.
    auto ch = ipc::Channel::open(socket_);
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().status, 0xC0000022u);
    EXPECT_EQ(ch.error().sysErrno, 0);
    server_->removeInterface("\\??\\TEST#1");
    // With the interface removed, its socket no longer exists, so connecting fails with ENOENT.
    auto gone = ipc::Channel::open(socket_);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().sysErrno, ENOENT);
}

}  // namespace
}  // namespace vexa
