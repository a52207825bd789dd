// Timing of benchmark loops, and the bare Unix-socket round trip that the benchmarks
// take as their floor.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vexa::bench {

struct Stats {
    double p50 = 0;  // microseconds
    double p99 = 0;  // microseconds
    // The measured loop on the monotonic clock, which all processes share; combined
    // runs span from the first begin to the last end.
    double calls = 0;
    double begin = 0;
    double end = 0;
    double callsPerSecond() const { return calls / (end - begin); }
};

// Seconds on the monotonic clock.
double now();

// The value at quantile `q` (0..1) of `sorted`, which is ascending and not empty.
double percentile(const std::vector<double>& sorted, double q);

// p50 and p99 of the durations `us` (microseconds; sorted in place, not empty).
Stats summarize(std::vector<double>& us);

// Runs `body` a tenth of `iterations` times to warm up, then `iterations` times timed.
template <typename F>
Stats measure(int iterations, F&& body) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations / 10; ++i) {
        body();
    }
    const double begin = now();
    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        body();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double end = now();
    Stats s = summarize(us);
    s.calls = static_cast<double>(iterations);
    s.begin = begin;
    s.end = end;
    return s;
}

// Runs `body` for a tenth of `seconds` to warm up, then for `seconds` timed: a
// throughput window of fixed length, whatever the speed of the calls.
template <typename F>
Stats measureFor(double seconds, F&& body) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> us;
    us.reserve(1 << 16);
    for (const double warm = now() + seconds / 10; now() < warm;) {
        body();
    }
    const double begin = now();
    double end = begin;
    while (end < begin + seconds) {
        const auto start = Clock::now();
        body();
        const auto stop = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
        end = std::chrono::duration<double>(stop.time_since_epoch()).count();
    }
    Stats s = summarize(us);
    s.calls = static_cast<double>(us.size());
    s.begin = begin;
    s.end = end;
    return s;
}

// Where the two ends of a measured round trip run: anywhere, both on one CPU, or
// each on a CPU of its own (not hyper-thread siblings where the machine says).
enum class Placement { Any, SameCpu, OtherCpus };
const char* placementName(Placement placement);
// The CPUs of a placement: the client's and the server's (-1: any).
std::pair<int, int> placementCpus(Placement placement);
// Binds the calling thread to `cpu` (-1: every CPU the process may use).
void pinThread(int cpu);
// Binds every thread of process `pid` to `cpu` (-1: every CPU this process may
// use); threads it starts later inherit their creator's binding.
void pinProcess(int pid, int cpu);

// Several runs at once (not empty): the median of their p50s, the worst p99, all
// their calls over the time from the first begin to the last end.
Stats combine(std::vector<Stats> runs);

// Rounds of one measure taken one after the other (not empty), interleaved with
// rounds of others so that all see the same load: the median of their p50s, the
// worst p99, all their calls over the sum of their durations.
Stats rounds(const std::vector<Stats>& runs);

// Writes (or reads) all `size` bytes of `data`; false on an error or end of stream.
bool transfer(int fd, char* data, std::size_t size, bool writing);

enum class SocketKind { Stream, SeqPacket };
const char* socketKindName(SocketKind kind);

// The floor: `pairs` round trips at once, each between a thread of this process and
// an echoing process of its own over a Unix socket pair of `kind`. A call sends
// `requestBytes` and reads `replyBytes` back (on a SeqPacket pair in messages of
// at most the host's largest message, as the host sends them). Each pair runs
// `iterations` calls, or, with `seconds` > 0, for that long; `placement` binds a
// single pair's ends. Exits the program when a socket pair or a process cannot be
// made or a transfer fails.
Stats processFloor(int iterations, std::size_t requestBytes, std::size_t replyBytes,
                   SocketKind kind, int pairs = 1, double seconds = 0,
                   Placement placement = Placement::Any);

// One row of the table that bench/run prints: "result: MEASURE | TARGET | FIGURE".
void printResult(const std::string& measure, const std::string& target, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vexa::bench
