// Kernel diagnostics. Lines go to stderr unless a sink is installed (the host may
// route them to its own log). Safe from any thread; never called with a kernel
// lock held by the kernel itself.
#pragma once

#include <functional>
#include <string_view>

namespace vexa::kernel {

// printf-style diagnostic line from a driver or the kernel ("vexa: ..."); a
// trailing newline is added when missing.
void debugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the sink for all later lines; an empty function restores stderr. The
// sink gets one line at a time without the newline and must not call debugPrint.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace vexa::kernel
