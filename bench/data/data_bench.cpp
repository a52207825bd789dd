// Cost of the data exports through the library and vexa-devhost, against a bare
// Unix-socket round trip of the same block size measured in the same run.
//
//   data_bench [--iterations N] [--host PATH] [--root DIR]
//
// Copies the system root (default: the build's) to a temporary directory and starts
// vexa-devhost on it with one simulated board (the built-in demo bus). Then, first
// with one process and then with 16 processes at once (each a worker process of this
// program with the board open, released together), it measures:
//   floor            a 1288-byte block written to a Unix socket pair and echoed back
//                    by a thread of the same process;
//   QorReadData      input slave 0x205 (32 points over three image words);
//   QorWriteData     output slave 0x008, a new value every call;
//   QorReadMulti127  QorReadMultiData of 127 input slaves.
// For each: p50 and p99 in microseconds over the calls of all processes, calls per
// second of all processes together, and the p50 as a ratio to the floor's p50 with the
// same number of processes. The data path of the driver has no waits of its own, so
// the figures are the request path: library, socket, host and driver.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vexa.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr std::size_t kBlockBytes = 1288;  // the data block, both ways
constexpr int kMaxProcesses = 16;          // per board

enum class Kind { kFloor, kRead, kWrite, kMulti };

struct Measured {
    Kind kind;
    const char* name;
};
constexpr Measured kMeasured[] = {{Kind::kFloor, "floor"},
                                  {Kind::kRead, "QorReadData"},
                                  {Kind::kWrite, "QorWriteData"},
                                  {Kind::kMulti, "QorReadMulti127"}};

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "data_bench: %s\n", what);
    std::exit(1);
}

void check(const char* call, QorResult result) {
    if (result != QOR_OK) {
        std::fprintf(stderr, "data_bench: %s : %u\n", call, result);
        std::exit(1);
    }
}

bool readAll(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, data + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A socket pair whose far end a thread echoes, block by block.
class EchoPair {
public:
    EchoPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) {
            die("socketpair failed");
        }
        echo_ = std::thread([fd = fds_[1]] {
            std::vector<char> block(kBlockBytes);
            while (readAll(fd, block.data(), block.size()) &&
                   write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
            }
        });
    }
    ~EchoPair() {
        shutdown(fds_[0], SHUT_RDWR);
        echo_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    void roundTrip() {
        if (write(fds_[0], block_.data(), block_.size()) != static_cast<ssize_t>(block_.size()) ||
            !readAll(fds_[0], block_.data(), block_.size())) {
            die("echo failed");
        }
    }

private:
    int fds_[2];
    std::thread echo_;
    std::vector<char> block_ = std::vector<char>(kBlockBytes, 1);
};

// A worker process: sets up, warms up, says "ready", waits for one byte on stdin,
// makes `iterations` calls, prints the loop's elapsed microseconds and then every
// call's microseconds, one per line.
int worker(Kind kind, int iterations, const char* boardName) {
    int16_t id = -1;
    std::unique_ptr<EchoPair> pair;
    if (kind == Kind::kFloor) {
        pair = std::make_unique<EchoPair>();
    } else {
        check("QorInit", QorInit(boardName, &id));
    }
    std::vector<int16_t> inputs(127);
    const int16_t inputSlaves[] = {0x200, 0x205, 0x228, 0x234, 0x2F0};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputs[i] = inputSlaves[i % std::size(inputSlaves)];
    }
    std::vector<uint64_t> values(127);
    uint64_t counter = 0;
    auto call = [&] {
        switch (kind) {
            case Kind::kFloor:
                pair->roundTrip();
                break;
            case Kind::kRead:
                check("QorReadData", QorReadData(id, 0x205, values.data()));
                break;
            case Kind::kWrite:
                ++counter;
                check("QorWriteData", QorWriteData(id, 0x008, &counter));
                break;
            case Kind::kMulti:
                check("QorReadMultiData", QorReadMultiData(id, 127, inputs.data(), values.data()));
                break;
        }
    };
    for (int i = 0; i < std::max(1, iterations / 10); ++i) {
        call();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char go = 0;
    if (read(0, &go, 1) != 1) {
        return 1;
    }
    std::vector<double> us(static_cast<std::size_t>(iterations));
    const auto begin = Clock::now();
    for (double& sample : us) {
        const auto start = Clock::now();
        call();
        sample = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
    std::printf("%.3f\n", elapsed);
    for (const double sample : us) {
        std::printf("%.3f\n", sample);
    }
    std::fflush(stdout);
    if (kind != Kind::kFloor) {
        check("QorExit", QorExit(id));
    }
    return 0;
}

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double callsPerSecond = 0;
};

// A started worker with pipes on its stdin and stdout.
struct Worker {
    pid_t pid = -1;
    int in = -1;
    FILE* out = nullptr;
};

