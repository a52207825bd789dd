// What many boards cost the device host: start time, memory, threads and CPU
// while idle, and how long `qor devices` takes to enumerate them.
//
//   boards_bench [--iterations N] [--host PATH] [--root DIR] [--boards N]
//
// Copies the system root (default: the build's) to a temporary directory, starts
// vexa-devhost on it with N (default 256) simulated boards and measures:
//   start        from starting the host to its `ready` line;
//   rss          resident memory of the idle host (after a second of settling);
//   threads      threads of the idle host;
//   idle cpu     CPU time the idle host uses over three seconds, in % of one CPU;
//   enumerate    p50 of running `qor devices` to its end (every board listed);
//   floor        a process started and waited for (the part of `enumerate` that is
//                no enumeration), and a two-process round trip of a 1328-byte frame
//                over a stream socket pair.
// Prints one line per figure.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/devhost.h"
#include "bench/support/measure.h"

extern char** environ;

namespace {

// One field of /proc/PID/status ("VmRSS", "Threads"), as a number.
long statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

// User + system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stoull(f);
        } else if (i == 15) {
            stime = std::stoull(f);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs a program to its end with stdout discarded (or kept in `out`); adds the CPU
// time it used to `*cpu` when given; exits on failure.
void runQuietly(const std::string& program, std::vector<std::string> args, std::string* out,
                double* cpu = nullptr) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) {
        if (out != nullptr) {
            out->append(buf, static_cast<size_t>(n));
        }
    }
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (cpu != nullptr) {
        *cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", program.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int boards = 256;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--boards") == 0 && i + 1 < argc) {
            boards = std::max(1, std::atoi(argv[++i]));
        } else {
            rest.push_back(argv[i]);
        }
    }
    const vexa::bench::HostOptions options = vexa::bench::parseHostOptions(
        static_cast<int>(rest.size()), rest.data(), "boards_bench [--boards N]");
    const int runs = std::max(3, std::min(options.iterations, 20));
    const vexa::bench::PrivateRoot root(options.sourceRoot, "vexa-boards-bench");
    const std::string qor = std::string(VEXA_BENCH_BIN_DIR) + "/qor";

    const double started = vexa::bench::now();
    vexa::bench::DevHost host(options.hostProgram, root.root(),
                              std::vector<std::string>(static_cast<size_t>(boards), "sim"));
    const double startSeconds = vexa::bench::now() - started;
    // CPU time the host spent to get there: less at the mercy of the machine's load.
    const double startCpu = cpuSeconds(host.pid());

    sleep(1);
    const long rssKb = statusField(host.pid(), "VmRSS");
    const long threads = statusField(host.pid(), "Threads");
    const double cpu0 = cpuSeconds(host.pid());
    const double t0 = vexa::bench::now();
    sleep(3);
    const double idleCpu = (cpuSeconds(host.pid()) - cpu0) / (vexa::bench::now() - t0) * 100.0;

    std::string listing;
    runQuietly(qor, {"devices"}, &listing);
    int listed = 0;
    for (char c : listing) {
        listed += c == '\n' ? 1 : 0;
    }
    double enumerateCpu = 0;
    const vexa::bench::Stats enumerate =
        vexa::bench::measure(runs, [&] { runQuietly(qor, {"devices"}, nullptr, &enumerateCpu); });
    enumerateCpu /= runs + runs / 10;  // the warm-up runs count too
    const vexa::bench::Stats spawnFloor =
        vexa::bench::measure(runs, [&] { runQuietly("/bin/true", {}, nullptr); });
    const vexa::bench::Stats floor =
        vexa::bench::processFloor(2000, 1328, 1328, vexa::bench::SocketKind::Stream);

    std::printf("%d simulated boards (%d listed by qor devices)\n", boards, listed);
    std::printf("  %-12s %9.2f s (host CPU time %.2f s)\n", "start", startSeconds, startCpu);
    std::printf("  %-12s %9.1f MB\n", "rss", static_cast<double>(rssKb) / 1024.0);
    std::printf("  %-12s %9ld\n", "threads", threads);
    std::printf("  %-12s %9.2f %% of one CPU\n", "idle cpu", idleCpu);
    std::printf("  %-12s p50 %9.1f ms  (%.1f ms over starting a program)\n", "enumerate",
                enumerate.p50 / 1000.0, (enumerate.p50 - spawnFloor.p50) / 1000.0);
    std::printf("  %-12s p50 %9.1f ms  start of a program\n", "floor", spawnFloor.p50 / 1000.0);
    std::printf("  %-12s p50 %9.1f us  round trip of a 1328-byte frame\n", "floor", floor.p50);
    const std::string n = std::to_string(boards) + " boards: ";
    vexa::bench::printResult(n + "start to ready", "<= 1.5 s", "%.2f s (host CPU %.2f s)",
                             startSeconds, startCpu);
    vexa::bench::printResult("qor devices with " + std::to_string(boards) + " boards (p50)",
                             "<= 50 ms", "%.1f ms (%.1f ms over starting a program; CPU %.1f ms)",
                             enumerate.p50 / 1000.0, (enumerate.p50 - spawnFloor.p50) / 1000.0,
                             enumerateCpu * 1000.0);
    // Kept as they were: 43.7 MB, 8 threads, 0 % before.
    vexa::bench::printResult(n + "RSS, threads, idle CPU", "keep (43.7 MB, 8, 0 %)",
                             "%.1f MB, %ld, %.2f %%", static_cast<double>(rssKb) / 1024.0, threads,
                             idleCpu);
    return 0;
}
