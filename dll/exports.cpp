// The exported functions and the library's process-wide state.
//
// The state is created when the library is loaded into a process (attach) and
// destroyed when it is unloaded (detach), both run by the dynamic loader on the thread
// that loads or unloads the library. Every export runs on the application's thread.

#include <unistd.h>

#include <memory>

#include "dll/data_exchange.h"
#include "dll/device_control.h"
#include "dll/library.h"
#include "dll/system_services.h"
#include "dll/vexa.h"

namespace vexa::dll {
namespace {

// The one process-wide state of the library.
struct ProcessState {
    SystemServices system;
    // Null when the system mutex "VEXA_MUTEX" cannot be opened; the exports that need
    // it then answer QOR_ERR_RESOURCE.
    std::unique_ptr<Library> library;
};

ProcessState* state = nullptr;

__attribute__((constructor)) void attachProcess() {
    state = new ProcessState;
    if (auto mutex = state->system.openMutex("VEXA_MUTEX")) {
        state->library = std::make_unique<Library>(state->system.services(), std::move(mutex),
                                                   static_cast<std::uint32_t>(getpid()));
    }
}

__attribute__((destructor)) void detachProcess() {
    if (state == nullptr) {
        return;
    }
    if (state->library) {
        state->library->detach();
    }
    delete state;
    state = nullptr;
}

Library* library() {
    return state != nullptr ? state->library.get() : nullptr;
}

}  // namespace
}  // namespace vexa::dll

using vexa::dll::cpuReset;
using vexa::dll::echoBackData;
using vexa::dll::echoBackMultiData;
using vexa::dll::echoBackRawData;
using vexa::dll::firmWrite;
using vexa::dll::getFirmVersion;
using vexa::dll::getInitMode;
using vexa::dll::library;
using vexa::dll::readData;
using vexa::dll::readMultiData;
using vexa::dll::readRawData;
using vexa::dll::resetDevice;
using vexa::dll::setFirmUpdateMode;
using vexa::dll::setInitMode;
using vexa::dll::wdtEnable;
using vexa::dll::writeData;
using vexa::dll::writeMultiData;