Worker spawnWorker(Kind kind, int iterations, const std::string& boardName) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        die("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string kindArg = std::to_string(static_cast<int>(kind));
    std::string iterationsArg = std::to_string(iterations);
    std::string board = boardName;
    std::vector<char*> args = {self.data(),    const_cast<char*>("--worker"),
                               kindArg.data(), iterationsArg.data(),
                               board.data(),   nullptr};
    Worker w;
    if (posix_spawn(&w.pid, self.c_str(), &actions, nullptr, args.data(), environ) != 0) {
        die("cannot start a worker");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    w.in = in[1];
    w.out = fdopen(out[0], "r");
    return w;
}

// `processes` workers of one kind at once: their calls' percentiles together, and the
// calls of all of them per second of the slowest one's loop.
Figures runWorkers(Kind kind, int processes, int iterations, const std::string& boardName) {
    std::vector<Worker> workers;
    for (int i = 0; i < processes; ++i) {
        workers.push_back(spawnWorker(kind, iterations, boardName));
    }
    char line[64];
    for (Worker& w : workers) {
        if (std::fgets(line, sizeof line, w.out) == nullptr || std::strcmp(line, "ready\n") != 0) {
            die("a worker did not get ready");
        }
    }
    for (Worker& w : workers) {
        if (write(w.in, "g", 1) != 1) {
            die("cannot release a worker");
        }
    }
    std::vector<double> us;
    double slowest = 0;
    for (Worker& w : workers) {
        if (std::fgets(line, sizeof line, w.out) == nullptr) {
            die("a worker failed");
        }
        slowest = std::max(slowest, std::atof(line));
        while (std::fgets(line, sizeof line, w.out) != nullptr) {
            us.push_back(std::atof(line));
        }
        std::fclose(w.out);
        close(w.in);
        int status = 0;
        waitpid(w.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            die("a worker failed");
        }
    }
    if (us.size() != static_cast<std::size_t>(processes) * static_cast<std::size_t>(iterations)) {
        die("a worker's samples are missing");
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    return {at(0.50), at(0.99), static_cast<double>(us.size()) / (slowest / 1e6)};
}

// vexa-devhost on `root` until destroyed; ready once it printed "ready".
class Host {
public:
    Host(const std::string& program, const fs::path& root) {
        int out[2];
        if (pipe(out) != 0) {
            die("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string rootArg = root.string();
        std::vector<char*> args = {
            const_cast<char*>(program.c_str()), const_cast<char*>("--root"), rootArg.data(),
            const_cast<char*>("--board"),       const_cast<char*>("sim"),    nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) {
            die("cannot start vexa-devhost");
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
            die("vexa-devhost did not get ready");
        }
    }
    ~Host() {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        close(out_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--worker") == 0) {
        return worker(static_cast<Kind>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
    }
    int iterations = 2000;
    std::string hostProgram = VEXA_BENCH_BIN_DIR "/vexa-devhost";
    fs::path sourceRoot = VEXA_BENCH_ROOT_DIR;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 < argc && option == "--iterations") {
            iterations = std::max(10, std::atoi(argv[i + 1]));
        } else if (i + 1 < argc && option == "--host") {
            hostProgram = argv[i + 1];
        } else if (i + 1 < argc && option == "--root") {
            sourceRoot = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: data_bench [--iterations N] [--host PATH] [--root DIR]\n");
            return 2;
        }
    }
    char pattern[] = "/tmp/vexa-data-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        die("mkdtemp failed");
    }
    const fs::path root = fs::path(pattern) / "root";
    fs::copy(sourceRoot, root, fs::copy_options::recursive);
    fs::remove(root / "registry.db");
    setenv("VEXA_ROOT", root.c_str(), 1);

    {
        Host host(hostProgram, root);
        char name[QOR_DEVICE_NAME_SIZE] = {}, model[QOR_DEVICE_NAME_SIZE] = {};
        check("QorQueryDeviceName", QorQueryDeviceName(0, name, model));
        std::printf("board %s (%s), %d calls per process, %zu-byte blocks\n", name, model,
                    iterations, kBlockBytes);
        std::printf("%-16s %5s %10s %10s %12s %7s\n", "", "procs", "p50 us", "p99 us", "calls/s",
                    "ratio");
        for (const int processes : {1, kMaxProcesses}) {
            Figures floor;
            for (const Measured& m : kMeasured) {
                const Figures f = runWorkers(m.kind, processes, iterations, name);
                if (m.kind == Kind::kFloor) {
                    floor = f;
                }
                std::printf("%-16s %5d %10.1f %10.1f %12.0f %7.2f\n", m.name, processes, f.p50,
                            f.p99, f.callsPerSecond, f.p50 / floor.p50);
            }
        }
    }
    fs::remove_all(pattern);
    return 0;
}
