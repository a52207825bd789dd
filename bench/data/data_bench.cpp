// Cost of the data exports through the library, the device host, the driver and the
// simulated board, against bare Unix-socket round trips of the same run.
//
//   data_bench [--iterations N] [--host PATH] [--root DIR]
//
// Copies the system root (default: the build's) to a temporary directory, starts
// vexa-devhost on it with one simulated board whose bus has 127 two-point input
// slaves (0x200, 0x202, ... 0x2FC) and one 16-point output slave (0x000), and
// measures:
//   placement   QorReadData of one input slave in one process against the floor,
//               a two-process round trip over a seqpacket socket pair with the
//               host's own frames of a read, both placed alike: every thread of the
//               host and the client (the floor's echo and its caller) on one CPU,
//               then on two different CPUs. N calls each, in rounds interleaved
//               with the floor's;
//   windows     calls per second in windows of 2 s, in 1 and in 16 processes at once:
//               read (QorReadData of one input slave), write (QorWriteData of the
//               output slave), read_x127 (QorReadMultiData of all 127 input slaves),
//               and the floor with 16 pairs at once; three rounds interleaved.
// Prints p50, p99 and calls per second of each, the ratios, and the result rows
// bench/run collects.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/devhost.h"
#include "bench/support/measure.h"
#include "bench/support/qor_check.h"
#include "driver/vexa_ioctl.h"
#include "platform/ipc/frame.h"
#include "vexa.h"

namespace fs = std::filesystem;
using vexa::bench::check;
using vexa::bench::Stats;

extern char** environ;

