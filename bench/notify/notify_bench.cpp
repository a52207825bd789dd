// Input-change notification through the library, the device host, the driver and the
// simulated board, against a bare two-process seqpacket round trip of the same run.
//
//   notify_bench [--iterations N] [--host PATH] [--root DIR]
//
// Copies the system root (default: the build's) to a temporary directory and starts
// vexa-devhost on it with one simulated board at 32 transmission points (the
// shortest bus cycle) whose bus has four 8-point input slaves (0x200, 0x208, 0x210,
// 0x218). This process opens the board with the library, asks for both edges
// (kind 3) of input points and sets an input-change callback, then measures:
//   latency     from the end of the bus cycle that carries an input change (the
//               host's `ctl sim 0 set-input` answers with that time, on the monotonic
//               clock all processes share) to the callback of the edge it makes
//               (point 0 of 0x200, toggled); each change is sent after a random pause
//               of up to one bus cycle, so its phase in the cycle is random; N/4
//               changes, one at a time;
//   edges/s     every point of the four slaves asked for; in steps of 1, 2 and 4
//               changing slaves, one thread per slave toggles all its points
//               (0 <-> 0xFF) with set-input, one after the other, for 2 s; the
//               callbacks are counted against the edges made. The driver keeps up
//               to 100 edges per process between two fetches: edges beyond are lost
//               when the notification thread falls behind;
//   bus cycle   the board's cycle period (from `ctl sim 0 dump`) and the time
//               set-input takes to answer (it answers once a cycle carried the value);
//   floor       round trips over a seqpacket socket pair between this process and an
//               echoing one, with the host's frames of the input-change fetch
//               (request, and the reply carrying one record).
// The host is a separate process; the changer and the callback are in this one, so
// both times come from the same clock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/devhost.h"
#include "bench/support/measure.h"
#include "bench/support/qor_check.h"
#include "driver/vexa_ioctl.h"
#include "platform/ipc/control.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"
#include "vexa.h"

namespace fs = std::filesystem;
using vexa::bench::check;
using vexa::bench::Stats;

namespace {

constexpr int kSlaves = 4;
constexpr int kPointsPerSlave = 8;
constexpr int16_t kSlaveIds[kSlaves] = {0x200, 0x208, 0x210, 0x218};
constexpr double kRateSeconds = 2.0;
constexpr double kQuietSeconds = 0.3;
constexpr double kCallbackTimeoutSeconds = 2.0;

// What the callback (the library's notification thread) and the measuring threads
// share.
struct Received {
    std::mutex lock;  // guards lastAt and count's waiters; a leaf lock
    std::condition_variable changed;
    double lastAt = 0;       // monotonic seconds of the latest callback
    uint64_t count = 0;      // callbacks so far
    uint64_t badParams = 0;  // callbacks of a slave or edge not asked for
};

void QORAPI onInputChange(uint32_t, uintptr_t wParam, intptr_t lParam, void* user) {
    const double at = vexa::bench::now();
    auto* r = static_cast<Received*>(user);
    const int slave = static_cast<int>(wParam >> 16);
    const int edge = static_cast<int>(lParam >> 16);
    {
        std::lock_guard<std::mutex> guard(r->lock);
        r->lastAt = at;
        ++r->count;
        if ((slave & ~0x1F) != 0x200 || (edge != 1 && edge != 2)) {
            ++r->badParams;
        }
    }
    r->changed.notify_all();
}

// Waits until `count` callbacks arrived or none came for the time-out; the count.
uint64_t waitForCount(Received& r, uint64_t count) {
    std::unique_lock<std::mutex> guard(r.lock);
    uint64_t seen = r.count;
    while (r.count < count) {
        if (!r.changed.wait_for(guard, std::chrono::duration<double>(kCallbackTimeoutSeconds),
                                [&] { return r.count >= count || r.count != seen; })) {
            break;
        }
        seen = r.count;
    }
    return r.count;
}

// Waits until no callback came for a while.
void waitQuiet(Received& r) {
    std::unique_lock<std::mutex> guard(r.lock);
    uint64_t seen = ~r.count;
    while (r.count != seen) {
        seen = r.count;
        r.changed.wait_for(guard, std::chrono::duration<double>(kQuietSeconds),
                           [&] { return r.count != seen; });
    }
}

std::string hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

void writeBus(const fs::path& file) {
    std::ofstream out(file);
    out << "{\"settings\": [0, 0, 0, 0, 0], \"slaves\": [";
    for (int k = 0; k < kSlaves; ++k) {
        out << (k == 0 ? "\n" : ",\n") << "  {\"id\": " << kSlaveIds[k]
            << ", \"kind\": \"input\", \"points\": " << kPointsPerSlave << ", \"model\": 2}";
    }
    out << "\n]}\n";
}

// The host's frames of an input-change fetch: the request, and the reply carrying
// one record of one rising point.
std::pair<std::size_t, std::size_t> fetchFrameBytes() {
    auto block = std::make_unique<VEXA_INPUT_CHANGE_BLOCK>();
    block->processId = 1234;
    vexa::ipc::FrameHeader h;
    const std::size_t request = vexa::ipc::OutgoingFrame(h, block.get(), sizeof *block).bytes();
    block->processId = 0;
    block->count = 1;
    block->rising[0][0] = 1;
    const std::size_t reply = vexa::ipc::OutgoingFrame(h, block.get(), sizeof *block).bytes();
    return {request, reply};
}

// The end of the carrying cycle in seconds on the monotonic clock, from set-input's
// answer ("cycle N at T ns").
double carriedAt(const std::string& answer) {
    const std::size_t at = answer.find(" at ");
    if (at == std::string::npos) {
        std::fprintf(stderr, "set-input gave no cycle time: %s\n", answer.c_str());
        std::_Exit(1);
    }
    return std::atof(answer.c_str() + at + 4) / 1e9;
}

}  // namespace

