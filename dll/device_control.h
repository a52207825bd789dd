// The device control exports on the library core: device reset, bus processor reset,
// watchdog, the five start-up settings, firmware update mode, firmware lines and the
// firmware version, each one request through Library::request.
//
// Every function runs on the caller's thread and takes no lock. Parameters that go
// into 16-bit block fields use their low 16 bits; ranges are the driver's to check.
// Outputs are written only when the driver's result is 0.
#pragma once

#include <cstdint>

#include "dll/library.h"
#include "dll/vexa.h"

namespace vexa::dll {

// IOCTL_VEXA_RESET_DEVICE for this process.
QorResult resetDevice(Library& library, std::int32_t deviceId);
// IOCTL_VEXA_CPU_RESET.
QorResult cpuReset(Library& library, std::int32_t deviceId);
// IOCTL_VEXA_WDT_ENABLE: enable 0 stops, 1 starts with `time`.
QorResult wdtEnable(Library& library, std::int32_t deviceId, std::int32_t enable,
                    std::int32_t time);

// The five settings in their order: transmission points code, start-up mode, data
// check mode, automatic error recovery, watchdog-error output handling.
struct InitModeArgs {
    std::int32_t points, startupMode, checkMode, recoveryMode, wdtOutput;
};
QorResult setInitMode(Library& library, std::int32_t deviceId, const InitModeArgs& settings);
// The five pointers are checked (QOR_ERR_BUFFER before any request); the exports'
// two further pointers are neither checked nor written, so they are not passed here.
QorResult getInitMode(Library& library, std::int32_t deviceId, std::int16_t* points,
                      std::int16_t* startupMode, std::int16_t* checkMode,
                      std::int16_t* recoveryMode, std::int16_t* wdtOutput);

// IOCTL_VEXA_SET_FIRM_UPDATE_MODE.
QorResult setFirmUpdateMode(Library& library, std::int32_t deviceId);
// One firmware text line: `line` is the caller's buffer of QOR_FIRM_LINE_SIZE bytes
// holding the line and its NUL; the length sent is the number of characters before
// the NUL. Nothing is read beyond the buffer: without a NUL in it the length is the
// buffer size, which the driver refuses.
QorResult firmWrite(Library& library, std::int32_t deviceId, std::int32_t mode, const char* line);
// The bus processor's firmware version word.
QorResult getFirmVersion(Library& library, std::int32_t deviceId, std::uint16_t* version);

}  // namespace vexa::dll
