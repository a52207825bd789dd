// The transport's pieces in one process: the block encoding, the runtime
// directory's trust rules, and the socket server's threads and queues over a
// fake device side with the client channel (or a raw socket) in front.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "devhost/runtime.h"
#include "devhost/server.h"
#include "platform/ipc/block_codec.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- block encoding ---------------------------------------------------------

std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& block, size_t* encodedSize) {
    std::vector<uint8_t> encoded(ipc::maxEncodedSize(block.size()));
    *encodedSize = ipc::encodeBlock(block.data(), block.size(), encoded.data());
    std::vector<uint8_t> out(block.size(), 0xEE);  // whatever the caller's buffer held
    EXPECT_TRUE(ipc::checkEncoding(encoded.data(), *encodedSize, block.size()));
    EXPECT_TRUE(ipc::decodeBlock(encoded.data(), *encodedSize, out.data(), out.size()));
    return out;
}

TEST(BlockEncoding, EveryBlockComesBackByteExact) {
    std::mt19937 random(12);
    auto randomBlock = [&random](size_t n, int zeroPercent) {
        std::vector<uint8_t> b(n);
        for (auto& byte : b) {
            byte = static_cast<int>(random() % 100) < zeroPercent
                       ? 0
                       : static_cast<uint8_t>(1 + random() % 255);
        }
        return b;
    };
    std::vector<uint8_t> records(ipc::kMaxBlockSize, 0);
    for (size_t r = 0; r < 100; ++r) {
        records[16 + r * 4096 + r % 512] = static_cast<uint8_t>(1u << (r % 8));
    }
    std::vector<uint8_t> shortRuns(4096);
    for (size_t i = 0; i < shortRuns.size(); ++i) {
        shortRuns[i] = (i / 15) % 2 == 0 ? 0 : 0x77;  // zero runs just below the cut
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        size_t mostEncoded;  // the encoding is at most this long
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"one zero", {0}, 0},
        {"one byte", {9}, 9},
        {"zeros", std::vector<uint8_t>(ipc::kMaxBlockSize, 0), 0},
        {"no zeros", std::vector<uint8_t>(ipc::kMaxBlockSize, 0x5A), ipc::kMaxBlockSize + 8},
        {"random without zeros", randomBlock(1288, 0), 1288 + 8},
        {"random, half zeros", randomBlock(ipc::kMaxBlockSize, 50), ipc::kMaxBlockSize + 8},
        {"random, mostly zeros", randomBlock(65539, 97), 65539 + 8},
        {"change records", records, 100 * 16 + 8},
        {"short zero runs", shortRuns, 4096 + 8},
        {"zeros then a byte",
         [] {
             std::vector<uint8_t> b(1288, 0);
             b.back() = 1;
             return b;
         }(),
         9},
        {"a byte then zeros",
         [] {
             std::vector<uint8_t> b(1288, 0);
             b.front() = 1;
             return b;
         }(),
         9},
    };
    for (const Case& c : cases) {
        size_t encoded = 0;
        EXPECT_EQ(roundTrip(c.block, &encoded), c.block) << c.name;
        EXPECT_LE(encoded, c.mostEncoded) << c.name;
    }
}

