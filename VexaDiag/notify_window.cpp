/*
 * Runs a platform window on a thread of its own and relays every message the window receives to a
 * dialog. create waits on a promise until the window exists. The thread pumps messages until
 * kEndLoop arrives for its window. The destructor posts that message and joins, and the window is
 * destroyed on its own thread.
 */
#include "VexaDiag/notify_window.h"

#include <future>

#include "platform/ui/dialog.h"

namespace vexa::diag {
namespace {

// Posted by the destructor: the window's thread leaves its loop.
constexpr uint32_t kEndLoop = 0x7FF0;

}  // namespace

std::unique_ptr<NotifyWindow> NotifyWindow::create(ui::Dialog& dialog) {
    std::unique_ptr<NotifyWindow> w(new NotifyWindow(dialog));
    std::promise<VexaWindow> made;
    std::future<VexaWindow> window = made.get_future();
    NotifyWindow* self = w.get();
    // made is captured by reference, and the thread uses it only before window.get() returns in
    // create.
    w->thread_ = std::thread([self, &made] {
        VexaWindow own = VexaCreateWindow(&NotifyWindow::procedure, self);
        made.set_value(own);
        if (own == nullptr) {
            return;
        }
        VexaMessage m;
        while (VexaGetMessage(&m, nullptr, 0, 0) > 0) {
            if (m.window == own && m.message == kEndLoop) {
                break;
            }
            VexaDispatchMessage(&m);
        }
        VexaDestroyWindow(own);
    });
    w->window_ = window.get();
    // On a null window the thread has already returned, so the join is immediate and nothing is
    // left for the destructor to join.
    if (w->window_ == nullptr) {
        w->thread_.join();
        return nullptr;
    }
    return w;
}

NotifyWindow::~NotifyWindow() {
    if (thread_.joinable()) {
        VexaPostMessage(window_, kEndLoop, 0, 0);
        thread_.join();
    }
}

intptr_t NotifyWindow::procedure(VexaWindow, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                 void* user) {
    static_cast<NotifyWindow*>(user)->dialog_.postMessage(message, wParam, lParam);
    return 0;
}

}  // namespace vexa::diag
