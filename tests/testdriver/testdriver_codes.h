// Control interface of the test driver module (testdriver.sys): one device per
// board, device interface of the same class as the board driver's.
//
// Every code uses buffered transfer. Blocks are plain little-endian integers.
#pragma once

#include <cstdint>

namespace vexa::testdriver {

constexpr uint32_t controlCode(uint32_t function) {
    return (0x22u << 16) | (function << 2);  // unknown device type, buffered, any access
}

// Completes at once; the output is the input (bytes transferred = min(input, output)).
inline constexpr uint32_t kEcho = controlCode(0x901);
// Stays pending with a cancel routine installed until kCompletePending or a cancel.
// Completed from deferred work: the first 4 output bytes become kPendDoneMarker and
// the bytes transferred are the output length.
inline constexpr uint32_t kPend = controlCode(0x902);
// Queues deferred work that completes every pending kPend; output u32: how many were
// pending when it was queued.
inline constexpr uint32_t kCompletePending = controlCode(0x903);
// Output: a Counters block.
inline constexpr uint32_t kQuery = controlCode(0x904);
// Input u32 milliseconds: sleeps that long in the dispatch routine, then echoes.
inline constexpr uint32_t kSleep = controlCode(0x905);
// Input u32: nonzero makes every later open fail with AccessDenied, zero allows opens.
inline constexpr uint32_t kRefuseOpens = controlCode(0x906);
// Blocks in the dispatch routine (like a long board command) until kRelease; then echoes.
inline constexpr uint32_t kBlock = controlCode(0x907);
// Lets every kBlock, present and future, go on.
inline constexpr uint32_t kRelease = controlCode(0x908);
// Reads 16 bits at the start of the device's port range (from its start
// resources). Output: PortProbe.
inline constexpr uint32_t kPortProbe = controlCode(0x909);

// Disables the device's interface, as a device that goes away does; then echoes.
inline constexpr uint32_t kDisableInterface = controlCode(0x90a);

// Input u32 milliseconds: every later Cleanup takes that long in the driver (0:
// none); a Close of a handle that arrives while its Cleanup runs is counted.
inline constexpr uint32_t kSlowCleanup = controlCode(0x90b);

struct PortProbe {
    uint32_t portBase;
    uint32_t value;
    uint32_t reachedNoBackend;  // 1 when the read reached no backend
};

inline constexpr uint32_t kPendDoneMarker = 0xD0E5D0E5;

struct Counters {
    uint32_t creates;
    uint32_t cleanups;
    uint32_t closes;
    uint32_t cancels;          // pending requests completed by their cancel routine
    uint32_t pendingNow;       // kPend requests still pending
    uint32_t completedLater;   // kPend requests completed from deferred work
    uint32_t requestorPid;     // process that sent this kQuery, as the host saw it
    uint32_t openHandles;      // creates minus closes
    uint32_t closesInCleanup;  // Closes that came while their handle's Cleanup ran
};

}  // namespace vexa::testdriver
