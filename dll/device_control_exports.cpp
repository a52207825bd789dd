// The device control exports (dll/device_control.h).
#include "dll/device_control.h"
#include "dll/process_state.h"
#include "dll/vexa.h"

using vexa::dll::processLibrary;

extern "C" {

// Every export here takes the process-wide library and answers QOR_ERR_RESOURCE when there is
// none, which is the case when the system mutex could not be opened at load or after the library
// state has been destroyed.
QOR_EXPORT QorResult QORAPI QorResetDevice(int32_t deviceId) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::resetDevice(*lib, deviceId) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorCpuReset(int32_t deviceId) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::cpuReset(*lib, deviceId) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorWdtEnable(int32_t deviceId, int32_t enable, int32_t timeValue) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::wdtEnable(*lib, deviceId, enable, timeValue)
                          : QOR_ERR_RESOURCE;
}
// The last two parameters are part of the call (a 32-bit caller pushes all eight)
// and are ignored.
QOR_EXPORT QorResult QORAPI QorSetInitMode(int32_t deviceId, int32_t points, int32_t startupMode,
                                           int32_t checkMode, int32_t recoveryMode,
                                           int32_t wdtOutput, int32_t, int32_t) {
    // The values are packed in the order InitModeArgs declares them; a wrong order here would
    // silently send each value to the neighbouring block field.
    auto* lib = processLibrary();
    return lib != nullptr
               ? vexa::dll::setInitMode(*lib, deviceId,
                                        {points, startupMode, checkMode, recoveryMode, wdtOutput})
               : QOR_ERR_RESOURCE;
}
// The last two pointers are neither checked nor written.
QOR_EXPORT QorResult QORAPI QorGetInitMode(int32_t deviceId, int16_t* points, int16_t* startupMode,
                                           int16_t* checkMode, int16_t* recoveryMode,
                                           int16_t* wdtOutput, int16_t*, int16_t*) {
    // Only the first five pointers are forwarded, so getInitMode's checks cover them and a caller
    // may pass null for the last two.
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::getInitMode(*lib, deviceId, points, startupMode, checkMode,
                                                   recoveryMode, wdtOutput)
                          : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorSetFirmUpdateMode(int32_t deviceId) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::setFirmUpdateMode(*lib, deviceId) : QOR_ERR_RESOURCE;
}
// The null check on `line` and the bound on its length are done in firmWrite, not here.
QOR_EXPORT QorResult QORAPI QorFirmWrite(int32_t deviceId, int32_t mode, const char* line) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::firmWrite(*lib, deviceId, mode, line) : QOR_ERR_RESOURCE;
}
// A null `version` is refused by getFirmVersion with QOR_ERR_BUFFER.
QOR_EXPORT QorResult QORAPI QorGetFirmVersion(int32_t deviceId, uint16_t* version) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::getFirmVersion(*lib, deviceId, version) : QOR_ERR_RESOURCE;
}

}  // extern "C"
