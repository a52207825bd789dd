/*
 * Implements the Backend with no display: each dialog's window is a HeadlessWindow built from its
 * template, and a modal loop alternates serving the dialog thread's queued calls with letting the
 * driver play the user. Without a driver, loops only serve calls and boxes answer at once; once
 * the driver reports failure, loops and boxes return kIdCancel and save dialogs return nothing.
 * runModal and quit dereference app_, so attach must come first.
 */
#include "platform/ui/headless/headless_backend.h"

#include "platform/ui/application.h"
#include "platform/ui/dialog.h"

namespace vexa::ui {

HeadlessBackend::HeadlessBackend(std::unique_ptr<HeadlessDriver> driver)
    : driver_(std::move(driver)) {}

HeadlessBackend::~HeadlessBackend() {
    // The driver is detached while the backend still exists, before unique_ptr destroys it.
    if (driver_) {
        driver_->detach();
    }
}

HeadlessWindow* HeadlessBackend::windowOf(const Dialog& dialog) {
    return dynamic_cast<HeadlessWindow*>(dialog.peer());
}

void HeadlessBackend::attach(Application& app) {
    app_ = &app;
    if (driver_) {
        driver_->attach(app);
    }
}

std::unique_ptr<WindowPeer> HeadlessBackend::createWindow(Dialog&, const DialogTemplate& tmpl,
                                                          LangId language, WindowPeer*) {
    return std::make_unique<HeadlessWindow>(tmpl, language);
}

// Each pass serves pending calls first, then checks ended() before quitPosted(), so a dialog ended
// by a served call returns its own result even when a quit was posted too.
int HeadlessBackend::runModal(Dialog& dialog) {
    auto over = [&] { return dialog.ended() || app_->quitPosted(); };
    for (;;) {
        app_->ui().serve();
        if (dialog.ended()) {
            return dialog.result();
        }
        if (app_->quitPosted()) {
            return -1;
        }
        // Nothing but served calls can end the dialog here, so it blocks serving until `over`
        // holds; the next pass then returns the result or -1.
        if (!driver_) {
            app_->ui().serveUntil(over);
            continue;
        }
        // Checked before every action, so a driver that failed during its previous act ends the
        // loop with kIdCancel.
        if (driver_->failed()) {
            return kIdCancel;
        }
        driver_->act(dialog);
    }
}

void HeadlessBackend::endModal(Dialog&) {
    // The loop sees dialog.ended() after the handler that ended it returns.
}

void HeadlessBackend::showModeless(Dialog&) {}

void HeadlessBackend::quit() {
    // Wakes the dialog thread's wait, so a loop blocked in serveUntil re-checks `over` and sees
    // the posted quit.
    app_->ui().notify();
}

int HeadlessBackend::messageBox(Dialog*, const std::string& text, const std::string& caption,
                                unsigned flags) {
    if (!driver_) {
        // Only a box whose buttons are OK alone gets kIdOk; for example, an OK/Cancel box answers
        // kIdCancel.
        return (flags & mb::kButtonsMask) == mb::kOk ? kIdOk : kIdCancel;
    }
    if (driver_->failed()) {
        return kIdCancel;
    }
    return driver_->messageBox(text, caption, flags);
}

std::optional<std::string> HeadlessBackend::saveFileDialog(Dialog*,
                                                           const SaveFileRequest& request) {
    if (!driver_ || driver_->failed()) {
        return std::nullopt;
    }
    return driver_->saveFileDialog(request);
}

// Nothing is opened or started: the driver is told, if there is one, and the call reports success.
bool HeadlessBackend::shellOpen(const std::string& path) {
    if (driver_) {
        driver_->opened(path);
    }
    return true;
}

bool HeadlessBackend::shellStart(const std::string& program, const std::string& argument) {
    if (driver_) {
        driver_->started(program, argument);
    }
    return true;
}

}  // namespace vexa::ui
