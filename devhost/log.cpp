#include "devhost/log.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace vexa::host {
namespace {

// The lines of one format (call site) in the current window.
struct Rate {
    const char* format = nullptr;
    int64_t windowStartMs = 0;
    int written = 0;
    long leftOut = 0;
};

constexpr int kRates = 128;  // formats tracked; lines of formats beyond are not limited

// Whether a line of `format` is written now; `*leftOut` the lines of that format
// left out since the last one written. Any thread.
bool admit(const char* format, long* leftOut) {
    // Guards the table. Leaf lock.
    static std::mutex mu;
    static Rate rates[kRates];
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::lock_guard lock(mu);
    Rate* r = nullptr;
    for (Rate& candidate : rates) {
        if (candidate.format == format || candidate.format == nullptr) {
            r = &candidate;
            break;
        }
    }
    *leftOut = 0;
    if (r == nullptr) {
        return true;
    }
    if (r->format == nullptr || now - r->windowStartMs >= kLogWindowMs) {
        r->format = format;
        r->windowStartMs = now;
        r->written = 0;
    }
    if (r->written >= kLogBurst) {
        ++r->leftOut;
        return false;
    }
    ++r->written;
    *leftOut = r->leftOut;
    r->leftOut = 0;
    return true;
}

}  // namespace

void logLine(const char* format, ...) {
    long leftOut = 0;
    if (!admit(format, &leftOut)) {
        return;
    }
    char line[1024];
    int n = std::snprintf(line, sizeof line, "vexa-devhost: ");
    va_list ap;
    va_start(ap, format);
    int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    if (len > sizeof line - 2) {
        len = sizeof line - 2;
    }
    while (len > 0 && line[len - 1] == '\n') {
        --len;
    }
    if (leftOut > 0) {
        int k = std::snprintf(line + len, sizeof line - len - 1, " (%ld more like this left out)",
                              leftOut);
        len = std::min(sizeof line - 2, len + (k < 0 ? 0 : static_cast<size_t>(k)));
    }
    line[len++] = '\n';
    (void)!::write(STDERR_FILENO, line, len);
}

}  // namespace vexa::host
