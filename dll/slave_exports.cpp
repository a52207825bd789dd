// The slave information and parameter exports (dll/slave_info.h).
#include "dll/process_state.h"
#include "dll/slave_info.h"
#include "dll/vexa.h"

using vexa::dll::processLibrary;

extern "C" {

// Each export here fetches the process library once and forwards its arguments unchanged to the
// slave_info.h function of the same role. A null library (setup failed or unloading) answers
// QOR_ERR_RESOURCE and writes no output. The six arrays must each hold the full per-slave table,
// because the core copies all entries whatever the count.
QOR_EXPORT QorResult QORAPI QorGetSlaveInfo(int32_t deviceId, int16_t* count, int16_t* slaveIds,
                                            uint16_t* word27, uint16_t* word28,
                                            uint16_t* inputPoints, uint16_t* outputPoints,
                                            int32_t mode) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::getSlaveInfo(*lib, deviceId, count, slaveIds, word27, word28,
                                                    inputPoints, outputPoints, mode)
                          : QOR_ERR_RESOURCE;
}

QOR_EXPORT QorResult QORAPI QorGetSlaveNetInfo(int32_t deviceId, int32_t slaveId, uint16_t* info) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::getSlaveNetInfo(*lib, deviceId, slaveId, info)
                          : QOR_ERR_RESOURCE;
}

QOR_EXPORT QorResult QORAPI QorReadSlaveParam(int32_t deviceId, int32_t slaveId,
                                              int32_t paramNumber, int16_t* value) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::readSlaveParam(*lib, deviceId, slaveId, paramNumber, value)
                          : QOR_ERR_RESOURCE;
}

// value is an int32_t here, but only its low 16 bits reach the request block; for example, 70000
// arrives as 4464.
QOR_EXPORT QorResult QORAPI QorWriteSlaveParam(int32_t deviceId, int32_t slaveId,
                                               int32_t paramNumber, int32_t value) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::writeSlaveParam(*lib, deviceId, slaveId, paramNumber, value)
                          : QOR_ERR_RESOURCE;
}

// Both IDs are cut to 16 bits by the core before the request; neither this export nor
// remoteIdChange checks their range.
QOR_EXPORT QorResult QORAPI QorRemoteIdChange(int32_t deviceId, int32_t currentSlaveId,
                                              int32_t newSlaveId) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::remoteIdChange(*lib, deviceId, currentSlaveId, newSlaveId)
                          : QOR_ERR_RESOURCE;
}

}  // extern "C"
