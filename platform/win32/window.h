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
