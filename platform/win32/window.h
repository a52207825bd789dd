// Windows and message queues of the user-mode services: the window handles that
// the library posts its notification messages to and that the tools' dialogs
// are built on. The interface is the C one of vexa_window.h (installed for
// application programs next to vexa.h); it lives in its own shared library,
// libvexawindow.so (target vexa_window), so that a program, the board library
// and the tools share one table of windows per process.
//
// Threads: a window belongs to the thread that made it and is destroyed with
// it; posting queues a message from any thread; the owning thread takes its
// messages (VexaGetMessage, VexaPeekMessage) and dispatches them to the window
// procedure (VexaDispatchMessage).
#pragma once

#include "platform/win32/vexa_window.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the posting thread after a message was queued for a window of the
 * thread that set it. */
typedef void (*VexaWakeProc)(void* user);

/* For a thread that waits in a loop of its own instead of VexaGetMessage (the
 * dialog layer's dialog thread): after every message posted to one of the calling
 * thread's windows, `wake(user)` is called on the posting thread, under the
 * window table's and the queue's locks, so it must take no lock that is held
 * around a call into this library. NULL removes it; once this returns, the old
 * function is no longer running and will not be called again. */
VEXA_WINDOW_EXPORT void VexaSetMessageWake(VexaWakeProc wake, void* user);

#ifdef __cplusplus
}
#endif