namespace {

constexpr int kInputSlaves = 127;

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

// A measuring process: binds itself to `cpu` (-1: anywhere), opens the board, writes
// one byte to descriptor 3 (ready), waits until its standard input ends (all
// processes start together), measures `count` calls (a negative count: for -count
// milliseconds), and writes its Stats to standard output.
int childMain(const std::string& opName, int count, const std::string& name, int cpu) {
    for (const Op& op : kOps) {
        if (opName == op.name) {
            vexa::bench::pinThread(cpu);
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
            const Stats s = count > 0
                                ? vexa::bench::measure(count, [&] { op.run(id); })
                                : vexa::bench::measureFor(-count / 1000.0, [&] { op.run(id); });
            check("QorExit", QorExit(id));
            return write(1, &s, sizeof s) == sizeof s ? 0 : 1;
        }
    }
    return 2;
}

// Runs `op` in each of `processes` processes of this program, all started together,
// each with the board open and bound to `cpu` (-1: anywhere): `count` calls each, or
// for -count milliseconds. Returns the combined figures.
Stats inProcesses(int processes, int count, const std::string& name, const Op& op, int cpu = -1) {
    int start[2], results[2], ready[2];
    if (pipe(start) != 0 || pipe(results) != 0 || pipe(ready) != 0) {
        std::exit(1);
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string countArg = std::to_string(count);
    std::string nameArg = name;
    std::string opArg = op.name;
    std::string cpuArg = std::to_string(cpu);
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
                                   countArg.data(),
                                   nameArg.data(),
                                   cpuArg.data(),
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
    return vexa::bench::combine(runs);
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

// The host's frames of a one-slave read: request and reply, header and encoded block.
std::pair<std::size_t, std::size_t> readFrameBytes() {
    VEXA_DATA_BLOCK block{};
    block.operation = VEXA_DATA_READ;
    block.count = 1;
    block.slaveId[0] = 0x200;
    vexa::ipc::FrameHeader h;
    const std::size_t request = vexa::ipc::OutgoingFrame(h, &block, sizeof block).bytes();
    block.value[0] = 0x3;
    const std::size_t reply = vexa::ipc::OutgoingFrame(h, &block, sizeof block).bytes();
    return {request, reply};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--child") {
        return childMain(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const vexa::bench::HostOptions options =
        vexa::bench::parseHostOptions(argc, argv, "data_bench");
    const int iterations = options.iterations;
    const vexa::bench::PrivateRoot root(options.sourceRoot, "vexa-data-bench");
    const fs::path bus = root.dir() / "bus.json";
    writeBus(bus);

    vexa::bench::DevHost host(options.hostProgram, root.root(), "sim:" + bus.string());
    char name[QOR_DEVICE_NAME_SIZE] = {}, model[QOR_DEVICE_NAME_SIZE] = {};
    check("QorQueryDeviceName", QorQueryDeviceName(0, name, model));
    const auto [requestBytes, replyBytes] = readFrameBytes();
    const Op& read = kOps[0];

    std::printf("board %s (%s); floor: seqpacket %zu / %zu bytes (the host's frames of a read)\n",
                name, model, requestBytes, replyBytes);

    // QorReadData against the floor, host and client placed alike.
    constexpr int kRounds = 5;
    const int perRound = std::max(10, iterations / kRounds);
    struct Placed {
        vexa::bench::Placement placement;
        Stats floor, read;
    };
    std::vector<Placed> placed;
    for (auto placement : {vexa::bench::Placement::SameCpu, vexa::bench::Placement::OtherCpus}) {
        const std::pair<int, int> cpus = vexa::bench::placementCpus(placement);
        const int clientCpu = cpus.first;
        const int serverCpu = cpus.second;
        vexa::bench::pinProcess(host.pid(), serverCpu);
        std::vector<Stats> floorRuns, readRuns;
        for (int round = 0; round < kRounds; ++round) {
            floorRuns.push_back(vexa::bench::processFloor(perRound, requestBytes, replyBytes,
                                                          vexa::bench::SocketKind::SeqPacket, 1, 0,
                                                          placement));
            readRuns.push_back(inProcesses(1, perRound, name, read, clientCpu));
        }
        placed.push_back(
            {placement, vexa::bench::rounds(floorRuns), vexa::bench::rounds(readRuns)});
        const Placed& p = placed.back();
        std::printf(
            "%-15s (CPUs %d, %d): floor p50 %7.1f us p99 %7.1f us; read p50 %7.1f us "
            "p99 %7.1f us; ratio %.2f\n",
            vexa::bench::placementName(placement), clientCpu, serverCpu, p.floor.p50, p.floor.p99,
            p.read.p50, p.read.p99, p.read.p50 / p.floor.p50);
    }
    vexa::bench::pinProcess(host.pid(), -1);

    // Throughput in windows of 2 s, the floor's and the operations' rounds interleaved
    // so that a change of the machine's load meets them all alike.
    constexpr int kWindowRounds = 3;
    constexpr double kWindowSeconds = 2.0;
    constexpr int kWindowMs = static_cast<int>(kWindowSeconds * 1000);
    std::vector<Stats> floorRuns;
    std::map<std::string, std::vector<Stats>> oneRuns, manyRuns;
    for (int round = 0; round < kWindowRounds; ++round) {
        floorRuns.push_back(vexa::bench::processFloor(
            0, requestBytes, replyBytes, vexa::bench::SocketKind::SeqPacket, 16, kWindowSeconds));
        for (const Op& op : kOps) {
            oneRuns[op.name].push_back(inProcesses(1, -kWindowMs, name, op));
            manyRuns[op.name].push_back(inProcesses(16, -kWindowMs, name, op));
        }
    }
    const Stats floor16 = vexa::bench::rounds(floorRuns);
    std::printf("windows of %.0f s:\n", kWindowSeconds);
    std::printf("  %-22s p50 %9.1f us  p99 %9.1f us  %9.0f calls/s\n", "floor, 16 pairs",
                floor16.p50, floor16.p99, floor16.callsPerSecond());
    std::map<std::string, Stats> one, many;
    for (const Op& op : kOps) {
        one[op.name] = vexa::bench::rounds(oneRuns[op.name]);
        many[op.name] = vexa::bench::rounds(manyRuns[op.name]);
        for (const auto& [count, s] : {std::pair{1, one[op.name]}, std::pair{16, many[op.name]}}) {
            std::printf("  %-12s %2d proc.  p50 %9.1f us  p99 %9.1f us  %9.0f calls/s\n", op.name,
                        count, s.p50, s.p99, s.callsPerSecond());
        }
    }

    for (const Placed& p : placed) {
        vexa::bench::printResult(std::string("QorReadData p50 / seqpacket floor, ") +
                                     vexa::bench::placementName(p.placement),
                                 "<= 1.1x", "%.2fx (%.1f / %.1f us; own cost %.1f us)",
                                 p.read.p50 / p.floor.p50, p.read.p50, p.floor.p50,
                                 p.read.p50 - p.floor.p50);
    }
    vexa::bench::printResult("QorReadData calls/s, 16 processes / 16 seqpacket pairs (2 s)",
                             ">= 80 %", "%.0f %% (%.0f / %.0f calls/s)",
                             100.0 * many["read"].callsPerSecond() / floor16.callsPerSecond(),
                             many["read"].callsPerSecond(), floor16.callsPerSecond());
    vexa::bench::printResult("QorReadData calls/s, 16 processes / 1 (2 s)", ">= 6x", "%.1fx",
                             many["read"].callsPerSecond() / one["read"].callsPerSecond());
    vexa::bench::printResult(
        "QorReadMultiData x127 calls/s, 16 processes / 1 (2 s)", ">= 4x", "%.1fx",
        many["read_x127"].callsPerSecond() / one["read_x127"].callsPerSecond());
    return 0;
}