TEST(BlockEncoding, MalformedEncodingsAreRefused) {
    auto record = [](uint32_t zeros, uint32_t literal, size_t bytes) {
        std::vector<uint8_t> e(8 + bytes, 0x11);
        std::memcpy(e.data(), &zeros, 4);
        std::memcpy(e.data() + 4, &literal, 4);
        return e;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> encoded;
        size_t blockSize;
        bool ok;
    };
    const Case cases[] = {
        {"record fits", record(8, 8, 8), 16, true},
        {"zeros past the end", record(17, 0, 0), 16, false},
        {"literal past the end", record(8, 9, 9), 16, false},
        {"literal longer than sent", record(0, 8, 4), 16, false},
        {"huge counts", record(0xFFFFFFFF, 0xFFFFFFFF, 0), 16, false},
        {"cut record header", {1, 0, 0}, 16, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> block(c.blockSize);
        EXPECT_EQ(ipc::checkEncoding(c.encoded.data(), c.encoded.size(), c.blockSize), c.ok)
            << c.name;
        EXPECT_EQ(ipc::decodeBlock(c.encoded.data(), c.encoded.size(), block.data(), block.size()),
                  c.ok)
            << c.name;
    }
}

// Known zeros: the encoder takes them as zero without reading them (bytes planted
// there do not travel), the decoder leaves them as they are but for the bytes the
// encoding gives there.
TEST(BlockEncoding, KnownZerosAreNeitherReadNorWritten) {
    constexpr size_t n = 409616;
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, size_t>> spans;
        std::vector<size_t> setBytes;  // non-zero bytes of the block
    };
    const Case cases[] = {
        {"change block: records known, header set", {{0, 409600}}, {409604, 409608}},
        {"records written at both halves",
         {{256, 204800}, {205056, 409600}},
         {0, 255, 204800, 205055, 409604}},
        {"span at the end", {{16, n}}, {0, 15}},
        {"span past the block", {{100, n + 4096}}, {3}},
        {"four spans", {{10, 20}, {30, 40}, {50, 60}, {70, n}}, {0, 25, 45, 65}},
        {"no spans", {}, {7, n - 1}},
    };
    for (const Case& c : cases) {
        ipc::KnownZeros zeros;
        for (auto [begin, end] : c.spans) {
            ASSERT_TRUE(zeros.add(begin, end)) << c.name;
        }
        std::vector<uint8_t> block(n, 0);
        for (size_t at : c.setBytes) {
            block[at] = 0x5A;
        }
        // Planted where the owner says zeros are: never read.
        std::vector<uint8_t> planted = block;
        for (auto [begin, end] : c.spans) {
            for (size_t i = begin; i < std::min(end, n); i += 997) {
                planted[i] = 0xEE;
            }
        }
        std::vector<uint8_t> encoded(ipc::maxEncodedSize(n));
        const size_t length = ipc::encodeBlock(planted.data(), n, encoded.data(), zeros);
        EXPECT_LE(length, c.setBytes.size() * (8 + ipc::kMinZeroRun)) << c.name;
        // A plain decode gives the block; one onto the known zeros leaves them alone.
        std::vector<uint8_t> plain(n, 0x11);
        ASSERT_TRUE(ipc::decodeBlock(encoded.data(), length, plain.data(), n)) << c.name;
        EXPECT_EQ(plain, block) << c.name;
        std::vector<uint8_t> onto(n, 0x11);
        for (auto [begin, end] : c.spans) {
            std::fill(onto.begin() + static_cast<long>(begin),
                      onto.begin() + static_cast<long>(std::min(end, n)), 0x22);
        }
        std::vector<uint8_t> expected = onto;
        for (size_t i = 0; i < n; ++i) {
            if (expected[i] == 0x11 || block[i] != 0) {
                expected[i] = block[i];
            }
        }
        ASSERT_TRUE(ipc::decodeBlock(encoded.data(), length, onto.data(), n, zeros)) << c.name;
        EXPECT_EQ(onto, expected) << c.name;
    }
}

TEST(BlockEncoding, KnownZeroSpansComeInOrderAndApart) {
    ipc::KnownZeros zeros;
    EXPECT_FALSE(zeros.add(5, 5));
    EXPECT_TRUE(zeros.add(0, 10));
    EXPECT_FALSE(zeros.add(9, 20));
    EXPECT_TRUE(zeros.add(10, 20));
    EXPECT_TRUE(zeros.add(30, 40));
    EXPECT_TRUE(zeros.add(50, 60));
    EXPECT_FALSE(zeros.add(70, 80));
    EXPECT_EQ(zeros.count(), ipc::KnownZeros::kMaxSpans);
}

