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
//   floors       two-process round trips (one echoing process per measuring
//                thread) of the same concurrency: over stream sockets with 1328-byte
//                frames each way (a data block's frame before blocks were encoded),
//                and over seqpacket sockets with the host's own frames of a read.
// Prints the median over processes of each p50 and the worst p99, in microseconds,
// the calls per second of all processes together, each p50 as a ratio to both
// floors, and the result rows bench/run collects.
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
// A data block's frame as it went over stream sockets before blocks were encoded:
// a 40-byte header and the 1288-byte block.
constexpr std::size_t kOldFrameBytes = 1328;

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
            const Stats s = vexa::bench::measure(iterations, [&] { op.run(id); });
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
    if (argc == 5 && std::string(argv[1]) == "--child") {
        return childMain(argv[2], std::atoi(argv[3]), argv[4]);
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

    std::printf("board %s (%s), %d iterations per process\n", name, model, iterations);
    std::printf(
        "floors: stream %zu bytes each way (the frame of a data block before blocks "
        "were encoded); seqpacket %zu / %zu bytes (the host's frames of a read)\n",
        kOldFrameBytes, requestBytes, replyBytes);
    std::map<std::string, Stats> one, many;
    Stats streamFloor1, packetFloor1, streamFloor16, packetFloor16;
    // Each figure is taken in rounds, the floors' and the operations' rounds
    // interleaved, so that a change of the machine's load meets them all alike.
    constexpr int kRounds = 5;
    for (int processes : {1, 16}) {
        const int perRound = std::max(10, (processes == 1 ? iterations : iterations / 4) / kRounds);
        std::vector<Stats> streamRuns, packetRuns;
        std::map<std::string, std::vector<Stats>> opRuns;
        for (int round = 0; round < kRounds; ++round) {
            streamRuns.push_back(vexa::bench::processFloor(perRound, kOldFrameBytes, kOldFrameBytes,
                                                           vexa::bench::SocketKind::Stream,
                                                           processes));
            packetRuns.push_back(vexa::bench::processFloor(
                perRound, requestBytes, replyBytes, vexa::bench::SocketKind::SeqPacket, processes));
            for (const Op& op : kOps) {
                opRuns[op.name].push_back(inProcesses(processes, perRound, name, op));
            }
        }
        const Stats stream = vexa::bench::rounds(streamRuns);
        const Stats packet = vexa::bench::rounds(packetRuns);
        std::printf("%2d process%s\n", processes, processes == 1 ? "" : "es");
        std::printf("  %-16s p50 %9.1f us  p99 %9.1f us  %9.0f calls/s\n", "floor stream",
                    stream.p50, stream.p99, stream.callsPerSecond());
        std::printf("  %-16s p50 %9.1f us  p99 %9.1f us  %9.0f calls/s\n", "floor seqpacket",
                    packet.p50, packet.p99, packet.callsPerSecond());
        for (const Op& op : kOps) {
            const Stats s = vexa::bench::rounds(opRuns[op.name]);
            std::printf(
                "  %-16s p50 %9.1f us  p99 %9.1f us  %9.0f calls/s  ratio %.2f (stream) "
                "%.2f (seqpacket)\n",
                op.name, s.p50, s.p99, s.callsPerSecond(), s.p50 / stream.p50, s.p50 / packet.p50);
            (processes == 1 ? one : many)[op.name] = s;
        }
        (processes == 1 ? streamFloor1 : streamFloor16) = stream;
        (processes == 1 ? packetFloor1 : packetFloor16) = packet;
    }
    vexa::bench::printResult("QorReadData p50 / stream floor (1328-byte frames)", "<= 1.0x",
                             "%.2fx (%.1f / %.1f us)", one["read"].p50 / streamFloor1.p50,
                             one["read"].p50, streamFloor1.p50);
    vexa::bench::printResult("QorReadData p50 / seqpacket floor (host's frames)", "<= 1.2x",
                             "%.2fx (%.1f / %.1f us)", one["read"].p50 / packetFloor1.p50,
                             one["read"].p50, packetFloor1.p50);
    vexa::bench::printResult("QorReadData calls/s, 16 processes / 1", ">= 6x", "%.1fx",
                             many["read"].callsPerSecond() / one["read"].callsPerSecond());
    vexa::bench::printResult(
        "QorReadMultiData x127 calls/s, 16 processes / 1", ">= 4x", "%.1fx",
        many["read_x127"].callsPerSecond() / one["read_x127"].callsPerSecond());
    return 0;
}