extern "C" {

QOR_EXPORT QorResult QORAPI QorInit(const char* deviceName, int16_t* deviceId) {
    auto* lib = library();
    return lib != nullptr ? lib->init(deviceName, deviceId) : QOR_ERR_RESOURCE;
}

QOR_EXPORT QorResult QORAPI QorExit(int32_t deviceId) {
    auto* lib = library();
    return lib != nullptr ? lib->exit(deviceId) : QOR_ERR_RESOURCE;
}

QOR_EXPORT QorResult QORAPI QorQueryDeviceName(int32_t index, char* deviceName, char* modelName) {
    auto* lib = library();
    return lib != nullptr ? lib->queryDeviceName(index, deviceName, modelName) : QOR_ERR_RESOURCE;
}

QOR_EXPORT QorResult QORAPI QorGetErrorString(int32_t code, char* text) {
    using vexa::dll::state;
    if (state == nullptr) {
        return QOR_ERR_RESOURCE;
    }
    return vexa::dll::errorString(state->system.text(), code, text);
}

// Data exchange.

QOR_EXPORT QorResult QORAPI QorReadData(int32_t deviceId, int32_t slaveId, uint64_t* value) {
    auto* lib = library();
    return lib != nullptr ? readData(*lib, deviceId, slaveId, value) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorWriteData(int32_t deviceId, int32_t slaveId, const uint64_t* value) {
    auto* lib = library();
    return lib != nullptr ? writeData(*lib, deviceId, slaveId, value) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorEchoBackData(int32_t deviceId, int32_t slaveId, uint64_t* value) {
    auto* lib = library();
    return lib != nullptr ? echoBackData(*lib, deviceId, slaveId, value) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorReadMultiData(int32_t deviceId, int32_t count,
                                             const int16_t* slaveIds, uint64_t* values) {
    auto* lib = library();
    return lib != nullptr ? readMultiData(*lib, deviceId, count, slaveIds, values)
                          : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorWriteMultiData(int32_t deviceId, int32_t count,
                                              const int16_t* slaveIds, const uint64_t* values) {
    auto* lib = library();
    return lib != nullptr ? writeMultiData(*lib, deviceId, count, slaveIds, values)
                          : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorEchoBackMultiData(int32_t deviceId, int32_t count,
                                                 const int16_t* slaveIds, uint64_t* values) {
    auto* lib = library();
    return lib != nullptr ? echoBackMultiData(*lib, deviceId, count, slaveIds, values)
                          : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorReadRawData(int32_t deviceId, uint16_t* words) {
    auto* lib = library();
    return lib != nullptr ? readRawData(*lib, deviceId, words) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorEchoBackRawData(int32_t deviceId, uint16_t* words) {
    auto* lib = library();
    return lib != nullptr ? echoBackRawData(*lib, deviceId, words) : QOR_ERR_RESOURCE;
}

// Device control.

QOR_EXPORT QorResult QORAPI QorResetDevice(int32_t deviceId) {
    auto* lib = library();
    return lib != nullptr ? resetDevice(*lib, deviceId) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorCpuReset(int32_t deviceId) {
    auto* lib = library();
    return lib != nullptr ? cpuReset(*lib, deviceId) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorWdtEnable(int32_t deviceId, int32_t enable, int32_t timeValue) {
    auto* lib = library();
    return lib != nullptr ? wdtEnable(*lib, deviceId, enable, timeValue) : QOR_ERR_RESOURCE;
}
// The last two parameters are part of the call (a 32-bit caller pushes all eight)
// and are ignored.
QOR_EXPORT QorResult QORAPI QorSetInitMode(int32_t deviceId, int32_t points, int32_t startupMode,
                                           int32_t checkMode, int32_t recoveryMode,
                                           int32_t wdtOutput, int32_t, int32_t) {
    auto* lib = library();
    return lib != nullptr ? setInitMode(*lib, deviceId,
                                        {points, startupMode, checkMode, recoveryMode, wdtOutput})
                          : QOR_ERR_RESOURCE;
}
// The last two pointers are neither checked nor written.
QOR_EXPORT QorResult QORAPI QorGetInitMode(int32_t deviceId, int16_t* points, int16_t* startupMode,
                                           int16_t* checkMode, int16_t* recoveryMode,
                                           int16_t* wdtOutput, int16_t*, int16_t*) {
    auto* lib = library();
    return lib != nullptr ? getInitMode(*lib, deviceId, points, startupMode, checkMode,
                                        recoveryMode, wdtOutput)
                          : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorSetFirmUpdateMode(int32_t deviceId) {
    auto* lib = library();
    return lib != nullptr ? setFirmUpdateMode(*lib, deviceId) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorFirmWrite(int32_t deviceId, int32_t mode, const char* line) {
    auto* lib = library();
    return lib != nullptr ? firmWrite(*lib, deviceId, mode, line) : QOR_ERR_RESOURCE;
}
QOR_EXPORT QorResult QORAPI QorGetFirmVersion(int32_t deviceId, uint16_t* version) {
    auto* lib = library();
    return lib != nullptr ? getFirmVersion(*lib, deviceId, version) : QOR_ERR_RESOURCE;
}

// Exports that this version of the library declares but does not provide yet.

QOR_EXPORT QorResult QORAPI QorGetSlaveInfo(int32_t, int16_t*, int16_t*, uint16_t*, uint16_t*,
                                            uint16_t*, uint16_t*, int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorGetSlaveNetInfo(int32_t, int32_t, uint16_t*) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorReadSlaveParam(int32_t, int32_t, int32_t, int16_t*) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorWriteSlaveParam(int32_t, int32_t, int32_t, int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorRemoteIdChange(int32_t, int32_t, int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorGetErrorStatus(int32_t, uint32_t*, int16_t*, int16_t*, uint32_t*,
                                              int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorResetErrorStatus(int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorNotifyInputChange(int32_t, int32_t, int32_t, int32_t,
                                                 QorWindowHandle) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorNotifyErrorStatus(int32_t, int32_t, QorWindowHandle) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorSetInputChangeCallBackProc(int32_t, QorNotifyProc, void*) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorSetErrorStatusCallBackProc(int32_t, QorNotifyProc, void*) {
    return QOR_ERR_NOT_AVAILABLE;
}

}  // extern "C"