using vexa::bench::ctl;

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const vexa::bench::HostOptions options =
        vexa::bench::parseHostOptions(argc, argv, "notify_bench");
    const vexa::bench::PrivateRoot root(options.sourceRoot, "vexa-notify-bench");
    const fs::path bus = root.dir() / "bus.json";
    writeBus(bus);
    vexa::bench::DevHost host(options.hostProgram, root.root(), "sim:" + bus.string());

    const std::string control = vexa::bench::controlSocketOf(root.root());
    const double periodUs = vexa::bench::cyclePeriodUs(control);

    char name[QOR_DEVICE_NAME_SIZE] = {}, model[QOR_DEVICE_NAME_SIZE] = {};
    check("QorQueryDeviceName", QorQueryDeviceName(0, name, model));
    int16_t id = -1;
    check("QorInit", QorInit(name, &id));
    Received received;
    check("QorSetInputChangeCallBackProc",
          QorSetInputChangeCallBackProc(id, onInputChange, &received));
    check("QorNotifyInputChange", QorNotifyInputChange(id, kSlaveIds[0], 0, 3, nullptr));
    for (int k = 0; k < kSlaves; ++k) {
        ctl(control, {"sim", "0", "set-input", hex(kSlaveIds[k]), "0"});
    }

    const auto [requestBytes, replyBytes] = fetchFrameBytes();
    const int latencyIterations = std::max(20, options.iterations / 4);
    std::printf("board %s (%s), bus cycle %.1f us (32 transmission points)\n", name, model,
                periodUs);
    std::printf("floor: seqpacket %zu / %zu bytes (the host's frames of an input-change fetch)\n",
                requestBytes, replyBytes);

    // Latency: one change at a time, each after a random pause of up to one cycle, the
    // floor's rounds interleaved with it.
    constexpr int kRounds = 5;
    const int perRound = std::max(10, latencyIterations / kRounds);
    std::vector<Stats> floorRuns, latencyRuns, answerRuns;
    std::vector<double> allLatency;  // every change of every round, for the p99
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> phase(0.0, periodUs);
    uint64_t value = 0;
    uint64_t timeouts = 0;
    for (int round = 0; round < kRounds; ++round) {
        floorRuns.push_back(vexa::bench::processFloor(perRound * 4, requestBytes, replyBytes,
                                                      vexa::bench::SocketKind::SeqPacket));
        std::vector<double> latency, answer;
        const double begin = vexa::bench::now();
        for (int i = 0; i < perRound; ++i) {
            uint64_t before;
            {
                std::lock_guard<std::mutex> guard(received.lock);
                before = received.count;
            }
            value ^= 1;
            std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(phase(random)));
            const double start = vexa::bench::now();
            const double cycleEnd = carriedAt(
                ctl(control, {"sim", "0", "set-input", hex(kSlaveIds[0]), std::to_string(value)}));
            answer.push_back((vexa::bench::now() - start) * 1e6);
            if (waitForCount(received, before + 1) < before + 1) {
                ++timeouts;
                continue;
            }
            std::lock_guard<std::mutex> guard(received.lock);
            latency.push_back((received.lastAt - cycleEnd) * 1e6);
            allLatency.push_back(latency.back());
        }
        const double end = vexa::bench::now();
        if (latency.empty()) {
            std::fprintf(stderr, "no callback came for any input change\n");
            return 1;
        }
        for (auto* v : {&latency, &answer}) {
            Stats s = vexa::bench::summarize(*v);
            s.calls = static_cast<double>(perRound);
            s.begin = begin;
            s.end = end;
            (v == &latency ? latencyRuns : answerRuns).push_back(s);
        }
    }
    const Stats floor = vexa::bench::rounds(floorRuns);
    // p50: the median of the rounds' p50s, as the floor's (each round shares the
    // floor's load); p99: of all changes, not the worst round's (a round of 100
    // changes has no p99 of its own).
    Stats latency = vexa::bench::rounds(latencyRuns);
    latency.p99 = vexa::bench::summarize(allLatency).p99;
    const Stats answer = vexa::bench::rounds(answerRuns);
    std::printf("  %-22s p50 %9.1f us  p99 %9.1f us\n", "floor seqpacket", floor.p50, floor.p99);
    std::printf("  %-22s p50 %9.1f us  p99 %9.1f us  (%llu changes without a callback)\n",
                "cycle end -> callback", latency.p50, latency.p99,
                static_cast<unsigned long long>(timeouts));
    std::printf("  %-22s p50 %9.1f us  p99 %9.1f us\n", "set-input answered", answer.p50,
                answer.p99);
    std::printf("  latency p50 = %.2f floors, p99 = %.2f floors\n", latency.p50 / floor.p50,
                latency.p99 / floor.p50);

    // Edges per second: every point of every slave, one changer thread per slave.
    for (int k = 0; k < kSlaves; ++k) {
        for (int p = 0; p < kPointsPerSlave; ++p) {
            if (k != 0 || p != 0) {
                check("QorNotifyInputChange",
                      QorNotifyInputChange(id, kSlaveIds[k], p, 3, nullptr));
            }
        }
    }
    if (value != 0) {
        uint64_t before;
        {
            std::lock_guard<std::mutex> guard(received.lock);
            before = received.count;
        }
        ctl(control, {"sim", "0", "set-input", hex(kSlaveIds[0]), "0"});
        waitForCount(received, before + 1);
    }
    // Drive steps: 1, 2 and 4 changer threads, one slave each.
    struct Step {
        int slaves = 0;
        uint64_t made = 0;
        uint64_t got = 0;
        uint64_t unexpected = 0;
        double edgesPerSecond = 0;
        uint64_t lost() const { return made > got ? made - got : 0; }
    };
    std::vector<Step> steps;
    for (int slaves : {1, 2, kSlaves}) {
        Step step;
        step.slaves = slaves;
        uint64_t base;
        {
            std::lock_guard<std::mutex> guard(received.lock);
            base = received.count;
            received.badParams = 0;
        }
        std::atomic<uint64_t> changes{0};
        const double begin = vexa::bench::now();
        const double stop = begin + kRateSeconds;
        std::vector<std::thread> changers;
        for (int k = 0; k < slaves; ++k) {
            changers.emplace_back([&, k] {
                // Ends with the slave's points at 0, where the next step starts.
                uint64_t v = 0;
                do {
                    v ^= 0xFF;
                    ctl(control, {"sim", "0", "set-input", hex(kSlaveIds[k]), std::to_string(v)});
                    changes.fetch_add(1);
                } while (v != 0 || vexa::bench::now() < stop);
            });
        }
        for (std::thread& t : changers) {
            t.join();
        }
        step.made = changes.load() * kPointsPerSlave;
        step.got = waitForCount(received, base + step.made) - base;
        double lastAt;
        {
            std::lock_guard<std::mutex> guard(received.lock);
            lastAt = received.lastAt;
            step.unexpected = received.badParams;
        }
        step.edgesPerSecond = static_cast<double>(step.got) / (lastAt - begin);
        std::printf(
            "  edges, %d changing slave%s: %9.0f/s received; %llu made, %llu lost, %llu "
            "extra, %llu unexpected\n",
            slaves, slaves == 1 ? " " : "s", step.edgesPerSecond,
            static_cast<unsigned long long>(step.made),
            static_cast<unsigned long long>(step.lost()),
            static_cast<unsigned long long>(step.got > step.made ? step.got - step.made : 0),
            static_cast<unsigned long long>(step.unexpected));
        steps.push_back(step);
        // What is still on its way would count in the next step.
        waitQuiet(received);
    }
    std::printf("  (a bus cycle carrying every point of all %d slaves each cycle: %.0f edges/s)\n",
                kSlaves, kSlaves * kPointsPerSlave * 1e6 / periodUs);
    check("QorExit", QorExit(id));

    vexa::bench::printResult("carrying bus cycle -> callback p50 / seqpacket floor", "<= 5x",
                             "%.1fx (%.1f / %.1f us; cycle %.0f us, random phase)",
                             latency.p50 / floor.p50, latency.p50, floor.p50, periodUs);
    vexa::bench::printResult("carrying bus cycle -> callback p99 / seqpacket floor", "<= 15x",
                             "%.1fx (%.1f us)", latency.p99 / floor.p50, latency.p99);
    const Step* best = nullptr;
    for (const Step& step : steps) {
        if (step.lost() == 0 && (best == nullptr || step.edgesPerSecond > best->edgesPerSecond)) {
            best = &step;
        }
    }
    if (best != nullptr) {
        vexa::bench::printResult("input edges/s one process receives without loss", "-",
                                 "%.0f/s (%d changing slave%s)", best->edgesPerSecond, best->slaves,
                                 best->slaves == 1 ? "" : "s");
    } else {
        vexa::bench::printResult("input edges/s one process receives without loss", "-",
                                 "none (every step lost edges)");
    }
    const Step& full = steps.back();
    vexa::bench::printResult("input edges lost at full drive", "0",
                             "%llu of %llu (%.0f/s received)",
                             static_cast<unsigned long long>(full.lost()),
                             static_cast<unsigned long long>(full.made), full.edgesPerSecond);
    return 0;
}
