// vexa-mqtt's log: one line per event on standard error, "vexa-mqtt: ...". Any thread.
#pragma once

namespace vexa::mqtt {

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vexa::mqtt
