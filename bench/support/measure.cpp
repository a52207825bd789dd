/*
 * Times benchmark loops and builds the floor they are compared with. measure and measureFor return
 * Stats, which combine merges for concurrent runs and rounds merges for sequential runs.
 * processFloor forks one echo process per socket pair and runs one client thread per pair, and
 * each thread's loop is timed. The CPU-placement helpers work from the CPU set the process was
 * allowed when first asked, and they pin threads or processes within that set.
 */
#include "bench/support/measure.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ipc/frame.h"

namespace vexa::bench {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double percentile(const std::vector<double>& sorted, double q) {
    // The index is q times the size, truncated and capped at the last element: with 100 values, q
    // 0.99 selects index 99 and q 0.5 selects index 50. With a single value, every q selects index
    // 0.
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
    // After sorting by p50, the median is runs[size/2]; with an even count this is the upper
    // middle, so 4 runs give index 2.
    std::sort(runs.begin(), runs.end(),
              [](const Stats& a, const Stats& b) { return a.p50 < b.p50; });
    // begin and end start from a real run instead of 0, so the min and max in the loop span only
    // real times.
    Stats s{runs[runs.size() / 2].p50, 0, 0, runs[0].begin, runs[0].end};
    for (const Stats& r : runs) {
        s.p99 = std::max(s.p99, r.p99);
        s.calls += r.calls;
        s.begin = std::min(s.begin, r.begin);
        s.end = std::max(s.end, r.end);
    }
    return s;
}

Stats rounds(const std::vector<Stats>& runs) {
    std::vector<double> p50s;
    Stats s;
    double seconds = 0;
    for (const Stats& r : runs) {
        p50s.push_back(r.p50);
        s.p99 = std::max(s.p99, r.p99);
        s.calls += r.calls;
        seconds += r.end - r.begin;
    }
    std::sort(p50s.begin(), p50s.end());
    s.p50 = p50s[p50s.size() / 2];
    // Setting begin to 0 and end to the summed durations makes callsPerSecond divide by time
    // actually measured: 3 rounds of 2 s with 300 calls in all give 50 calls per second. Gaps
    // between the rounds are not counted.
    s.begin = 0;
    s.end = seconds;
    return s;
}

bool transfer(int fd, char* data, std::size_t size, bool writing) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            writing ? write(fd, data + done, size - done) : read(fd, data + done, size - done);
        // A return of 0 means end of stream on a read and counts as failure, just like an error;
        // partial transfers continue in the loop.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const char* placementName(Placement placement) {
    switch (placement) {
        case Placement::SameCpu:
            return "same CPU";
        case Placement::OtherCpus:
            return "different CPUs";
        case Placement::Any:
            break;
    }
    return "anywhere";
}

namespace {

cpu_set_t& allowedCpus() {
    // The set is captured once, at the first call. pinThread later narrows the thread's affinity,
    // and a fresh query after that would return only the pinned CPU. If the query fails, the set
    // falls back to CPU 0.
    static cpu_set_t* set = [] {
        auto* s = new cpu_set_t;
        CPU_ZERO(s);
        if (sched_getaffinity(0, sizeof *s, s) != 0) {
            CPU_SET(0, s);
        }
        return s;
    }();
    return *set;
}

// Whether the machine lists `b` as a hyper-thread sibling of `a` ("0,4" or "0-1").
bool siblings(int a, int b) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(a) +
                     "/topology/thread_siblings_list");
    std::string part;
    // Each comma-separated part is either one CPU or a "lo-hi" range: "0-1,4" covers 0, 1 and 4.
    // If the file cannot be opened, getline fails and the answer is false.
    while (std::getline(in, part, ',')) {
        const std::size_t dash = part.find('-');
        const int lo = std::atoi(part.c_str());
        const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
        if (b >= lo && b <= hi) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::pair<int, int> placementCpus(Placement placement) {
    if (placement == Placement::Any) {
        return {-1, -1};
    }
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowedCpus())) {
            cpus.push_back(c);
        }
    }
    const int first = cpus.empty() ? 0 : cpus.front();
    if (placement == Placement::SameCpu) {
        return {first, first};
    }
    // Picks the first allowed CPU that is not a sibling of `first`. Example: allowed CPUs
    // {0,1,2,3}, with CPU 0's siblings listed as "0-1", gives {0, 2}. If every other CPU is a
    // sibling, the second allowed CPU is used; with only one allowed CPU, both ends share it.
    for (int c : cpus) {
        if (c != first && !siblings(first, c)) {
            return {first, c};
        }
    }
    return {first, cpus.size() > 1 ? cpus[1] : first};
}

