// The platform window the library posts QOR_MSG_ERROR_STATUS to, joined to a
// dialog: every message the window receives is posted on to the dialog's message
// map (Dialog::postMessage), so it is handled on the dialog thread.
//
// The window belongs to a thread of its own that takes its messages; the thread
// ends when the NotifyWindow is destroyed (any thread but that one).
#pragma once

#include <memory>
#include <thread>

#include "platform/win32/vexa_window.h"

namespace vexa::ui {
class Dialog;
}

namespace vexa::diag {

class NotifyWindow {
public:
    // Null when no window can be made.
    static std::unique_ptr<NotifyWindow> create(ui::Dialog& dialog);
    ~NotifyWindow();
    NotifyWindow(const NotifyWindow&) = delete;
    NotifyWindow& operator=(const NotifyWindow&) = delete;

    VexaWindow handle() const { return window_; }

private:
    explicit NotifyWindow(ui::Dialog& dialog) : dialog_(dialog) {}
    static intptr_t procedure(VexaWindow window, uint32_t message, uintptr_t wParam,
                              intptr_t lParam, void* user);

    ui::Dialog& dialog_;
    VexaWindow window_ = nullptr;  // written by the window's thread before create returns
    std::thread thread_;
};

}  // namespace vexa::diag
