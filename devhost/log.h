// The host's log: one line per event on stderr, prefixed "vexa-devhost: ".
// Safe from any thread; a line is written with one write call.
//
// Clients can make lines come fast (malformed frames, refused handles), so lines
// are limited per format: of the lines of one format, the first kLogBurst in each
// kLogWindowMs are written and the rest counted; the next line of that format
// written says how many were left out ("(N more like this left out)").
#pragma once

namespace vexa::host {

inline constexpr int kLogBurst = 20;
inline constexpr int kLogWindowMs = 10000;

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vexa::host
