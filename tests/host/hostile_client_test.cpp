// Hostile local clients cost only themselves: each case replays what a client
// that means harm does to vexa-devhost (the board driver and a simulated board
// behind it), then a well-behaved `qor read` must still be answered at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "driver/vexa_ioctl.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"
#include "tests/support/host_fixture.h"
#include "tests/support/raw_handle.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXA_TEST_SANITIZED 1
#endif
#endif

namespace vexa {
namespace {

using namespace std::chrono_literals;

const std::string kQor = std::string(VEXA_TEST_BIN_DIR) + "/qor";

// The bound says that the read waited for none of the stalls replayed here:
// they held it for 4 to 40 s. A well-behaved read (a qor process started, the
// board opened, one request) takes milliseconds, but a loaded two-core machine
// may take a second or more just to start the process. Sanitized builds run
// everything several times slower.
#ifdef VEXA_TEST_SANITIZED
constexpr auto kWellBehaved = 5s;
#else
constexpr auto kWellBehaved = 3s;
#endif

// CPU seconds a process has used.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(f);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class HostileClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VEXA_ROOT", root_.path().c_str(), 1);
        auto h = test::HostProcess::start(root_.path(), {"--board", "sim"});
        ASSERT_TRUE(h) << h.error();
        host_ = std::move(*h);
        auto links = host_->interfaceLinks();
        ASSERT_FALSE(links.empty());
        auto socket = ipc::interfaceSocketFor(root_.path(), links[0]);
        ASSERT_TRUE(socket);
        handleSocket_ = *socket;
        controlSocket_ = ipc::controlSocketPath(*ipc::runtimeDirFor(root_.path()));
    }
    void TearDown() override {
        for (int fd : hostile_) {
            ::close(fd);
        }
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
        ::unsetenv("VEXA_ROOT");
    }

    // Runs `qor read QOR000 0x200` to its end; its time.
    std::chrono::steady_clock::duration wellBehavedRead() {
        const auto t0 = std::chrono::steady_clock::now();
        const test::ProgramResult r = test::runProgram(kQor, {"read", "QOR000", "0x200"});
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.status, 0) << r.out;
        return took;
    }

    // A handle connection past its Open frame.
    int openHandle() {
        const int fd = test::openRawHandle(handleSocket_);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open a handle";
        }
        return fd;
    }

    test::TempRoot root_;
    std::unique_ptr<test::HostProcess> host_;
    std::string handleSocket_;
    std::string controlSocket_;
    std::vector<int> hostile_;
};

TEST_F(HostileClientTest, ConnectionsStalledInTheMiddleOfAFrame) {
    std::vector<uint8_t> first(ipc::kMaxMessage, 0x11);
    ipc::FrameHeader h;
    h.kind = static_cast<uint16_t>(ipc::FrameKind::Control);
    h.requestId = 1;
    h.controlCode = IOCTL_VEXA_DATA;
    h.inputLength = h.outputLength = ipc::kMaxBlockSize;
    h.payloadLength = ipc::kMaxBlockSize + 8;  // the rest never comes
    std::memcpy(first.data(), &h, sizeof h);
    for (int i = 0; i < 300; ++i) {
        int fd = openHandle();
        ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(first.size()));
        hostile_.push_back(fd);
    }
    EXPECT_LT(wellBehavedRead(), kWellBehaved);
}

TEST_F(HostileClientTest, ConnectionsDrippingTinyMessages) {
    for (int i = 0; i < 300; ++i) {
        int fd = openHandle();
        const char byte = 'x';
        ASSERT_EQ(::send(fd, &byte, 1, MSG_NOSIGNAL), 1);
        hostile_.push_back(fd);
    }
    EXPECT_LT(wellBehavedRead(), kWellBehaved);
}

TEST_F(HostileClientTest, AConnectionFloodingFramesAndReadingNoReply) {
    int fd = openHandle();
    hostile_.push_back(fd);
    std::atomic<bool> stop{false};
    std::thread flood([fd, &stop] {
        VEXA_DATA_BLOCK block{};
        block.operation = VEXA_DATA_READ;
        block.count = 127;
        for (int k = 0; k < 127; ++k) {
            block.slaveId[k] = static_cast<int16_t>(0x200 + 2 * k);
        }
        for (uint64_t id = 1; id <= 2000 && !stop.load(); ++id) {
            ipc::FrameHeader h;
            h.kind = static_cast<uint16_t>(ipc::FrameKind::Control);
            h.requestId = id;
            h.controlCode = IOCTL_VEXA_DATA;
            h.inputLength = h.outputLength = sizeof block;
            ipc::OutgoingFrame f(h, &block, sizeof block);
            size_t next = 0;
            if (!ipc::sendMessages(fd, f, &next, false)) {
                return;  // the host closed it
            }
        }
    });
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(wellBehavedRead(), kWellBehaved);
    }
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    flood.join();
}

TEST_F(HostileClientTest, IdleConnectionsToTheControlSocket) {
    for (int i = 0; i < 300; ++i) {
        int fd = test::connectSocket(controlSocket_, SOCK_STREAM);
        ASSERT_GE(fd, 0);
        hostile_.push_back(fd);
    }
    EXPECT_LT(wellBehavedRead(), kWellBehaved);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host_->ctl({"devices"}).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kWellBehaved);
}

