// The exported functions and the library's process-wide state; the slave exports
// are in slave_exports.cpp, those of error status and notification in
// notification_exports.cpp.
//
// The state is created when the library is loaded into a process (attach) and
// destroyed when it is unloaded with dlclose or the process exits (detach), both run
// on the thread that loads, unloads or ends. Every export runs on the application's
// thread. Detach runs as an exit handler of the library, registered at attach after
// everything it uses is made: exit handlers run in the reverse order of their
// registration, at exit and at dlclose alike, so what detach uses is destroyed after
// it. It leaves nothing of the library behind: no thread, no open handle, no
// registry connection, no mapping of the system mutex.

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "dll/data_exchange.h"
#include "dll/library.h"
#include "dll/process_state.h"
#include "dll/system_services.h"
#include "dll/vexa.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync.h"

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

// Also the library's destructor, for when the exit handler could not be registered;
// it does its work once.
__attribute__((destructor)) void detachProcess() {
    if (state == nullptr) {
        return;
    }
    if (state->library) {
        state->library->detach();
    }
    delete state;
    state = nullptr;
    win32::regCloseProcessRegistry();
    win32::NamedMutex::releaseProcessMappings();
}

__attribute__((constructor)) void attachProcess() {
    state = new ProcessState;
    if (auto mutex = state->system.openMutex("VEXA_MUTEX")) {
        state->library = std::make_unique<Library>(state->system.services(), std::move(mutex),
                                                   static_cast<std::uint32_t>(getpid()));
    }
    (void)std::atexit(&detachProcess);
}

Library* library() {
    return state != nullptr ? state->library.get() : nullptr;
}

}  // namespace

Library* processLibrary() {
    return library();
}

}  // namespace vexa::dll

using vexa::dll::echoBackData;
using vexa::dll::echoBackMultiData;
using vexa::dll::echoBackRawData;
using vexa::dll::library;
using vexa::dll::readData;
using vexa::dll::readMultiData;
using vexa::dll::readRawData;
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

// Exports that this version of the library declares but does not provide yet.

QOR_EXPORT QorResult QORAPI QorResetDevice(int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorCpuReset(int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorWdtEnable(int32_t, int32_t, int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorSetInitMode(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                           int32_t, int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorGetInitMode(int32_t, int16_t*, int16_t*, int16_t*, int16_t*,
                                           int16_t*, int16_t*, int16_t*) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorSetFirmUpdateMode(int32_t) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorFirmWrite(int32_t, int32_t, const char*) {
    return QOR_ERR_NOT_AVAILABLE;
}
QOR_EXPORT QorResult QORAPI QorGetFirmVersion(int32_t, uint16_t*) {
    return QOR_ERR_NOT_AVAILABLE;
}

}  // extern "C"
