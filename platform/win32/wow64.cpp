/*
 * Keeps redirection as a thread-local flag: disabling sets it and returns the prior value, which
 * revert writes back, so nested pairs unwind in order. A 32-bit build counts as emulated, and its
 * view is redirected only while the flag is clear.
 */
#include "platform/win32/wow64.h"

namespace vexa::win32 {
namespace {

// Redirection switched off by the calling thread.
thread_local bool redirectionDisabled = false;

}  // namespace

bool isWow64Process() {
    return sizeof(void*) == 4;
}

Result<FsRedirection, Error> disableFsRedirection() {
    FsRedirection earlier{redirectionDisabled};
    redirectionDisabled = true;
    return earlier;
}

Status<Error> revertFsRedirection(FsRedirection earlier) {
    redirectionDisabled = earlier.wasDisabled;
    return {};
}

FileSystemView threadFileSystemView() {
    return isWow64Process() && !redirectionDisabled ? FileSystemView::kRedirected
                                                    : FileSystemView::kNative;
}

}  // namespace vexa::win32