// A field of the host's /proc status in kB ("VmHWM:", "VmRSS:").
long statusKb(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(name));
        }
    }
    return 0;
}

// Eight handles that send raw reads without end and read no reply: each is read
// only while it has room, so the host's memory stays near what it was (it grew
// by hundreds of megabytes per handle when replies queued without a bound).
TEST_F(HostileClientTest, HandlesThatReadNoRepliesCostBoundedMemory) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int c = 0; c < 8; ++c) {
        const int fd = openHandle();
        hostile_.push_back(fd);
        flooders.emplace_back([fd, &stop] {
            VEXA_RAW_DATA_BLOCK block{};
            for (uint64_t id = 1; id <= 200000 && !stop.load(); ++id) {
                ipc::FrameHeader h;
                h.kind = static_cast<uint16_t>(ipc::FrameKind::Control);
                h.requestId = id;
                h.controlCode = IOCTL_VEXA_READ_RAW_DATA;
                h.inputLength = h.outputLength = sizeof block;
                ipc::OutgoingFrame f(h, &block, sizeof block);
                size_t next = 0;
                if (!ipc::sendMessages(fd, f, &next, false)) {
                    return;
                }
            }
        });
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(wellBehavedRead(), kWellBehaved);
    }
    stop = true;
    for (int fd : hostile_) {
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : flooders) {
        t.join();
    }
    const long peakKb = statusKb(host_->pid(), "VmHWM:");
    RecordProperty("host_peak_kb", static_cast<int>(peakKb));
#ifndef VEXA_TEST_SANITIZED
    // The sanitizers' own memory would be counted too.
    EXPECT_LT(peakKb, 64 * 1024) << "kB at the peak";
#endif
}

// A client that makes the host log (malformed frames, one connection each)
// gets a few lines written, not one per frame.
TEST_F(HostileClientTest, RepeatedLogLinesAreLimited) {
    for (int i = 0; i < 200; ++i) {
        const int fd = openHandle();
        ASSERT_EQ(::send(fd, "junk", 4, MSG_NOSIGNAL), 4);
        hostile_.push_back(fd);
    }
    // Every one of them has been closed (and so logged, or left out) once the
    // host has no handle open but the well-behaved one's.
    EXPECT_LT(wellBehavedRead(), kWellBehaved);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host_->ctl({"devices"}).out.find("handles 0") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string log = host_->stderrText();
    size_t lines = 0;
    for (size_t p = log.find("malformed frame"); p != std::string::npos;
         p = log.find("malformed frame", p + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u) << log;
}

// The host runs with few descriptors; connections take them all.
TEST(HostWithFewDescriptors, BacksOffWhenAcceptFailsAndSaysSoOnce) {
#ifdef VEXA_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (its memory probes "
                    "open pipes), so a sanitized host cannot run out of them cleanly";
#endif
    test::TempRoot root;
    ::setenv("VEXA_ROOT", root.path().c_str(), 1);
    const std::string log = root.path() + "/host-stderr.log";
    auto child = test::spawnProgram(
        "/usr/bin/prlimit",
        {"--nofile=48:48", test::devhostPath(), "--root", root.path(), "--board", "sim"}, log);
    ASSERT_TRUE(child) << child.error();
    auto ready = (*child)->readLine();
    ASSERT_TRUE(ready && *ready == "ready") << (ready ? *ready : ready.error());
    const pid_t pid = (*child)->pid();
    const test::ProgramResult devices =
        test::runProgram(test::devhostPath(), {"--root", root.path(), "ctl", "devices"});
    const size_t at = devices.out.find("interface ") + 10;
    auto socket = ipc::interfaceSocketFor(root.path(),
                                          devices.out.substr(at, devices.out.find(' ', at) - at));
    ASSERT_TRUE(socket);
    std::vector<int> fds;
    for (int i = 0; i < 80; ++i) {
        int fd = test::connectSocket(*socket, SOCK_SEQPACKET);
        if (fd >= 0) {
            fds.push_back(fd);
        }
    }
    const double cpu0 = cpuSeconds(pid);
    std::this_thread::sleep_for(1s);
    // Backing off, not spinning on accept, and saying so once.
    EXPECT_LT(cpuSeconds(pid) - cpu0, 0.5);
    auto logText = [&log] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string text = logText();
    size_t said = 0;
    for (size_t p = text.find("accepting again"); p != std::string::npos;
         p = text.find("accepting again", p + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << text;
    for (int fd : fds) {
        ::close(fd);
    }
    // Its descriptors come back and it serves again.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    test::ProgramResult read;
    while (read.status != 0 && std::chrono::steady_clock::now() < deadline) {
        read = test::runProgram(kQor, {"read", "QOR000", "0x200"});
    }
    EXPECT_EQ(read.status, 0) << read.out << logText();
    (*child)->kill(SIGTERM);
    EXPECT_EQ((*child)->wait(), 0) << logText();
    ::unsetenv("VEXA_ROOT");
}

}  // namespace
}  // namespace vexa