// ---- runtime directory ------------------------------------------------------

class RuntimeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = "/tmp/vexa-rt-" + std::to_string(::getpid());
        fs::create_directories(base_);
        ::chmod(base_.c_str(), 01777);  // like /tmp: anyone may create names
        root_ = base_ + "/root";
        fs::create_directories(root_);
        ::setenv("VEXA_RUNTIME_DIR", base_.c_str(), 1);
        dir_ = *ipc::runtimeDirFor(root_);
    }
    void TearDown() override {
        ::unsetenv("VEXA_RUNTIME_DIR");
        fs::remove_all(base_);
    }
    std::string base_, root_, dir_;
};

TEST_F(RuntimeDirTest, AnotherUsersNameIsRefusedByHostAndClients) {
    constexpr uid_t kOtherUser = 65534;
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> squat;
        bool hostRefuses;  // a directory of its own the host closes to others itself
    };
    const Case cases[] = {
        {"link to a directory root owns",
         [](const std::string& d) { fs::create_symlink("/tmp", d); }, true},
        {"dangling link", [](const std::string& d) { fs::create_symlink("/nonexistent/x", d); },
         true},
        {"directory of another user",
         [](const std::string& d) {
             fs::create_directory(d);
             (void)!::chown(d.c_str(), kOtherUser, kOtherUser);
         },
         true},
        {"directory open to all",
         [](const std::string& d) {
             fs::create_directory(d);
             ::chmod(d.c_str(), 0777);
         },
         false},
    };
    for (const Case& c : cases) {
        if (::geteuid() != 0 && std::string(c.name) == "directory of another user") {
            continue;  // only root can make one in a test
        }
        c.squat(dir_);
        bool untrusted = false;
        auto found = ipc::findRuntimeDir(root_, &untrusted);
        EXPECT_FALSE(found) << c.name;
        EXPECT_TRUE(untrusted) << c.name;
        auto lock = host::RuntimeLock::acquire(dir_, std::nullopt);
        EXPECT_EQ(!lock, c.hostRefuses) << c.name;
        lock = Err{std::string()};
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        fs::remove(dir_, ignored);
    }
    // Nothing in the way: the host makes it, closed to others, and clients take it.
    auto lock = host::RuntimeLock::acquire(dir_, std::nullopt);
    ASSERT_TRUE(lock) << lock.error();
    struct stat st {};
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    bool untrusted = false;
    auto found = ipc::findRuntimeDir(root_, &untrusted);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, dir_);
}

TEST(RuntimeDir, ChosenWhereOtherUsersCannotCreateNames) {
    ::unsetenv("VEXA_RUNTIME_DIR");
    auto dir = ipc::runtimeDirFor("/");
    ASSERT_TRUE(dir);
    if (::geteuid() == 0) {
        EXPECT_EQ(dir->rfind("/run/vexa/vexa-", 0), 0u) << *dir;
    } else {
        EXPECT_NE(dir->rfind("/tmp/", 0), 0u) << *dir;
    }
}

// ---- server threads and queues over a fake device side ----------------------

constexpr uint32_t kEcho = 1;
constexpr uint32_t kSleep = 2;    // sleeps the milliseconds of its input, then echoes
constexpr uint32_t kSwallow = 3;  // never answered (a device side that lost it)
constexpr uint32_t kHold = 4;     // held until the test lets every held request go

// What the fake device side has seen, shared by every handle of an endpoint.
struct DeviceSide {
    std::mutex mu;  // guards the fields below; leaf
    std::condition_variable changed;
    int running = 0;  // control() calls not yet returned
    int mostRunning = 0;
    int held = 0;  // kHold requests waiting
    bool released = false;
    int controls = 0;  // control() calls in all
    int closeDelayMs = 0;

