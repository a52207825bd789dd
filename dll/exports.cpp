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
// registry connection, no mapping of the system mutex; except at process exit, where
// a notification thread still inside a callback after about a second is left running
// with the state it uses, as the process ends with it.
//
// Whether detach runs at exit or at dlclose: the first QorInit registers, tied to no
// module, sem_post on a semaphore that is never freed. It runs at process exit only
// (dlclose runs the handlers of the module it unloads) and, being registered after
// the process's start, before the loader's finalisation that runs detach as this
// library's destructor when the library is linked to the program; being libc's code
// and heap memory it stays valid after the library is unloaded. Notification
// threads exist only after a QorInit.

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "dll/data_exchange.h"
#include "dll/library.h"
#include "dll/process_state.h"
#include "dll/system_services.h"
#include "dll/vexa.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync.h"

// The C++ runtime's registration of exit handlers; with no module (`dso` null) the
// handler runs at process exit only.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dso);

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VEXA_LSAN_INTERFACE 1
#endif
#endif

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
ProcessState* leftToExit = nullptr;  // the state a callback still used at exit
// Posted once the process has begun to exit; null until the first QorInit, or when it
// could not be made (detach then always waits as for dlclose).
std::atomic<sem_t*> processExiting{nullptr};
std::once_flag processExitingMade;

// ThreadSanitizer's wrapper of exit handlers blocks at exit on a handler registered
// this way; a library built with it always waits as for dlclose.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXA_NO_EXIT_WATCH 1
#endif
#endif

void watchForProcessExit() {
#ifdef VEXA_NO_EXIT_WATCH
    return;
#endif
    std::call_once(processExitingMade, [] {
        auto* exiting = new sem_t;
        if (sem_init(exiting, 0, 0) != 0) {
            delete exiting;
            return;
        }
        if (__cxa_atexit(reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(&sem_post)),
                         exiting, nullptr) == 0) {
            processExiting.store(exiting);
        }  // else never freed: a handler may hold it
           // The process's exit handler keeps it after this module is unloaded: it lives
           // as long as the process, not as long as a load of the library.
#ifdef VEXA_LSAN_INTERFACE
        __lsan_ignore_object(exiting);
#endif
    });
}

bool isProcessExiting() {
    int value = 0;
    sem_t* exiting = processExiting.load();
    return exiting != nullptr && sem_getvalue(exiting, &value) == 0 && value > 0;
}

// Also the library's destructor (which runs first at exit when the library is linked
// to the program, and when the exit handler could not be registered); it does its
// work once.
__attribute__((destructor)) void detachProcess() {
    if (state == nullptr) {
        return;
    }
    using Detach = Library::Detach;
    if (state->library &&
        !state->library->detach(isProcessExiting() ? Detach::kProcessExit : Detach::kUnload)) {
        leftToExit = state;  // a callback still runs on it; it ends with the process
        state = nullptr;
        return;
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
    vexa::dll::watchForProcessExit();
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

}  // extern "C"
