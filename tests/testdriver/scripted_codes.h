// Script interface of the scripted board driver (scripteddriver.sys): a stand-in
// for the board driver's process table and notification requests, whose changes a
// test makes happen when it wants. Besides the library's requests
// (IOCTL_VEXA_INIT, _EXIT, _NOTIFY_INPUT_CHANGE, _NOTIFY_ERROR_STATUS, _WAIT_EVENT,
// _GET_INPUT_CHANGE, _GET_ERROR_CHANGE, answered as the board driver answers them)
// it serves the codes below, sent by the test on a handle of its own. Every other
// request of the library is answered with QOR_ERR_NOT_SUPPORTED in its result field.
//
// Every code uses buffered transfer; blocks are little-endian integers.
#pragma once

#include <cstdint>

namespace vexa::testdriver {

constexpr uint32_t scriptCode(uint32_t function) {
    return (0x22u << 16) | (function << 2);  // unknown device type, buffered, any access
}

// Input ScriptEdge: point `point` of input slave `slaveId` rose (edge 1) or fell
// (edge 2). Every registered process watching that edge of that point gets one
// change record (at most 100 are kept per process) and its pending wait completes.
// Output u32: how many processes got the record.
inline constexpr uint32_t kScriptEdge = scriptCode(0x920);
// An error-status change: every process with error notification on is flagged and
// its pending wait completes. Output u32: how many processes were flagged.
inline constexpr uint32_t kScriptErrorChange = scriptCode(0x921);
// Input ScriptFailFetch: the next IOCTL_VEXA_GET_INPUT_CHANGE of process `processId`
// answers `result` in its block instead of the records.
inline constexpr uint32_t kScriptFailFetch = scriptCode(0x922);
// Output ScriptState.
inline constexpr uint32_t kScriptQuery = scriptCode(0x923);

struct ScriptEdge {
    int16_t slaveId;
    int16_t point;
    int16_t edge;  // 1 rising, 2 falling
    uint16_t reserved;
};

struct ScriptFailFetch {
    uint32_t processId;
    uint32_t result;
};

struct ScriptState {
    uint32_t processes;       // registered processes
    uint32_t pendingWaits;    // IOCTL_VEXA_WAIT_EVENT requests pending now
    uint32_t registrations;   // watched points of all processes
    uint32_t waitsCancelled;  // pending waits that ended by a cancel
    uint32_t waitsByExit;     // pending waits completed by their process's EXIT
};

}  // namespace vexa::testdriver
