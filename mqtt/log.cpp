#include "mqtt/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace vexa::mqtt {

void logLine(const char* format, ...) {
    // Guards nothing but the order of whole lines on standard error; a leaf lock.
    static std::mutex lock;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(lock);
    std::fprintf(stderr, "vexa-mqtt: %s\n", text);
    std::fflush(stderr);
}

}  // namespace vexa::mqtt
