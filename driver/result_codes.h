// The result codes as the driver names them: vexa::driver::QOR_OK, QOR_ERR_SLAVE_ID, ...
// Built from the shared table in vexa_result.h so the numbers have one source.
#pragma once

#include <cstdint>

#include "driver/vexa_result.h"

namespace vexa::driver {

#define VEXA_DRIVER_RESULT(word, code) inline constexpr uint32_t QOR_##word = code;
VEXA_RESULT_CODES(VEXA_DRIVER_RESULT)
#undef VEXA_DRIVER_RESULT

}  // namespace vexa::driver
