// The error status and notification exports (dll/error_status.h, dll/notification.h).
#include "dll/error_status.h"
#include "dll/notification.h"
#include "dll/process_state.h"
#include "dll/vexa.h"

using vexa::dll::processLibrary;

extern "C" {

// Reads the library pointer once per call; when it is null the call returns QOR_ERR_RESOURCE and
// none of masterFlags, count, slaveIds or slaveStatus is written, so callers must check the result
// before reading them.
QOR_EXPORT QorResult QORAPI QorGetErrorStatus(int32_t deviceId, uint32_t* masterFlags,
                                              int16_t* count, int16_t* slaveIds,
                                              uint32_t* slaveStatus, int32_t refresh) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::getErrorStatus(*lib, deviceId, masterFlags, count, slaveIds,
                                                      slaveStatus, refresh)
                          : QOR_ERR_RESOURCE;
}

QOR_EXPORT QorResult QORAPI QorResetErrorStatus(int32_t deviceId) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::resetErrorStatus(*lib, deviceId) : QOR_ERR_RESOURCE;
}

// pointNumber reaches notifyInputChange as its `point`, with every argument unchanged; with no
// library nothing is registered, so neither the board's window nor its notification thread
// changes.
QOR_EXPORT QorResult QORAPI QorNotifyInputChange(int32_t deviceId, int32_t slaveId,
                                                 int32_t pointNumber, int32_t kind,
                                                 QorWindowHandle window) {
    auto* lib = processLibrary();
    return lib != nullptr
               ? vexa::dll::notifyInputChange(*lib, deviceId, slaveId, pointNumber, kind, window)
               : QOR_ERR_RESOURCE;
}

QOR_EXPORT QorResult QORAPI QorNotifyErrorStatus(int32_t deviceId, int32_t mode,
                                                 QorWindowHandle window) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::notifyErrorStatus(*lib, deviceId, mode, window)
                          : QOR_ERR_RESOURCE;
}

// The proc given here is later called on the board's notification thread, not on the caller's
// thread; when the library is null nothing is stored and the call only answers QOR_ERR_RESOURCE.
QOR_EXPORT QorResult QORAPI QorSetInputChangeCallBackProc(int32_t deviceId, QorNotifyProc proc,
                                                          void* user) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::setInputChangeCallBack(*lib, deviceId, proc, user)
                          : QOR_ERR_RESOURCE;
}

// Error-status counterpart of QorSetInputChangeCallBackProc, forwarded the same way.
QOR_EXPORT QorResult QORAPI QorSetErrorStatusCallBackProc(int32_t deviceId, QorNotifyProc proc,
                                                          void* user) {
    auto* lib = processLibrary();
    return lib != nullptr ? vexa::dll::setErrorStatusCallBack(*lib, deviceId, proc, user)
                          : QOR_ERR_RESOURCE;
}

}  // extern "C"
