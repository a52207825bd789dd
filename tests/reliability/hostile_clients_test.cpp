// Hostile clients: two well-behaved reader processes (reliability_reader_client,
// a read a millisecond each) measure their reads against vexa-devhost with a
// simulated board, first quiet, then beside each kind of hostile client of the table
// in turn, then beside all of them at once. The kinds: slow (a large frame sent a
// message at a time, its replies read late), silent (connections that open and
// never send), flooding (requests as fast as the host answers them), half-closing
// (a request, then its side closed, then the reply read) and one that never reads
// its replies.
//
// Passes when every read succeeds and stays within the bound of a read (1 s) and,
// in the long variant, when the readers' p99 beside hostile clients stays within
// 2x of the quiet run's p99 measured in the same run. The short variant reports
// the ratio only (a loaded machine makes it noise).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/vexa_ioctl.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"
#include "tests/reliability/one_board_host.h"
#include "tests/reliability/reader.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"
#include "tests/support/raw_handle.h"

namespace vexa::reliability {
namespace {

using namespace std::chrono_literals;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXA_HOSTILE_SANITIZED 1
#endif
#endif
#ifdef VEXA_HOSTILE_SANITIZED
constexpr long kReadLimitUs = 5'000'000;
#else
constexpr long kReadLimitUs = 1'000'000;
#endif

// A read of slave 0x200 as a raw frame.
bool sendRead(int fd, std::uint64_t id, int flags = 0) {
    VEXA_DATA_BLOCK block{};
    block.operation = VEXA_DATA_READ;
    block.count = 1;
    block.slaveId[0] = 0x200;
    ipc::FrameHeader h;
    h.kind = static_cast<std::uint16_t>(ipc::FrameKind::Control);
    h.requestId = id;
    h.controlCode = IOCTL_VEXA_DATA;
    h.inputLength = h.outputLength = sizeof block;
    ipc::OutgoingFrame f(h, &block, sizeof block);
    std::size_t size = 0;
    const std::uint8_t* m = f.message(0, &size);
    return ::send(fd, m, size, MSG_NOSIGNAL | flags) == static_cast<ssize_t>(size);
}

using Hostile = std::function<void(const std::string& socket, const std::atomic<bool>& stop)>;

// Sleeps in short steps until `stop` (the hostile clients' own pace, not a wait for
// the host).
void pause(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
    for (auto left = total; left.count() > 0 && !stop.load(); left -= 10ms) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 10ms));
    }
}

const struct Kind {
    const char* name;
    int threads;
    Hostile run;
} kKinds[] = {
    {"slow", 4,
     [](const std::string& socket, const std::atomic<bool>& stop) {
         // A 400 KB block without zeros is several messages: one every 50 ms.
         std::vector<std::uint8_t> block(sizeof(VEXA_INPUT_CHANGE_BLOCK), 0xA5);
         std::uint64_t id = 0;
         while (!stop.load()) {
             const int fd = test::openRawHandle(socket);
             if (fd < 0) {
                 return;
             }
             ipc::FrameHeader h;
             h.kind = static_cast<std::uint16_t>(ipc::FrameKind::Control);
             h.requestId = ++id;
             h.controlCode = IOCTL_VEXA_GET_INPUT_CHANGE;
             h.inputLength = h.outputLength = static_cast<std::uint32_t>(block.size());
             ipc::OutgoingFrame f(h, block.data(), h.inputLength);
             f.own();
             for (std::size_t i = 0; i < f.messageCount() && !stop.load(); ++i) {
                 std::size_t size = 0;
                 const std::uint8_t* m = f.message(i, &size);
                 ::send(fd, m, size, MSG_NOSIGNAL);
                 pause(stop, 50ms);
             }
             pause(stop, 200ms);
             // Its side closed: the host answers a whole frame, ends a partial one.
             ::shutdown(fd, SHUT_WR);
             test::readReplyFrame(fd);
             ::close(fd);
         }
     }},
    {"silent", 1,
     [](const std::string& socket, const std::atomic<bool>& stop) {
         std::vector<int> fds;
         for (int i = 0; i < 100; ++i) {
             const int fd = test::openRawHandle(socket);
             if (fd >= 0) {
                 fds.push_back(fd);
             }
         }
         pause(stop, 1h);
         for (int fd : fds) {
             ::close(fd);
         }
     }},
    {"flooding", 2,
     [](const std::string& socket, const std::atomic<bool>& stop) {
         const int fd = test::openRawHandle(socket);
         // A window of 16 requests in flight, each answered one replaced.
         std::uint64_t id = 0;
         for (; id < 16; ++id) {
             sendRead(fd, id + 1);
         }
         while (!stop.load() && test::readReplyFrame(fd)) {
             sendRead(fd, ++id);
         }
         ::close(fd);
     }},
    {"half-closing", 2,
     [](const std::string& socket, const std::atomic<bool>& stop) {
         while (!stop.load()) {
             const int fd = test::openRawHandle(socket);
             if (fd < 0) {
                 return;
             }
             sendRead(fd, 1);
             ::shutdown(fd, SHUT_WR);
             test::readReplyFrame(fd);
             ::close(fd);
         }
     }},
    {"never reads its replies", 2,
     [](const std::string& socket, const std::atomic<bool>& stop) {
         const int fd = test::openRawHandle(socket);
         std::uint64_t id = 0;
         while (!stop.load()) {
             if (!sendRead(fd, ++id, MSG_DONTWAIT)) {
                 pause(stop, 5ms);  // the host no longer reads it: stay stuck
             }
         }
         ::close(fd);
     }},
};