    void hold() {
        std::unique_lock l(mu);
        ++held;
        changed.notify_all();
        changed.wait(l, [this] { return released; });
        --held;
    }
    void release() {
        std::lock_guard l(mu);
        released = true;
        changed.notify_all();
    }
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock l(mu);
        return changed.wait_for(l, 30s, [&] { return pred(*this); });
    }
};

struct FakeHandle final : host::DeviceHandle {
    FakeHandle(std::shared_ptr<host::ReplySink> s, DeviceSide& d) : sink(std::move(s)), side(d) {}
    bool control(uint64_t id, int32_t, uint32_t code, const host::InputBlock& block,
                 uint32_t) override {
        {
            std::lock_guard l(side.mu);
            ++side.controls;
            side.mostRunning = std::max(side.mostRunning, ++side.running);
        }
        running.fetch_add(1);
        const bool pending = run(id, code, block);
        running.fetch_sub(1);
        std::lock_guard l(side.mu);
        --side.running;
        side.changed.notify_all();
        return pending;
    }
    bool run(uint64_t id, uint32_t code, const host::InputBlock& block) {
        std::vector<uint8_t> input(block.length);
        block.copyTo(input.data());
        if (code == kSwallow) {
            return false;
        }
        if (code == kHold) {
            side.hold();
        }
        if (code == kSleep) {
            uint32_t ms = 0;
            std::memcpy(&ms, input.data(), std::min<size_t>(4, input.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        if (auto s = currentSink()) {
            s->reply(id, 0, input.data(), static_cast<uint32_t>(input.size()), true);
        }
        return false;
    }
    void cancel(uint64_t) override {}
    // No control() of the handle runs any more: a device side may refuse one
    // that comes after the close (the kernel's does), and its reply is lost.
    void closeHandle() override {
        if (running.load() != 0) {
            closedUnderARequest.store(true);
        }
        int delay = 0;
        {
            std::lock_guard l(side.mu);
            delay = side.closeDelayMs;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        closes.fetch_add(1);
        std::shared_ptr<host::ReplySink> s;
        {
            std::lock_guard l(mu);
            s = std::move(sink);
        }
        s->handleClosed();
    }
    std::shared_ptr<host::ReplySink> currentSink() {
        std::lock_guard l(mu);
        return sink;
    }
    std::mutex mu;  // guards sink; leaf
    std::shared_ptr<host::ReplySink> sink;
    DeviceSide& side;
    std::atomic<int> closes{0};
    std::atomic<int> running{0};  // control() calls of this handle not yet returned
    std::atomic<bool> closedUnderARequest{false};
};

struct FakeEndpoint final : host::DeviceEndpoint {
    Result<std::shared_ptr<host::DeviceHandle>, uint32_t> open(
        int32_t, std::shared_ptr<host::ReplySink> sink) override {
        // A device side busy with a long command holds the open up.
        std::this_thread::sleep_for(std::chrono::milliseconds(openDelayMs.load()));
        auto h = std::make_shared<FakeHandle>(std::move(sink), side);
        std::lock_guard l(mu);
        handles.push_back(h);
        return std::shared_ptr<host::DeviceHandle>(h);
    }
    std::mutex mu;  // guards handles; leaf
    std::vector<std::shared_ptr<FakeHandle>> handles;
    DeviceSide side;
    std::atomic<int> openDelayMs{0};
};

class PoolTest : public ::testing::Test {
protected:
    void start(host::ServerOptions o) {
        dir_ = "/tmp/vexa-pool-test-" + std::to_string(::getpid());
        fs::create_directories(dir_);
        o.runtimeDir = dir_;
        auto s = host::Server::create(o);
        ASSERT_TRUE(s) << s.error();
        server_ = std::move(*s);
        ASSERT_TRUE(server_->addInterface("\\??\\POOL#1", endpoint_));
        socket_ = ipc::interfaceSocketPath(dir_, "\\\\?\\pool#1");
    }
    void TearDown() override {
        if (server_) {
            server_->stop();
        }
        fs::remove_all(dir_);
    }
    std::unique_ptr<ipc::Channel> channel(ipc::Channel::Options o = {}) {
        auto ch = ipc::Channel::open(socket_, o);
        EXPECT_TRUE(ch) << (ch ? "" : ch.error().message);
        return ch ? std::move(*ch) : nullptr;
    }
    template <typename Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds within = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // A handle on a raw socket, past its Open frame.
    int rawHandle() {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
        ipc::FrameHeader open;
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::recv(fd, &open, sizeof open, 0), static_cast<ssize_t>(sizeof open));
        return fd;
    }
    // False when the host has closed the handle.
    static bool sendControl(int fd, uint64_t id, uint32_t code, const void* block, uint32_t size) {
        ipc::FrameHeader h;
        h.kind = static_cast<uint16_t>(ipc::FrameKind::Control);
        h.requestId = id;
        h.controlCode = code;
        h.inputLength = h.outputLength = size;
        ipc::OutgoingFrame f(h, block, size);
        size_t next = 0;
        return ipc::sendMessages(fd, f, &next, false);
    }
    int handleCloses() {
        std::lock_guard l(endpoint_->mu);
        int n = 0;
        for (auto& h : endpoint_->handles) {
            n += h->closes.load();
        }
        return n;
    }

    std::string dir_;
    std::shared_ptr<FakeEndpoint> endpoint_ = std::make_shared<FakeEndpoint>();
    std::unique_ptr<host::Server> server_;
    std::string socket_;
};

TEST_F(PoolTest, ThreadsComeForBusyHandlesAndGoWhenIdle) {
    host::ServerOptions o;
    o.parkAfterMs = 50;
    o.spareIdleExitMs = 100;
    start(o);
    // Six handles each with a request that stays in the device side: each needs
    // a thread of its own while it runs, and gets it.
    std::vector<std::unique_ptr<ipc::Channel>> channels;
    for (int i = 0; i < 6; ++i) {
        channels.push_back(channel());
    }
    std::vector<std::thread> clients;
    std::atomic<int> done{0};
    for (auto& ch : channels) {
        clients.emplace_back([&ch, &done] {
            uint32_t in = 200, out = 0, info = 0;
            if (ch->call(kHold, &in, 4, &out, 4, &info) == 0 && out == in) {
                done.fetch_add(1);
            }
        });
    }
    DeviceSide& side = endpoint_->side;
    EXPECT_TRUE(side.waitFor([](DeviceSide& d) { return d.held == 6; }));
    const int busyThreads = server_->threadCount();
    side.release();
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(done.load(), 6);
    EXPECT_GE(busyThreads, 6);
    // Idle handles are parked and idle threads end: the pool shrinks.
    EXPECT_TRUE(eventually([&] { return server_->threadCount() <= 2; }))
        << server_->threadCount() << " threads";
    uint64_t x = 77, y = 0;
    uint32_t info = 0;
    EXPECT_EQ(channels[0]->call(kEcho, &x, 8, &y, 8, &info), 0u);
    EXPECT_EQ(y, x);
}

TEST_F(PoolTest, ThreadsThatCannotBeStartedLeaveTheOnesThereAre) {
    auto started = std::make_shared<std::atomic<int>>(0);
    host::ServerOptions o;
    o.startThread = [started](std::function<void()> body) {
        if (started->fetch_add(1) >= 2) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    };
    testing::internal::CaptureStderr();
    start(o);
    std::vector<std::unique_ptr<ipc::Channel>> channels;
    for (int i = 0; i < 4; ++i) {
        channels.push_back(channel());
    }
    for (int round = 0; round < 50; ++round) {
        for (auto& ch : channels) {
            uint64_t x = static_cast<uint64_t>(round), y = ~0ull;
            uint32_t info = 0;
            ASSERT_EQ(ch->call(kEcho, &x, 8, &y, 8, &info), 0u);
            ASSERT_EQ(y, x);
        }
    }
    server_->stop();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cannot start another socket thread"), std::string::npos) << log;
    EXPECT_LE(server_->threadCount(), 2);
}

TEST_F(PoolTest, AClientThatReadsNoRepliesLosesItsHandleAlone) {
    host::ServerOptions o;
    o.replyQueueLimit = 1u << 20;
    start(o);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<uint8_t> block(ipc::kMaxBlockSize, 0x5A);  // replies that do not shrink
    auto good = channel();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        ipc::FrameHeader h;
        h.kind = static_cast<uint16_t>(ipc::FrameKind::Control);
        h.requestId = static_cast<uint64_t>(i + 1);
        h.controlCode = kEcho;
        h.inputLength = h.outputLength = ipc::kMaxBlockSize;
        ipc::OutgoingFrame f(h, block.data(), ipc::kMaxBlockSize);
        size_t next = 0;
        if (!ipc::sendMessages(fd, f, &next, false)) {
            break;  // the host closed it
        }
        // Meanwhile a client that reads its replies is served.
        uint64_t x = static_cast<uint64_t>(i), y = 0;
        uint32_t info = 0;
        ASSERT_EQ(good->call(kEcho, &x, 8, &y, 8, &info), 0u);
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(endpoint_->mu);
        return endpoint_->handles.size() == 2 && endpoint_->handles[0]->closes.load() == 1;
    }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("client takes no replies"), std::string::npos) << log;
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return server_->replyMemory() == 0; })) << server_->replyMemory();
}

