// What every reliability suite shares: the short or long variant, the seed, and the
// one line of figures each suite prints for scripts/stress.
//
// A suite is one test program. Its short variant runs in ctest (seconds); the long
// one runs when VEXA_STRESS=1 (scripts/stress). Random suites take their seed from
// VEXA_SEED when set (to replay a run) and print the one they used.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace vexa::reliability {

// Whether the long variant was asked for.
inline bool longRun() {
    const char* stress = std::getenv("VEXA_STRESS");
    return stress != nullptr && std::string(stress) == "1";
}

// Short or long figure.
template <typename T>
T pick(T shortValue, T longValue) {
    return longRun() ? longValue : shortValue;
}

// VEXA_SEED when set, otherwise one from the random device.
inline std::uint64_t seed() {
    static const std::uint64_t value = [] {
        if (const char* s = std::getenv("VEXA_SEED"); s != nullptr && *s != '\0') {
            return static_cast<std::uint64_t>(std::strtoull(s, nullptr, 0));
        }
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) | device();
    }();
    return value;
}

// Measures a suite and prints its figures line on destruction:
//   "reliability: suite=NAME cases=N seconds=S seed=X detail=..."
// scripts/stress collects these lines into its table.
class Figures {
public:
    explicit Figures(std::string suite) : suite_(std::move(suite)) {}
    ~Figures() {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::printf(
            "reliability: suite=%s variant=%s cases=%llu seconds=%.1f seed=%llu detail=%s\n",
            suite_.c_str(), longRun() ? "long" : "short", static_cast<unsigned long long>(cases_),
            seconds, static_cast<unsigned long long>(seed()), detail_.c_str());
        std::fflush(stdout);
    }
    Figures(const Figures&) = delete;
    Figures& operator=(const Figures&) = delete;

    void count(std::uint64_t n = 1) { cases_ += n; }
    // Free text (no spaces expected by scripts/stress, use commas).
    void detail(std::string text) { detail_ = std::move(text); }

private:
    std::string suite_;
    std::uint64_t cases_ = 0;
    std::string detail_ = "-";
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace vexa::reliability
