// A well-behaved client beside hostile ones:
//
//   reliability_reader_client
//
// Opens QOR000 (VEXA_ROOT's system), prints "ready", then reads input slave 0x200
// with QorReadData, a read every millisecond, until SIGTERM. Each SIGUSR1 starts a
// new phase (the test's quiet and hostile parts). At the end, one line per phase:
//   "phase K reads N failed F p50 P p99 Q max M"
// (latencies in microseconds).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "vexa.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_marks = 0;

void onTerm(int) {
    g_stop = 1;
}
void onMark(int) {
    g_marks = g_marks + 1;
}

long percentile(std::vector<long> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
    struct sigaction sa {};
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = onTerm;
    ::sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = onMark;
    ::sigaction(SIGUSR1, &sa, nullptr);
    int16_t id = -1;
    const QorResult init = QorInit("QOR000", &id);
    if (init != QOR_OK) {
        std::printf("fail QorInit %u\n", init);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    struct Phase {
        std::vector<long> micros;
        long failed = 0;
    };
    std::vector<Phase> phases(1);
    while (g_stop == 0) {
        while (static_cast<size_t>(g_marks) >= phases.size()) {
            phases.emplace_back();
        }
        uint64_t value = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const QorResult r = QorReadData(id, 0x200, &value);
        const auto took = std::chrono::steady_clock::now() - t0;
        Phase& p = phases.back();
        p.micros.push_back(
            static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        p.failed += r == QOR_OK ? 0 : 1;
        ::usleep(1000);  // pacing: a well-behaved client, not a load
    }
    QorExit(id);
    for (size_t k = 0; k < phases.size(); ++k) {
        const Phase& p = phases[k];
        std::printf("phase %zu reads %zu failed %ld p50 %ld p99 %ld max %ld\n", k, p.micros.size(),
                    p.failed, percentile(p.micros, 0.5), percentile(p.micros, 0.99),
                    p.micros.empty() ? 0 : *std::max_element(p.micros.begin(), p.micros.end()));
    }
    std::fflush(stdout);
    return 0;
}