// A queued reply holds its frame object (with the inline buffer), not just the
// bytes it carries: small replies fill the bound as fast as their memory does.
TEST_F(PoolTest, QueuedRepliesCountTheMemoryTheyHold) {
    host::ServerOptions o;
    o.replyQueueLimit = 256u << 10;
    o.maxOutstandingPerHandle = 100000;  // only the memory bound here
    start(o);
    const int fd = rawHandle();
    testing::internal::CaptureStderr();
    // 8-byte echoes: about 60 bytes on the wire each, some 1.6 KB queued. The
    // socket itself takes a few hundred before anything is queued.
    uint64_t sent = 0;
    const uint64_t x = 0x1122334455667788ull;
    while (sent < 20000 && sendControl(fd, sent + 1, kEcho, &x, 8)) {
        ++sent;
    }
    EXPECT_TRUE(eventually([&] { return handleCloses() == 1; }));
    EXPECT_LT(sent, 20000u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("client takes no replies"), std::string::npos) << log;
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return server_->replyMemory() == 0; }));
}

// A handle is not read while it has its bound of requests in the device side
// and replies queued; what a client sent before it closed and the host had not
// read never reaches the device side.
TEST_F(PoolTest, AHandleIsReadOnlyWhileItHasRoomAndAClosedOnesLeftoversAreDropped) {
    host::ServerOptions o;
    o.maxOutstandingPerHandle = 3;
    start(o);
    const int fd = rawHandle();
    const uint32_t none = 0;
    for (uint64_t id = 1; id <= 40; ++id) {
        ASSERT_TRUE(sendControl(fd, id, kHold, &none, 4));
    }
    DeviceSide& side = endpoint_->side;
    ASSERT_TRUE(side.waitFor([](DeviceSide& d) { return d.held == 3; }));
    // Unbounded, every one of them would have been handed a thread of its own
    // within milliseconds.
    std::this_thread::sleep_for(200ms);
    ::close(fd);
    side.release();
    EXPECT_TRUE(eventually([&] { return handleCloses() == 1; }));
    std::lock_guard l(side.mu);
    EXPECT_EQ(side.mostRunning, 3);
    EXPECT_EQ(side.controls, 3);
}

