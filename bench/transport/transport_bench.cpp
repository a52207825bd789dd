// Round trip of a control request through vexa-devhost (client channel, host
// worker, test driver echo, reply) against a bare Unix-socket ping-pong of the
// same size between two processes, measured in the same run. Prints p50 and p99
// of both and the ratio of the medians (the host's cost over the floor).
//
//   transport_bench [ITERATIONS_SMALL] [ITERATIONS_LARGE]
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/measure.h"
#include "platform/ipc/frame.h"
#include "platform/win32/devio/device_file.h"
#include "tests/support/host_fixture.h"
#include "tests/testdriver/testdriver_codes.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexa::bench::Stats;

// Ping-pong between this process and a forked echo process over a socket pair.
Stats bare(uint32_t size, int iterations) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(sv[0]);
        std::vector<uint8_t> buf(size == 0 ? 1 : size);
        for (;;) {
            if (!vexa::ipc::readExact(sv[1], buf.data(), size) ||
                !vexa::ipc::writeAll2(sv[1], buf.data(), size, nullptr, 0)) {
                ::_exit(0);
            }
        }
    }
    ::close(sv[1]);
    std::vector<uint8_t> out(size, 0x5A), in(size);
    const Stats stats = vexa::bench::measure(iterations, [&] {
        if (!vexa::ipc::writeAll2(sv[0], out.data(), size, nullptr, 0) ||
            !vexa::ipc::readExact(sv[0], in.data(), size)) {
            std::fprintf(stderr, "bare ping-pong failed\n");
            std::exit(1);
        }
    });
    ::close(sv[0]);
    ::waitpid(pid, nullptr, 0);
    return stats;
}

// Empty when a request failed.
std::optional<Stats> hosted(vexa::win32::devio::DeviceFile& file, uint32_t size, int iterations) {
    std::vector<uint8_t> block(size, 0x5A);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(iterations));
    for (int i = -iterations / 10; i < iterations; ++i) {
        uint32_t bytes = 0;
        auto t0 = Clock::now();
        auto s =
            file.control(vexa::testdriver::kEcho, block.data(), size, block.data(), size, &bytes);
        auto t1 = Clock::now();
        if (!s || bytes != size) {
            std::fprintf(stderr, "request through the host failed\n");
            return std::nullopt;
        }
        if (i >= 0) {
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    return vexa::bench::summarize(us);
}

}  // namespace

int main(int argc, char** argv) {
    int small = argc > 1 ? std::atoi(argv[1]) : 20000;
    int large = argc > 2 ? std::atoi(argv[2]) : 300;
    vexa::test::TempRoot root;
    auto host = vexa::test::HostProcess::start(
        root.path(), {"--driver", vexa::test::testDriverPath(), "--board", "sim"});
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().c_str());
        return 1;
    }
    auto links = (*host)->interfaceLinks();
    if (links.empty()) {
        std::fprintf(stderr, "the host serves no interface\n");
        return 1;
    }
    vexa::win32::devio::OpenMode mode;
    mode.overlapped = true;
    auto file =
        vexa::win32::devio::DeviceFile::open(root.path(), "\\\\?\\" + links[0].substr(4), mode);
    if (!file) {
        std::fprintf(stderr, "cannot open the test device\n");
        return 1;
    }
    std::printf("%-8s %10s %10s %10s %10s %8s\n", "bytes", "bare p50", "bare p99", "host p50",
                "host p99", "ratio");
    for (auto [size, n] : {std::pair<uint32_t, int>{8, small}, {409616, large}}) {
        Stats b = bare(size, n);
        auto h = hosted(**file, size, n);
        if (!h) {
            (void)(*host)->stop();
            return 1;
        }
        std::printf("%-8u %8.1fus %8.1fus %8.1fus %8.1fus %8.2f\n", size, b.p50, b.p99, h->p50,
                    h->p99, h->p50 / b.p50);
    }
    (void)(*file)->close();
    return (*host)->stop() == 0 ? 0 : 1;
}
