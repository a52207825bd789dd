// Cost of the data exports through the library, the device host, the driver and the
// simulated board, against a bare Unix-socket round trip of a data block's size in the
// same run.
//
//   data_bench [--iterations N] [--host PATH] [--root DIR]
//
// Copies the system root (default: the build's) to a temporary directory, starts
// vexa-devhost on it with one simulated board whose bus has 127 two-point input
// slaves (0x200, 0x202, ... 0x2FC) and one 16-point output slave (0x000), and
// measures, in 1 and in 16 processes at once:
//   read         QorReadData of one input slave;
//   write        QorWriteData of the output slave;
//   read_x127    QorReadMultiData of all 127 input slaves;
//   floor        a 1288-byte request and answer over a bare Unix socket pair with an
//                echoing thread (one pair per process-equivalent thread).
// Prints the median over processes of each p50 and the worst p99, in microseconds,
// the calls per second of all processes together, and each p50 as a ratio to the
// floor of the same concurrency.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vexa.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kInputSlaves = 127;
constexpr std::size_t kDataBlockBytes = 1288;

struct Stats {
    double p50 = 0;
    double p99 = 0;
    // The measured loop on the monotonic clock, which all processes share; combined
    // runs span from the first begin to the last end.
    double calls = 0;
    double begin = 0;
    double end = 0;
    double callsPerSecond() const { return calls / (end - begin); }
};

double now() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

template <typename F>
Stats measure(int iterations, F&& body) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations / 10; ++i) {
        body();  // warm-up
    }
    const double begin = now();
    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        body();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double end = now();
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    return {at(0.50), at(0.99), static_cast<double>(iterations), begin, end};
}

// Median of the p50s and worst p99 of several runs.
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