// A client that shuts its socket for writing right after a request: the
// request's thread loses the reader role while the request runs, and the next
// reader finds the client's input ended. The handle is closed only once the
// request is out of the device side, so its reply still goes out.
TEST_F(PoolTest, AHalfClosedClientGetsTheReplyOfARequestStillRunning) {
    start({});
    const int fd = rawHandle();
    const uint32_t marker = 0x5EA1ED;
    ASSERT_TRUE(sendControl(fd, 1, kHold, &marker, 4));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    DeviceSide& side = endpoint_->side;
    ASSERT_TRUE(side.waitFor([](DeviceSide& d) { return d.held == 1; }));
    // A host that closed the handle under the request would do it within a few
    // milliseconds of the hand-off; it is given half a second to get it wrong.
    (void)eventually([&] { return handleCloses() != 0; }, 500ms);
    side.release();
    // Working frames may come first.
    std::optional<ipc::FrameHeader> reply;
    uint32_t echoed = 0;
    std::vector<uint8_t> buf(ipc::kMaxMessage);
    while (!reply) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        ipc::FrameHeader h;
        if (n < static_cast<ssize_t>(sizeof h)) {
            break;
        }
        std::memcpy(&h, buf.data(), sizeof h);
        if (static_cast<ipc::FrameKind>(h.kind) == ipc::FrameKind::Reply) {
            reply = h;
            EXPECT_TRUE(ipc::decodeBlock(buf.data() + sizeof h, static_cast<size_t>(n) - sizeof h,
                                         reinterpret_cast<uint8_t*>(&echoed), sizeof echoed));
        }
    }
    ASSERT_TRUE(reply) << "the host closed the handle without the reply";
    EXPECT_EQ(reply->requestId, 1u);
    EXPECT_EQ(reply->status, 0u);
    EXPECT_EQ(echoed, marker);
    EXPECT_TRUE(eventually([&] { return handleCloses() == 1; }));
    std::lock_guard l(endpoint_->mu);
    EXPECT_FALSE(endpoint_->handles[0]->closedUnderARequest.load());
    ::close(fd);
}

