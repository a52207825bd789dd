/*
 * vexa_window.h: windows and their message queues for programs on the QORNET board
 * library (libvexawindow.so). The library posts its notification messages
 * (QOR_MSG_INPUT_CHANGE, QOR_MSG_ERROR_STATUS) to a window named with
 * QorNotifyInputChange / QorNotifyErrorStatus; a program without a user interface
 * makes a message-only window with VexaCreateWindow and runs a message loop:
 *
 *     static intptr_t proc(VexaWindow w, uint32_t msg, uintptr_t wp, intptr_t lp, void* user) {
 *         if (msg == QOR_MSG_INPUT_CHANGE) { ... }
 *         return 0;
 *     }
 *     VexaWindow w = VexaCreateWindow(proc, NULL);
 *     QorNotifyInputChange(id, 0x205, 0, 3, w);
 *     VexaMessage m;
 *     while (VexaGetMessage(&m, NULL, 0, 0) > 0) VexaDispatchMessage(&m);
 *
 * Threads: a window belongs to the thread that made it. Any thread of the process
 * may post to any window; the message waits in the owning thread's queue until
 * that thread takes it with VexaGetMessage or VexaPeekMessage. A thread's windows
 * are destroyed when the thread ends. Messages of one window come out in the order
 * they were posted.
 *
 * Self-contained: needs only standard headers; usable from C and C++.
 */
#ifndef VEXA_WINDOW_H
#define VEXA_WINDOW_H

#include <stdint.h>

#if defined(VEXA_BUILDING_WINDOW)
#define VEXA_WINDOW_EXPORT __attribute__((visibility("default")))
#else
#define VEXA_WINDOW_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A window handle (the same type as QorWindowHandle of vexa.h); NULL is no window. */
typedef void* VexaWindow;

/* The procedure of a window: runs on the thread that dispatches the message. */
typedef intptr_t (*VexaWindowProc)(VexaWindow window, uint32_t message, uintptr_t wParam,
                                   intptr_t lParam, void* user);

typedef struct VexaMessage {
    VexaWindow window; /* NULL for a message posted to the thread (VEXA_WM_QUIT) */
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    uint64_t time; /* milliseconds of the monotonic clock when it was posted */
} VexaMessage;

/* Posted by VexaPostQuitMessage; VexaGetMessage answers it with 0. */
#define VEXA_WM_QUIT 0x0012u
/* A thread's queue holds at most this many posted messages; posting to a full
 * queue fails. */
#define VEXA_MAX_POSTED_MESSAGES 10000u
/* VexaWaitMessage without a time limit. */
#define VEXA_INFINITE 0xFFFFFFFFu
/* VexaPeekMessage: take the message out of the queue, or leave it there. */
#define VEXA_PM_NOREMOVE 0u
#define VEXA_PM_REMOVE 1u

/* A message-only window owned by the calling thread; `proc` (may be NULL: messages
 * are then taken but not handled) gets `user` with every message. NULL when no
 * window can be made. */
VEXA_WINDOW_EXPORT VexaWindow VexaCreateWindow(VexaWindowProc proc, void* user);

/* Destroys a window of the calling thread; its queued messages are dropped.
 * 0 when `window` is no window or belongs to another thread. */
VEXA_WINDOW_EXPORT int VexaDestroyWindow(VexaWindow window);

/* 1 while `window` is a window. */
VEXA_WINDOW_EXPORT int VexaIsWindow(VexaWindow window);

/* Identifier of the thread that owns `window` (the kernel thread id), 0 for none. */
VEXA_WINDOW_EXPORT uint32_t VexaWindowThreadId(VexaWindow window);

/* Queues a message for `window` from any thread and returns at once. 0 when
 * `window` is no window or its thread's queue is full. */
VEXA_WINDOW_EXPORT int VexaPostMessage(VexaWindow window, uint32_t message, uintptr_t wParam,
                                       intptr_t lParam);

/* Queues VEXA_WM_QUIT (wParam = exitCode) for the calling thread. */
VEXA_WINDOW_EXPORT void VexaPostQuitMessage(int exitCode);

/* Takes the calling thread's next message for `window` (NULL: any window of the
 * thread, and thread messages) whose number lies in first..last (0, 0: any),
 * waiting until there is one. 1 for a message, 0 for VEXA_WM_QUIT, -1 when
 * `window` is given and is not a window of the calling thread, or `message` is NULL. */
VEXA_WINDOW_EXPORT int VexaGetMessage(VexaMessage* message, VexaWindow window, uint32_t first,
                                      uint32_t last);

/* Like VexaGetMessage without waiting: 1 when a message was there (taken out with
 * VEXA_PM_REMOVE, left with VEXA_PM_NOREMOVE), 0 otherwise. */
VEXA_WINDOW_EXPORT int VexaPeekMessage(VexaMessage* message, VexaWindow window, uint32_t first,
                                       uint32_t last, uint32_t remove);

/* Waits at most `milliseconds` (VEXA_INFINITE: without limit) until the calling
 * thread's queue holds a message: 1 when it does, 0 on time-out. */
VEXA_WINDOW_EXPORT int VexaWaitMessage(uint32_t milliseconds);

/* Calls the procedure of the message's window on the calling thread and returns
 * its result; 0 when the window is gone or has no procedure. */
VEXA_WINDOW_EXPORT intptr_t VexaDispatchMessage(const VexaMessage* message);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_WINDOW_H */