class HostileClients : public OneBoardHost {
protected:
    void SetUp() override { startHost(false); }

    // Runs `kinds` for `window`, all at once.
    void runHostile(const std::vector<const Kind*>& kinds, std::chrono::milliseconds window) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (const Kind* k : kinds) {
            for (int t = 0; t < k->threads; ++t) {
                threads.emplace_back([k, this, &stop] { k->run(socket_, stop); });
            }
        }
        std::this_thread::sleep_for(window);  // the measuring window
        stop = true;
        for (auto& t : threads) {
            t.join();
        }
    }
};

TEST_F(HostileClients, WellBehavedClientsKeepTheirPace) {
    Figures figures("hostile-clients");
    const auto window = pick(700ms, 20000ms);
    std::string why;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int r = 0; r < 2; ++r) {
        readers.push_back(Reader::start(root_.path(), &why));
        ASSERT_NE(readers.back(), nullptr) << why;
    }
    // Phase 0 quiet; then one phase per kind; then all kinds together.
    std::this_thread::sleep_for(window);
    std::vector<std::string> names;
    for (const Kind& k : kKinds) {
        for (auto& r : readers) {
            r->mark();
        }
        runHostile({&k}, window);
        names.push_back(k.name);
    }
    for (auto& r : readers) {
        r->mark();
    }
    std::vector<const Kind*> all;
    for (const Kind& k : kKinds) {
        all.push_back(&k);
    }
    runHostile(all, window);
    names.push_back("all");
    std::vector<std::vector<ReaderPhase>> phases;
    for (auto& r : readers) {
        phases.push_back(r->finish());
        ASSERT_EQ(phases.back().size(), names.size() + 1) << "a reader did not finish";
    }
    std::ostringstream detail;
    long quietP99 = 0;
    for (const auto& p : phases) {
        quietP99 = std::max(quietP99, p[0].p99us);
    }
    detail << "quiet-p99-us=" << quietP99;
    double worstRatio = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
        long p99 = 0;
        for (const auto& p : phases) {
            const ReaderPhase& ph = p[k + 1];
            figures.count(static_cast<std::uint64_t>(ph.reads));
            EXPECT_EQ(ph.failed, 0) << names[k];
            EXPECT_LT(ph.maxUs, kReadLimitUs) << names[k] << ": the slowest read (us)";
            p99 = std::max(p99, ph.p99us);
        }
        const double ratio = static_cast<double>(p99) / static_cast<double>(std::max(1L, quietP99));
        worstRatio = std::max(worstRatio, ratio);
        std::string label = names[k];
        std::replace(label.begin(), label.end(), ' ', '-');
        detail << "," << label << "=" << static_cast<int>(ratio * 100) / 100.0 << "x";
        if (longRun()) {
            EXPECT_LE(ratio, 2.0) << names[k] << ": p99 " << p99 << " us against " << quietP99
                                  << " us quiet";
        }
    }
    figures.detail(detail.str());
    RecordProperty("worst_p99_ratio", std::to_string(worstRatio));
}

}  // namespace
}  // namespace vexa::reliability
