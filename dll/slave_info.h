// The slave information and parameter exports on the library core: the slave list
// (IOCTL_VEXA_GET_SLAVE_INFO), one slave's network information
// (IOCTL_VEXA_GET_SLAVE_NET_INFO), parameter reads and writes
// (IOCTL_VEXA_READ_SLAVE_PARAM, IOCTL_VEXA_WRITE_SLAVE_PARAM) and the change of a
// slave's ID (IOCTL_VEXA_REMOTE_ID_CHANGE), each one request through
// Library::request. Of every 32-bit argument that goes into a 16-bit field only the
// low 16 bits count. Run on the caller's thread, no lock; outputs are written only
// on success. Blocks start zeroed, so nothing of the stack reaches the driver or
// comes back.
#pragma once

#include <cstdint>

#include "dll/library.h"
#include "dll/vexa.h"

namespace vexa::dll {

// `mode`: 0 the current directory, 1 full re-detection, 2 refresh from the board.
// All six pointers are checked; on success the count and all 128 entries of each
// array are written, whatever the count.
QorResult getSlaveInfo(Library& library, std::int32_t deviceId, std::int16_t* count,
                       std::int16_t* slaveIds, std::uint16_t* word27, std::uint16_t* word28,
                       std::uint16_t* inputPoints, std::uint16_t* outputPoints, std::int32_t mode);

// The nine information words: 0x27, 0x28, two without information, 0x2B, 0x2C-0x2F.
QorResult getSlaveNetInfo(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                          std::uint16_t* info);

QorResult readSlaveParam(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                         std::int32_t number, std::int16_t* value);
QorResult writeSlaveParam(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                          std::int32_t number, std::int32_t value);

QorResult remoteIdChange(Library& library, std::int32_t deviceId, std::int32_t currentId,
                         std::int32_t newId);

}  // namespace vexa::dll
