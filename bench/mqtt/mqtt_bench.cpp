// vexa-mqtt: a simulated input change to the MQTT message at a subscriber, against the
// broker's own publish-to-subscriber trip of the same run, and sustained changes per
// second with none lost.
//
//   mqtt_bench [--iterations N] [--host PATH] [--root DIR]
//
// Starts, as separate processes, vexa-devhost on a private copy of the system root with
// one simulated board at 32 transmission points (the shortest bus cycle) whose bus has
// four 8-point input slaves (0x200, 0x208, 0x210, 0x218), mosquitto on a free loopback
// port, and vexa-mqtt between the two. This process changes inputs on the host's
// control socket and subscribes with libmosquitto; every time is on its monotonic clock.
//   latency   from just before `ctl sim 0 set-input` is sent to the message with the
//             new value at the subscriber; one change (point 0 of 0x200) at a time;
//   floor     a second client of this process publishes (QoS 1) to a topic the
//             subscriber takes: publish call to message, interleaved with the latency
//             rounds;
//   rate      one changer thread per slave, each paced to a quarter of the target, for
//             2 s; every value set must arrive, in order, on the slave's topic. The
//             values follow a Gray code: each change is one edge of one point, which the
//             library reports as one notice and the bridge publishes as one message.
// Targets: latency p50 within one bus cycle + 2 floors; no loss at 1,000 changes/s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/devhost.h"
#include "bench/support/measure.h"
#include "platform/ipc/control.h"
#include "platform/ipc/paths.h"
#include "vexa.h"

extern char** environ;
namespace fs = std::filesystem;
using vexa::bench::Stats;

namespace {

constexpr int kSlaves = 4;
constexpr int kSlaveIds[kSlaves] = {0x200, 0x208, 0x210, 0x218};
constexpr double kRateSeconds = 2.0;
constexpr auto kMessageTimeout = std::chrono::seconds(5);
const char* const kTopicHead = "vexa/bench/QOR000/in/0x";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "mqtt_bench: %s\n", what.c_str());
    std::_Exit(1);
}

