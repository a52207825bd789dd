// The error status exports on the library core: the master flags and the slaves in
// error (IOCTL_VEXA_GET_ERROR_STATUS) and their reset (IOCTL_VEXA_RESET_ERROR_STATUS),
// each one request through Library::request. Run on the caller's thread, no lock;
// outputs are written only on success.
#pragma once

#include <cstdint>

#include "dll/library.h"
#include "dll/vexa.h"

namespace vexa::dll {

// All four pointers are checked (QOR_ERR_BUFFER); `refresh` (low 16 bits) nonzero lets
// the bus processor refresh the status first. On success the flags, the count and
// all 128 entries of both arrays are written, whatever the count.
QorResult getErrorStatus(Library& library, std::int32_t deviceId, std::uint32_t* masterFlags,
                         std::int16_t* count, std::int16_t* slaveIds, std::uint32_t* slaveStatus,
                         std::int32_t refresh);

QorResult resetErrorStatus(Library& library, std::int32_t deviceId);

}  // namespace vexa::dll
