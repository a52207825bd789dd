/*
 * Routes kernel log lines either to a sink installed with setLogSink or, when none is set, to
 * stderr with a newline. debugPrint formats with printf rules into a fixed buffer. It drops one
 * trailing newline and then writes the line with the sink lock held.
 */
#include "platform/kernel/log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vexa::kernel {
namespace {

struct LogState {
    std::mutex m;  // guards sink; leaf lock, held while a line is written
    std::function<void(std::string_view)> sink;
};

LogState& logState() {
    static LogState* state = new LogState;  // never destroyed: threads may log during exit
    return *state;
}

}  // namespace

void setLogSink(std::function<void(std::string_view)> sink) {
    LogState& s = logState();
    std::lock_guard lock(s.m);
    s.sink = std::move(sink);
}

void debugPrint(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the untruncated length. A 1500-character line therefore yields n == 1500
    // and is cut to the 1023 characters actually stored.
    std::string_view line(buffer,
                          std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    LogState& s = logState();
    std::lock_guard lock(s.m);
    // The sink runs with s.m held, so lines from different threads never interleave. A sink must
    // not call debugPrint or setLogSink itself, since s.m is not recursive.
    if (s.sink) {
        s.sink(line);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
}

}  // namespace vexa::kernel