namespace {

// One CPU, or every CPU allowed at start for a negative one.
cpu_set_t cpuSetFor(int cpu) {
    if (cpu < 0) {
        return allowedCpus();
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

}  // namespace

void pinThread(int cpu) {
    const cpu_set_t set = cpuSetFor(cpu);
    // A pid of 0 applies the affinity to the calling thread only.
    sched_setaffinity(0, sizeof set, &set);
}

void pinProcess(int pid, int cpu) {
    const cpu_set_t set = cpuSetFor(cpu);
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        // Each entry under /proc/PID/task is a thread id, and each thread is bound separately. If
        // the directory cannot be read, the iterator is empty and nothing changes.
        sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
    }
}

const char* socketKindName(SocketKind kind) {
    return kind == SocketKind::Stream ? "stream" : "seqpacket";
}

namespace {

// Sends or receives `size` bytes as the host does on `kind`: a stream of bytes,
// or messages of at most the largest handle-socket message.
bool carry(int fd, char* data, std::size_t size, bool writing, SocketKind kind) {
    // Each send carries at most kMaxMessage bytes, so 2.5 messages' worth goes out as two full
    // messages and one half message. Every recv accepts a whole message, which is why callers add
    // kMaxMessage to their receive buffers.
    if (kind == SocketKind::Stream) {
        return transfer(fd, data, size, writing);
    }
    std::size_t done = 0;
    do {
        const std::size_t chunk = std::min(size - done, ipc::kMaxMessage);
        const ssize_t n = writing ? send(fd, data + done, chunk, MSG_NOSIGNAL)
                                  : recv(fd, data + done, ipc::kMaxMessage, 0);
        // The do-while sends an empty message when size is 0, and a zero-byte result is accepted
        // only in that case.
        if (n <= 0 && !(n == 0 && chunk == 0)) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    } while (done < size);
    // If a received message is larger than what was still missing, `done` passes `size` and the
    // result is false.
    return done == size;
}

// The echoing end: reads one request and answers with `replyBytes`, until the
// socket ends.
[[noreturn]] void echoProcess(int fd, std::size_t requestBytes, std::size_t replyBytes,
                              SocketKind kind) {
    std::vector<char> in(requestBytes + ipc::kMaxMessage), out(replyBytes, 2);
    for (;;) {
        if (!carry(fd, in.data(), requestBytes, false, kind) ||
            !carry(fd, out.data(), replyBytes, true, kind)) {
            // _exit ends the forked child without running the parent's exit handlers. Failure here
            // usually means the client has closed its end.
            _exit(0);
        }
    }
}

}  // namespace

Stats processFloor(int iterations, std::size_t requestBytes, std::size_t replyBytes,
                   SocketKind kind, int pairs, double seconds, Placement placement) {
    const std::pair<int, int> cpus = placementCpus(placement);
    const int clientCpu = cpus.first;
    const int serverCpu = cpus.second;
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_SEQPACKET;
    std::vector<int> mine;
    std::vector<pid_t> echoes;
    for (int p = 0; p < pairs; ++p) {
        int fds[2];
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            std::exit(1);
        }
        if (pid == 0) {
            // The child also closes the parent's ends from earlier pairs. Otherwise they would
            // stay open in this child, the earlier echo processes would never see end of stream,
            // and the waitpid calls below would block.
            close(fds[0]);
            for (int fd : mine) {
                close(fd);
            }
            pinThread(serverCpu);
            echoProcess(fds[1], requestBytes, replyBytes, kind);
        }
        close(fds[1]);
        mine.push_back(fds[0]);
        echoes.push_back(pid);
    }
    std::vector<Stats> runs(static_cast<std::size_t>(pairs));
    std::vector<std::thread> threads;
    for (int p = 0; p < pairs; ++p) {
        // Every client thread is pinned to the same clientCpu. Each thread captures its own p by
        // value and writes only its own slot of `runs`.
        threads.emplace_back([&, p, clientCpu] {
            pinThread(clientCpu);
            const int fd = mine[static_cast<std::size_t>(p)];
            std::vector<char> out(requestBytes, 1), in(replyBytes + ipc::kMaxMessage);
            auto call = [&] {
                const bool ok = carry(fd, out.data(), requestBytes, true, kind) &&
                                carry(fd, in.data(), replyBytes, false, kind);
                if (!ok) {
                    std::fprintf(stderr, "floor round trip failed\n");
                    std::exit(1);
                }
            };
            runs[static_cast<std::size_t>(p)] =
                seconds > 0 ? measureFor(seconds, call) : measure(iterations, call);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Closing the client ends makes each echo process read end of stream and exit, so the waitpid
    // calls that follow return.
    for (int fd : mine) {
        close(fd);
    }
    for (pid_t pid : echoes) {
        waitpid(pid, nullptr, 0);
    }
    return combine(runs);
}

void printResult(const std::string& measure, const std::string& target, const char* format, ...) {
    char figure[256];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates the figure to 255 characters.
    std::vsnprintf(figure, sizeof figure, format, args);
    va_end(args);
    std::printf("result: %s | %s | %s\n", measure.c_str(), target.c_str(), figure);
}

}  // namespace vexa::bench
