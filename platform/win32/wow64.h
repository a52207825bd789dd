// 32-bit processes on the 64-bit system.
//
// The system is a 64-bit one: a process of the 64-bit build is native, a process
// of the 32-bit build runs under emulation. For an emulated process the file-system
// redirector maps C:\Windows\System32 (and what lies below it) to
// C:\Windows\SysWOW64 in every path translation of a thread, unless that thread has
// switched redirection off. Left in place are the subfolders catroot, catroot2,
// driverstore, drivers\etc, logfiles and spool; C:\Windows\Sysnative names the native
// System32 for a redirected thread. Native processes see every path as it is.
//
// The redirection state belongs to the calling thread; a new thread starts with
// redirection on. The state is a plain thread-local flag (no destructor).
#pragma once

#include "platform/base/result.h"
#include "platform/win32/error.h"

namespace vexa::win32 {

// The calling process runs under 32-bit emulation on the 64-bit system.
bool isWow64Process();

// The earlier state, handed back to revertFsRedirection.
struct FsRedirection {
    bool wasDisabled = false;
};

// Switches redirection off for the calling thread. Also succeeds in a native
// process, where there is nothing to switch.
Result<FsRedirection, Error> disableFsRedirection();
// Restores the state that disableFsRedirection returned.
Status<Error> revertFsRedirection(FsRedirection earlier);

// How paths translate for the calling thread.
enum class FileSystemView {
    kNative,      // every path as it is
    kRedirected,  // System32 seen as SysWOW64 (an emulated process, redirection on)
};
FileSystemView threadFileSystemView();

}  // namespace vexa::win32