// A child process, killed and reaped with the object.
class Child {
public:
    Child(const std::vector<std::string>& args, int errFd) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (errFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, errFd, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            fail("cannot start " + args[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = -1;
};

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fail("no free port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

// mosquitto on 127.0.0.1:port; constructed once it says it runs.
class Mosquitto {
public:
    Mosquitto(const fs::path& dir, int port) {
        const fs::path config = dir / "mosquitto.conf";
        std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                              << "persistence false\nlog_dest stderr\nlog_type information\n"
                              << "max_queued_messages 100000\n";
        int err[2];
        if (pipe(err) != 0) {
            fail("pipe");
        }
        child_ =
            std::make_unique<Child>(std::vector<std::string>{"mosquitto", "-c", config}, err[1]);
        close(err[1]);
        std::string seen;
        char c;
        while (seen.find(" running") == std::string::npos && read(err[0], &c, 1) == 1) {
            seen.push_back(c);
        }
        if (seen.find(" running") == std::string::npos) {
            fail("mosquitto did not start: " + seen);
        }
        // Its further log is drained so that it never blocks on a full pipe.
        drain_ = std::thread([fd = err[0]] {
            char buffer[4096];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
            close(fd);
        });
    }
    ~Mosquitto() {
        child_.reset();
        drain_.join();
    }

private:
    std::unique_ptr<Child> child_;
    std::thread drain_;
};

// What the subscriber saw: per slave the values with their arrival, and the floor's
// messages.
struct Seen {
    std::mutex lock;  // guards everything here; a leaf lock
    std::condition_variable arrived;
    std::map<int, std::vector<std::pair<std::uint64_t, double>>> values;
    std::vector<std::pair<long, double>> floor;
    std::vector<double> callbacks;  // this process's own callbacks of point 0 of 0x200
};

// This process's own input-change callback (the library's notification thread): the
// part of the latency that is the library's.
void QORAPI onCallback(uint32_t, uintptr_t, intptr_t, void* user) {
    const double at = vexa::bench::now();
    auto* seen = static_cast<Seen*>(user);
    {
        std::lock_guard<std::mutex> guard(seen->lock);
        seen->callbacks.push_back(at);
    }
    seen->arrived.notify_all();
}

void onMessage(mosquitto*, void* user, const mosquitto_message* m) {
    const double at = vexa::bench::now();
    auto* seen = static_cast<Seen*>(user);
    const std::string topic = m->topic;
    const std::string payload(static_cast<const char*>(m->payload),
                              static_cast<std::size_t>(m->payloadlen));
    std::lock_guard<std::mutex> guard(seen->lock);
    if (topic.rfind(kTopicHead, 0) == 0) {
        const int slave =
            static_cast<int>(std::strtol(topic.c_str() + std::strlen(kTopicHead) - 2, nullptr, 16));
        const auto at2 = payload.find("\"value\":");
        if (at2 != std::string::npos) {
            seen->values[slave].push_back(
                {std::strtoull(payload.c_str() + at2 + 8, nullptr, 10), at});
        }
    } else if (topic == "bench/floor") {
        seen->floor.push_back({std::strtol(payload.c_str(), nullptr, 10), at});
    }
    seen->arrived.notify_all();
}

mosquitto* client(const char* id, int port, Seen* seen) {
    mosquitto* c = mosquitto_new(id, true, seen);
    if (c == nullptr || mosquitto_connect(c, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        fail(std::string("cannot connect ") + id);
    }
    mosquitto_message_callback_set(c, onMessage);
    mosquitto_loop_start(c);
    return c;
}

// The 8-bit Gray code: gray(n) and gray(n + 1) differ in one bit, 255 and 0 included.
std::uint64_t gray(std::uint64_t n) {
    n &= 0xFF;
    return n ^ (n >> 1);
}

// The n with gray(n) == value (value below 256).
std::uint64_t grayIndex(std::uint64_t value) {
    std::uint64_t n = value & 0xFF;
    for (std::uint64_t shift = value >> 1; shift != 0; shift >>= 1) {
        n ^= shift;
    }
    return n & 0xFF;
}

std::string hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// Waits until `slave` has `count` values (or the time-out); the count then.
std::size_t waitValues(Seen& seen, int slave, std::size_t count) {
    std::unique_lock<std::mutex> guard(seen.lock);
    seen.arrived.wait_for(guard, kMessageTimeout,
                          [&] { return seen.values[slave].size() >= count; });
    return seen.values[slave].size();
}

}  // namespace

using vexa::bench::ctl;

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const vexa::bench::HostOptions options =
        vexa::bench::parseHostOptions(argc, argv, "mqtt_bench");
    const vexa::bench::PrivateRoot root(options.sourceRoot, "vexa-mqtt-bench");
    const fs::path bus = root.dir() / "bus.json";
    {
        std::ofstream out(bus);
        out << "{\"settings\": [0, 0, 0, 0, 0], \"slaves\": [";
        for (int k = 0; k < kSlaves; ++k) {
            out << (k == 0 ? "\n" : ",\n") << "  {\"id\": " << kSlaveIds[k]
                << ", \"kind\": \"input\", \"points\": 8, \"model\": 2}";
        }
        out << "\n]}\n";
    }
    vexa::bench::DevHost host(options.hostProgram, root.root(), "sim:" + bus.string());
    const std::string control = vexa::bench::controlSocketOf(root.root());
    const double periodUs = vexa::bench::cyclePeriodUs(control);

    const int port = freePort();
    Mosquitto broker(root.dir(), port);
    const fs::path bridgeProgram = fs::path(options.hostProgram).parent_path() / "vexa-mqtt";
    const int bridgeLog = open((root.dir() / "vexa-mqtt.log").c_str(), O_WRONLY | O_CREAT, 0600);
    Child bridge({bridgeProgram.string(), "--broker", "127.0.0.1:" + std::to_string(port),
                  "--host-name", "bench"},
                 bridgeLog);

    mosquitto_lib_init();
    Seen seen;
    mosquitto* sub = client("bench-sub", port, &seen);
    mosquitto* pub = client("bench-pub", port, nullptr);
    mosquitto_subscribe(sub, nullptr, "vexa/bench/QOR000/in/#", 1);
    mosquitto_subscribe(sub, nullptr, "bench/floor", 1);
    for (int k = 0; k < kSlaves; ++k) {
        if (waitValues(seen, kSlaveIds[k], 1) < 1) {
            fail("no retained value of slave " + hex(kSlaveIds[k]) + " (see " +
                 (root.dir() / "vexa-mqtt.log").string() + ")");
        }
    }
    std::printf("bus cycle %.1f us (32 transmission points); broker mosquitto on 127.0.0.1:%d\n",
                periodUs, port);
    // The library's own part: a callback in this process for point 0 of the first slave.
    std::int16_t device = -1;
    if (QorInit("QOR000", &device) != QOR_OK ||
        QorSetInputChangeCallBackProc(device, onCallback, &seen) != QOR_OK ||
        QorNotifyInputChange(device, kSlaveIds[0], 0, 3, nullptr) != QOR_OK) {
        fail("cannot register this process's own callback");
    }

    // Latency, with rounds of the floor interleaved.
    constexpr int kRounds = 5;
    const int perRound = std::max(20, options.iterations / 10 / kRounds);
    std::vector<Stats> latencyRuns, floorRuns, callbackRuns;
    std::uint64_t value = 0;
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        value = seen.values[kSlaveIds[0]].back().first;
    }
    long floorSeq = 0;
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> latency, floor, callback;
        for (int i = 0; i < perRound; ++i) {
            const long n = ++floorSeq;
            std::size_t before;
            {
                std::lock_guard<std::mutex> guard(seen.lock);
                before = seen.floor.size();
            }
            const std::string text = std::to_string(n);
            const double start = vexa::bench::now();
            mosquitto_publish(pub, nullptr, "bench/floor", static_cast<int>(text.size()),
                              text.data(), 1, false);
            std::unique_lock<std::mutex> guard(seen.lock);
            if (seen.arrived.wait_for(guard, kMessageTimeout,
                                      [&] { return seen.floor.size() > before; })) {
                floor.push_back((seen.floor.back().second - start) * 1e6);
            }
        }
        for (int i = 0; i < perRound; ++i) {
            const std::size_t before = waitValues(seen, kSlaveIds[0], 0);
            std::size_t callbacksBefore;
            {
                std::lock_guard<std::mutex> guard(seen.lock);
                callbacksBefore = seen.callbacks.size();
            }
            value ^= 1;  // point 0, and only it, changes every time
            const double start = vexa::bench::now();
            ctl(control, {"sim", "0", "set-input", hex(kSlaveIds[0]), std::to_string(value)});
            if (waitValues(seen, kSlaveIds[0], before + 1) < before + 1) {
                ++lost;
                continue;
            }
            std::lock_guard<std::mutex> guard(seen.lock);
            latency.push_back((seen.values[kSlaveIds[0]][before].second - start) * 1e6);
            if (seen.callbacks.size() > callbacksBefore) {
                callback.push_back((seen.callbacks[callbacksBefore] - start) * 1e6);
            }
        }
        if (latency.empty() || floor.empty() || callback.empty()) {
            fail("no messages came");
        }
        Stats l = vexa::bench::summarize(latency);
        l.calls = perRound;
        l.begin = 0;
        l.end = 1;
        Stats f = vexa::bench::summarize(floor);
        f.calls = perRound;
        f.begin = 0;
        f.end = 1;
        Stats c = vexa::bench::summarize(callback);
        c.calls = perRound;
        c.begin = 0;
        c.end = 1;
        latencyRuns.push_back(l);
        floorRuns.push_back(f);
        callbackRuns.push_back(c);
    }
    const Stats latency = vexa::bench::rounds(latencyRuns);
    const Stats floor = vexa::bench::rounds(floorRuns);
    const Stats callback = vexa::bench::rounds(callbackRuns);
    std::printf("  %-28s p50 %9.1f us  p99 %9.1f us\n", "broker publish -> subscriber", floor.p50,
                floor.p99);
    std::printf("  %-28s p50 %9.1f us  p99 %9.1f us  (%d changes without a message)\n",
                "input change -> message", latency.p50, latency.p99, lost);
    std::printf("  %-28s p50 %9.1f us  p99 %9.1f us  (the library's part, in this process)\n",
                "input change -> callback", callback.p50, callback.p99);

    // Sustained rate: distinct consecutive values per slave, paced.
    struct Step {
        double target = 0;
        std::uint64_t made = 0;
        std::uint64_t lost = 0;
        std::uint64_t extra = 0;  // messages of values never made
        double achieved = 0;
    };
    std::vector<Step> steps;
    for (double target : {1000.0, 2000.0, 0.0}) {
        std::map<int, std::size_t> base;
        {
            std::lock_guard<std::mutex> guard(seen.lock);
            for (int k = 0; k < kSlaves; ++k) {
                base[kSlaveIds[k]] = seen.values[kSlaveIds[k]].size();
            }
        }
        std::vector<std::vector<std::uint64_t>> made(kSlaves);
        const double begin = vexa::bench::now();
        std::vector<std::thread> changers;
        for (int k = 0; k < kSlaves; ++k) {
            changers.emplace_back([&, k] {
                std::uint64_t n = 0;
                {
                    std::lock_guard<std::mutex> guard(seen.lock);
                    n = grayIndex(seen.values[kSlaveIds[k]].back().first);
                }
                const double interval = target > 0 ? kSlaves / target : 0;
                for (int i = 0;; ++i) {
                    const double due = begin + i * interval;
                    if (due >= begin + kRateSeconds || vexa::bench::now() >= begin + kRateSeconds) {
                        break;
                    }
                    while (vexa::bench::now() < due) {
                        std::this_thread::sleep_for(
                            std::chrono::duration<double>(due - vexa::bench::now()));
                    }
                    const std::uint64_t v = gray(++n);
                    ctl(control, {"sim", "0", "set-input", hex(kSlaveIds[k]), std::to_string(v)});
                    made[k].push_back(v);
                }
            });
        }
        for (std::thread& t : changers) {
            t.join();
        }
        const double end = vexa::bench::now();
        Step step;
        step.target = target;
        for (int k = 0; k < kSlaves; ++k) {
            const int slave = kSlaveIds[k];
            step.made += made[k].size();
            waitValues(seen, slave, base[slave] + made[k].size());
            std::lock_guard<std::mutex> guard(seen.lock);
            const auto& got = seen.values[slave];
            // Every value made must be there, in order, and nothing else. A value recurs
            // every 256 changes: a missing one is looked for no further than 64 ahead.
            std::size_t at = base[slave];
            for (std::uint64_t v : made[k]) {
                std::size_t next = at;
                while (next < got.size() && next < at + 64 && got[next].first != v) {
                    ++next;
                }
                if (next == at + 64) {
                    next = got.size();
                }
                if (next < got.size()) {
                    step.extra += next - at;
                    at = next + 1;
                } else {
                    ++step.lost;
                }
            }
            step.extra += got.size() - at;
        }
        step.achieved = static_cast<double>(step.made) / (end - begin);
        std::printf(
            "  changes %-8s %7.0f/s made, %llu of %llu lost, %llu messages of no change made\n",
            target > 0 ? (std::to_string(static_cast<int>(target)) + "/s").c_str() : "at most",
            step.achieved, static_cast<unsigned long long>(step.lost),
            static_cast<unsigned long long>(step.made),
            static_cast<unsigned long long>(step.extra));
        steps.push_back(step);
    }
    QorExit(device);
    // What the bridge said of lost edges (the driver's record table full).
    {
        std::ifstream log(root.dir() / "vexa-mqtt.log");
        for (std::string line; std::getline(log, line);) {
            if (line.find("lost") != std::string::npos) {
                std::printf("  vexa-mqtt: %s\n", line.c_str());
            }
        }
    }
    mosquitto_loop_stop(sub, true);
    mosquitto_loop_stop(pub, true);
    mosquitto_destroy(sub);
    mosquitto_destroy(pub);
    mosquitto_lib_cleanup();

    const double allowed = periodUs + 2 * floor.p50;
    vexa::bench::printResult("input change -> MQTT message p50 / (bus cycle + 2 broker trips)",
                             "<= 1.0x",
                             "%.2fx (%.1f us; cycle %.1f, broker trip %.1f; p99 %.1f us)",
                             latency.p50 / allowed, latency.p50, periodUs, floor.p50, latency.p99);
    vexa::bench::printResult("input change -> MQTT message p50 beyond the library's callback", "-",
                             "%.1f us (= %.2f broker trips; callback p50 %.1f us)",
                             latency.p50 - callback.p50, (latency.p50 - callback.p50) / floor.p50,
                             callback.p50);
    vexa::bench::printResult("MQTT messages lost at 1,000 changes/s", "0",
                             "%llu of %llu (%.0f/s; %llu out of place)",
                             static_cast<unsigned long long>(steps[0].lost),
                             static_cast<unsigned long long>(steps[0].made), steps[0].achieved,
                             static_cast<unsigned long long>(steps[0].extra));
    vexa::bench::printResult("MQTT changes/s at full drive, lost", "-", "%.0f/s, %llu of %llu lost",
                             steps.back().achieved,
                             static_cast<unsigned long long>(steps.back().lost),
                             static_cast<unsigned long long>(steps.back().made));
    return 0;
}
