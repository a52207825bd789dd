// The data exchange exports on the library core: single-slave, multi-slave and image
// reads, writes and echo backs, each one IOCTL_VEXA_DATA, IOCTL_VEXA_READ_RAW_DATA or
// IOCTL_VEXA_ECHO_BACK_RAW_DATA request through Library::request.
//
// Every function runs on the caller's thread and takes no lock. The caller's outputs
// are written only when the whole request succeeded; on any other result they are
// left exactly as they were.
#pragma once

#include <cstdint>

#include "dll/library.h"
#include "dll/vexa.h"

namespace vexa::dll {

// The largest count of the multi-slave functions (the block has room for one more).
inline constexpr int kMaxMultiSlaves = 127;

// Single slave: only the low 16 bits of `slaveId` count. QOR_ERR_BUFFER for a null
// `value`.
QorResult readData(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                   std::uint64_t* value);
QorResult writeData(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                    const std::uint64_t* value);
QorResult echoBackData(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                       std::uint64_t* value);

// A list of slaves: `count` (low 16 bits, signed) entries of `slaveIds` and `values`.
// QOR_ERR_BUFFER for a null array, then QOR_ERR_SLAVE_COUNT for a count outside
// 1..kMaxMultiSlaves; neither sends a request.
QorResult readMultiData(Library& library, std::int32_t deviceId, std::int32_t count,
                        const std::int16_t* slaveIds, std::uint64_t* values);
QorResult writeMultiData(Library& library, std::int32_t deviceId, std::int32_t count,
                         const std::int16_t* slaveIds, const std::uint64_t* values);
QorResult echoBackMultiData(Library& library, std::int32_t deviceId, std::int32_t count,
                            const std::int16_t* slaveIds, std::uint64_t* values);

// The 16 words of the board's input image (read) or output image (echo back).
QorResult readRawData(Library& library, std::int32_t deviceId, std::uint16_t* words);
QorResult echoBackRawData(Library& library, std::int32_t deviceId, std::uint16_t* words);

}  // namespace vexa::dll