// Partial frames of all handles together stay within their bound: a new one
// makes room by dropping those stalled longest, so stalled clients cannot keep
// a client's large frame out.
TEST_F(PoolTest, PartialFramesAreBoundedInTotalAndTheStalledLongestGo) {
    host::ServerOptions o;
    o.partialFrameLimit = 1u << 20;  // two large frames and a half
    start(o);
    std::vector<uint8_t> first(ipc::kMaxMessage, 0x11);
    ipc::FrameHeader h;
    h.kind = static_cast<uint16_t>(ipc::FrameKind::Control);
    h.requestId = 1;
    h.controlCode = kEcho;
    h.inputLength = h.outputLength = ipc::kMaxBlockSize;
    h.payloadLength = ipc::kMaxBlockSize + 8;  // the rest never comes
    std::memcpy(first.data(), &h, sizeof h);
    testing::internal::CaptureStderr();
    std::vector<int> stalled;
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(rawHandle());
        ASSERT_EQ(::send(stalled.back(), first.data(), first.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(first.size()));
        ASSERT_TRUE(eventually([&] { return server_->partialFrameMemory() > 0; }));
    }
    EXPECT_TRUE(eventually([&] { return handleCloses() >= 8; })) << handleCloses();
    // Those evicted hold theirs until their connections are gone.
    EXPECT_TRUE(eventually([&] { return server_->partialFrameMemory() <= o.partialFrameLimit; }))
        << server_->partialFrameMemory();
    // A large block of a client that sends it whole goes through.
    auto good = channel();
    std::vector<uint8_t> block(ipc::kMaxBlockSize, 0x5A), out(ipc::kMaxBlockSize);
    uint32_t info = 0;
    EXPECT_EQ(
        good->call(kEcho, block.data(), ipc::kMaxBlockSize, out.data(), ipc::kMaxBlockSize, &info),
        0u);
    EXPECT_EQ(out, block);
    for (int fd : stalled) {
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return server_->partialFrameMemory() == 0; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("partial frame is dropped"), std::string::npos) << log;
}

