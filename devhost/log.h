// The host's log: one line per event on stderr, prefixed "vexa-devhost: ".
// Safe from any thread; a line is written with one write call.
#pragma once

namespace vexa::host {

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vexa::host