// `pairs` socket pairs, each with an echoing thread, driven at once by `pairs` threads.
Stats socketFloor(int iterations, int pairs) {
    std::vector<Stats> runs(static_cast<std::size_t>(pairs));
    std::vector<std::thread> threads;
    for (int p = 0; p < pairs; ++p) {
        threads.emplace_back([&runs, p, iterations] {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
                std::perror("socketpair");
                std::exit(1);
            }
            std::thread echo([fd = fds[1]] {
                std::vector<char> block(kDataBlockBytes);
                while (transfer(fd, block.data(), block.size(), false) &&
                       transfer(fd, block.data(), block.size(), true)) {
                }
            });
            std::vector<char> block(kDataBlockBytes, 1);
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

// vexa-devhost on `root` until destroyed; ready once it printed "ready".
class Host {
public:
    Host(const std::string& program, const fs::path& root, const std::string& board) {
        int out[2];
        if (pipe(out) != 0) {
            std::exit(1);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string rootArg = root.string();
        std::string boardArg = board;
        std::vector<char*> args = {const_cast<char*>(program.c_str()),
                                   const_cast<char*>("--root"),
                                   rootArg.data(),
                                   const_cast<char*>("--board"),
                                   boardArg.data(),
                                   nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", program.c_str());
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string seen;
        char c;
        while (seen.find("ready") == std::string::npos && read(out[0], &c, 1) == 1) {
            seen.push_back(c);
        }
        out_ = out[0];
        if (seen.find("ready") == std::string::npos) {
            std::fprintf(stderr, "vexa-devhost did not get ready\n");
            std::exit(1);
        }
    }
    ~Host() {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        close(out_);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

void check(const char* call, QorResult result) {
    if (result != QOR_OK) {
        std::fprintf(stderr, "%s : %u\n", call, result);
        std::_Exit(1);
    }
}

// The operations measured, by name.
struct Op {
    const char* name;
    void (*run)(int16_t id);
};

std::vector<int16_t> inputIds() {
    std::vector<int16_t> ids;
    for (int k = 0; k < kInputSlaves; ++k) {
        ids.push_back(static_cast<int16_t>(0x200 + 2 * k));
    }
    return ids;
}

const Op kOps[] = {
    {"read",
     [](int16_t id) {
         uint64_t v = 0;
         check("QorReadData", QorReadData(id, 0x200, &v));
     }},
    {"write",
     [](int16_t id) {
         const uint64_t v = 0x5A5A;
         check("QorWriteData", QorWriteData(id, 0x000, &v));
     }},
    {"read_x127",
     [](int16_t id) {
         static const std::vector<int16_t> ids = inputIds();
         uint64_t values[kInputSlaves];
         check("QorReadMultiData", QorReadMultiData(id, kInputSlaves, ids.data(), values));
     }},
};

// A measuring process: opens the board, writes one byte to descriptor 3 (ready), waits
// until its standard input ends (all processes start together), measures, and writes
// its Stats to standard output.
int childMain(const std::string& opName, int iterations, const std::string& name) {
    for (const Op& op : kOps) {
        if (opName == op.name) {
            int16_t id = -1;
            check("QorInit", QorInit(name.c_str(), &id));
            // Ready (descriptor 3), then wait for the common start.
            const char ready = 'r';
            if (write(3, &ready, 1) != 1) {
                return 1;
            }
            close(3);
            char go;
            while (read(0, &go, 1) > 0) {
            }
            const Stats s = measure(iterations, [&] { op.run(id); });
            check("QorExit", QorExit(id));
            return write(1, &s, sizeof s) == sizeof s ? 0 : 1;
        }
    }
    return 2;
}

// Runs `op` `iterations` times in each of `processes` processes of this program, all
// started together, each with the board open; returns the combined figures.
Stats inProcesses(int processes, int iterations, const std::string& name, const Op& op) {
    int start[2], results[2], ready[2];
    if (pipe(start) != 0 || pipe(results) != 0 || pipe(ready) != 0) {
        std::exit(1);
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string iterationsArg = std::to_string(iterations);
    std::string nameArg = name;
    std::string opArg = op.name;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, start[0], 0);
        posix_spawn_file_actions_adddup2(&actions, results[1], 1);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addclose(&actions, start[1]);
        posix_spawn_file_actions_addclose(&actions, results[0]);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        std::vector<char*> args = {const_cast<char*>(self.c_str()),
                                   const_cast<char*>("--child"),
                                   opArg.data(),
                                   iterationsArg.data(),
                                   nameArg.data(),
                                   nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start a measuring process\n");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        children.push_back(pid);
    }
    close(start[0]);
    close(results[1]);
    close(ready[1]);
    // Every process has the board open before any starts measuring.
    for (int p = 0; p < processes; ++p) {
        char byte;
        if (read(ready[0], &byte, 1) != 1) {
            std::fprintf(stderr, "a measuring process did not get ready\n");
            std::exit(1);
        }
    }
    close(ready[0]);
    close(start[1]);  // go
    std::vector<Stats> runs;
    Stats s;
    while (read(results[0], &s, sizeof s) == sizeof s) {
        runs.push_back(s);
    }
    close(results[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "a measuring process failed\n");
            std::exit(1);
        }
    }
    return combine(runs);
}

void writeBus(const fs::path& file) {
    std::ofstream out(file);
    out << "{\"slaves\": [\n  {\"id\": 0, \"kind\": \"output\", \"points\": 16, \"model\": 1}";
    for (int k = 0; k < kInputSlaves; ++k) {
        out << ",\n  {\"id\": " << 0x200 + 2 * k
            << ", \"kind\": \"input\", \"points\": 2, \"model\": 2}";
    }
    out << "\n]}\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") {
        return childMain(argv[2], std::atoi(argv[3]), argv[4]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int iterations = 2000;
    std::string hostProgram = VEXA_BENCH_BIN_DIR "/vexa-devhost";
    fs::path sourceRoot = VEXA_BENCH_ROOT_DIR;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--iterations") {
            iterations = std::max(10, std::atoi(argv[i + 1]));
        } else if (option == "--host") {
            hostProgram = argv[i + 1];
        } else if (option == "--root") {
            sourceRoot = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: data_bench [--iterations N] [--host PATH] [--root DIR]\n");
            return 2;
        }
    }
    char pattern[] = "/tmp/vexa-data-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = fs::path(pattern) / "root";
    fs::copy(sourceRoot, root, fs::copy_options::recursive);
    fs::remove(root / "registry.db");
    const fs::path bus = fs::path(pattern) / "bus.json";
    writeBus(bus);
    setenv("VEXA_ROOT", root.c_str(), 1);

    {
        Host host(hostProgram, root, "sim:" + bus.string());
        char name[QOR_DEVICE_NAME_SIZE] = {}, model[QOR_DEVICE_NAME_SIZE] = {};
        check("QorQueryDeviceName", QorQueryDeviceName(0, name, model));

        std::printf("board %s (%s), %d iterations per process\n", name, model, iterations);
        for (int processes : {1, 16}) {
            const int perProcess = processes == 1 ? iterations : std::max(10, iterations / 4);
            const Stats floor = socketFloor(perProcess, processes);
            std::printf("%2d process%s\n", processes, processes == 1 ? "" : "es");
            std::printf("  %-10s p50 %9.1f us  p99 %9.1f us  %9.0f calls/s\n", "floor", floor.p50,
                        floor.p99, floor.callsPerSecond());
            for (const Op& op : kOps) {
                const Stats s = inProcesses(processes, perProcess, name, op);
                std::printf("  %-10s p50 %9.1f us  p99 %9.1f us  %9.0f calls/s  ratio %.2f\n",
                            op.name, s.p50, s.p99, s.callsPerSecond(), s.p50 / floor.p50);
            }
        }
    }
    fs::remove_all(pattern);
    return 0;
}