// Many handles ending at once are served by the threads there are and a few
// more, not by a thread each.
TEST_F(PoolTest, ABurstOfClosingHandlesStartsFewThreads) {
    host::ServerOptions o;
    o.spareBurst = 2;
    o.spareBurstWindowMs = 1000;
    o.parkAfterMs = 20;
    start(o);
    {
        std::lock_guard l(endpoint_->side.mu);
        endpoint_->side.closeDelayMs = 20;
    }
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(rawHandle());
    }
    ASSERT_TRUE(eventually([&] { return server_->handleCount() == 60; }));
    std::atomic<bool> sampling{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            most.store(std::max(most.load(), server_->threadCount()));
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int fd : idle) {
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return handleCloses() == 60; }));
    sampling = false;
    sampler.join();
    // One spare at start, two per window for the burst, one per window more
    // from the supervisor; the closes take over a second in all.
    EXPECT_LE(most.load(), 8);
}

TEST_F(PoolTest, ARequestTheHostNeverAnswersEndsWithATimeOut) {
    host::ServerOptions o;
    o.workingIntervalMs = 100;
    start(o);
    ipc::Channel::Options co;
    co.answerTimeoutMs = 600;
    auto ch = channel(co);
    uint32_t in = 1500, out = 0, info = 0;
    // Runs longer than the time-out, but the host says it is working on it.
    EXPECT_EQ(ch->call(kSleep, &in, 4, &out, 4, &info), 0u);
    EXPECT_EQ(out, in);
    // Never answered at all.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ch->call(kSwallow, &in, 4, &out, 4, &info), ipc::kStatusIoTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // The channel goes on: a late answer would be dropped, not mistaken.
    uint64_t x = 5, y = 0;
    EXPECT_EQ(ch->call(kEcho, &x, 8, &y, 8, &info), 0u);
    EXPECT_EQ(y, x);
}

// An open that the device side holds up longer than the client's answer time-out:
// the host's Working frames keep the client waiting, and the open succeeds.
TEST_F(PoolTest, AnOpenTheDeviceHoldsUpIsWaitedFor) {
    host::ServerOptions o;
    o.workingIntervalMs = 100;
    start(o);
    endpoint_->openDelayMs.store(1500);
    ipc::Channel::Options co;
    co.answerTimeoutMs = 600;
    auto ch = channel(co);
    ASSERT_NE(ch, nullptr);
    endpoint_->openDelayMs.store(0);
    uint64_t x = 9, y = 0;
    uint32_t info = 0;
    EXPECT_EQ(ch->call(kEcho, &x, 8, &y, 8, &info), 0u);
    EXPECT_EQ(y, x);
}

// A handle used by both sides of a fork at the same time: the child's first use
// opens a connection of its own, so each side gets exactly its own replies, and the
// host sees two handles, each closed by its own process.
TEST_F(PoolTest, AHandleUsedOnBothSidesOfAFork) {
    start({});
    auto ch = channel();
    ASSERT_NE(ch, nullptr);
    auto useIt = [&](uint64_t base) {
        int wrong = 0;
        for (uint64_t i = 0; i < 200; ++i) {
            uint64_t x = base + i, y = 0;
            uint32_t info = 0;
            wrong += ch->call(kEcho, &x, 8, &y, 8, &info) != 0u || y != x;
        }
        return wrong;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int wrong = useIt(1'000'000);
        ch->close();
        ::_exit(wrong == 0 ? 0 : 1);
    }
    EXPECT_EQ(useIt(2'000'000), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    {
        std::lock_guard l(endpoint_->mu);
        EXPECT_EQ(endpoint_->handles.size(), 2u);
    }
    EXPECT_TRUE(eventually([&] { return endpoint_->handles[1]->closes.load() == 1; }));
    EXPECT_EQ(endpoint_->handles[0]->closes.load(), 0);
}

}  // namespace
}  // namespace vexa
