#include "bench/support/measure.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vexa::bench {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double percentile(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

Stats summarize(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    Stats s;
    s.p50 = percentile(us, 0.50);
    s.p99 = percentile(us, 0.99);
    return s;
}

Stats combine(std::vector<Stats> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Stats& a, const Stats& b) { return a.p50 < b.p50; });
    Stats s{runs[runs.size() / 2].p50, 0, 0, runs[0].begin, runs[0].end};
    for (const Stats& r : runs) {
        s.p99 = std::max(s.p99, r.p99);
        s.calls += r.calls;
        s.begin = std::min(s.begin, r.begin);
        s.end = std::max(s.end, r.end);
    }
    return s;
}

bool transfer(int fd, char* data, std::size_t size, bool writing) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            writing ? write(fd, data + done, size - done) : read(fd, data + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Stats socketFloor(int iterations, std::size_t blockBytes, int pairs) {
    std::vector<Stats> runs(static_cast<std::size_t>(pairs));
    std::vector<std::thread> threads;
    for (int p = 0; p < pairs; ++p) {
        threads.emplace_back([&runs, p, iterations, blockBytes] {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
                std::perror("socketpair");
                std::exit(1);
            }
            std::thread echo([fd = fds[1], blockBytes] {
                std::vector<char> block(blockBytes);
                while (transfer(fd, block.data(), block.size(), false) &&
                       transfer(fd, block.data(), block.size(), true)) {
                }
            });
            std::vector<char> block(blockBytes, 1);
            runs[static_cast<std::size_t>(p)] = measure(iterations, [&] {
                if (!transfer(fds[0], block.data(), block.size(), true) ||
                    !transfer(fds[0], block.data(), block.size(), false)) {
                    std::exit(1);
                }
            });
            close(fds[0]);
            echo.join();
            close(fds[1]);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return combine(runs);
}

}  // namespace vexa::bench
