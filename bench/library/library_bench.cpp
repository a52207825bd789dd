// Cost of the library's request path against a bare Unix-socket ping-pong of the
// same run.
//
//   library_bench [--iterations N] [--host PATH] [--root DIR]
//
// Copies the system root (default: the build's) to a temporary directory, starts
// vexa-devhost on it with one board, and measures:
//   open+close   QorInit + QorExit of a board no one holds (version check, device
//                open, IOCTL_VEXA_INIT and IOCTL_VEXA_EXIT, close);
//   request      QorQueryDeviceName on a board this process holds: one 104-byte
//                control request through the library (with the reference-count
//                QorInit and QorExit around it);
//   held pair    QorInit + QorExit of a board this process holds: no request, the
//                system mutex twice;
//   floor        a 104-byte request and answer over a bare Unix socket pair with an
//                echoing thread.
// Prints p50 and p99 of each in microseconds and each p50 as a ratio to the floor.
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

struct Stats {
    double p50;
    double p99;
};

template <typename F>
Stats measure(int iterations, F&& body) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations / 10; ++i) {
        body();  // warm-up
    }
    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        body();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    return {at(0.50), at(0.99)};
}

Stats socketFloor(int iterations, std::size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    std::thread echo([fd = fds[1], size] {
        std::vector<char> block(size);
        for (;;) {
            std::size_t got = 0;
            while (got < size) {
                const ssize_t n = read(fd, block.data() + got, size - got);
                if (n <= 0)
                    return;
                got += static_cast<std::size_t>(n);
            }
            if (write(fd, block.data(), size) != static_cast<ssize_t>(size))
                return;
        }
    });
    std::vector<char> block(size, 1);
    const Stats stats = measure(iterations, [&] {
        if (write(fds[0], block.data(), size) != static_cast<ssize_t>(size))
            std::exit(1);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = read(fds[0], block.data() + got, size - got);
            if (n <= 0)
                std::exit(1);
            got += static_cast<std::size_t>(n);
        }
    });
    close(fds[0]);
    echo.join();
    close(fds[1]);
    return stats;
}

// vexa-devhost on `root` until destroyed; ready once it printed "ready".
class Host {
public:
    Host(const std::string& program, const fs::path& root) {
        int out[2];
        if (pipe(out) != 0)
            std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string rootArg = root.string();
        std::vector<char*> args = {
            const_cast<char*>(program.c_str()), const_cast<char*>("--root"), rootArg.data(),
            const_cast<char*>("--board"),       const_cast<char*>("sim"),    nullptr};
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
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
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
            std::fprintf(stderr,
                         "usage: library_bench [--iterations N] [--host PATH] [--root DIR]\n");
            return 2;
        }
    }
    char pattern[] = "/tmp/vexa-library-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = fs::path(pattern) / "root";
    fs::copy(sourceRoot, root, fs::copy_options::recursive);
    fs::remove(root / "registry.db");
    setenv("VEXA_ROOT", root.c_str(), 1);

    int rc = 0;
    {
        Host host(hostProgram, root);
        char name[QOR_DEVICE_NAME_SIZE] = {}, model[QOR_DEVICE_NAME_SIZE] = {};
        check("QorQueryDeviceName", QorQueryDeviceName(0, name, model));

        const Stats openClose = measure(iterations, [&] {
            int16_t id = -1;
            check("QorInit", QorInit(name, &id));
            check("QorExit", QorExit(id));
        });
        int16_t held = -1;
        check("QorInit", QorInit(name, &held));
        const Stats request = measure(iterations, [&] {
            char n[QOR_DEVICE_NAME_SIZE], m[QOR_DEVICE_NAME_SIZE];
            check("QorQueryDeviceName", QorQueryDeviceName(0, n, m));
        });
        const Stats heldPair = measure(iterations, [&] {
            int16_t id = -1;
            check("QorInit", QorInit(name, &id));
            check("QorExit", QorExit(id));
        });
        check("QorExit", QorExit(held));
        const Stats floor = socketFloor(iterations, 104);

        std::printf("board %s (%s), %d iterations\n", name, model, iterations);
        std::printf("%-14s p50 %9.1f us  p99 %9.1f us\n", "floor", floor.p50, floor.p99);
        std::printf("%-14s p50 %9.1f us  p99 %9.1f us  ratio %.2f\n", "request", request.p50,
                    request.p99, request.p50 / floor.p50);
        std::printf("%-14s p50 %9.1f us  p99 %9.1f us  ratio %.2f\n", "held pair", heldPair.p50,
                    heldPair.p99, heldPair.p50 / floor.p50);
        std::printf("%-14s p50 %9.1f us  p99 %9.1f us  ratio %.2f\n", "open+close", openClose.p50,
                    openClose.p99, openClose.p50 / floor.p50);
    }
    fs::remove_all(pattern);
    return rc;
}
