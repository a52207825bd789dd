/*
 * Keeps the one live Application reachable through an atomic pointer and joins the dialog thread's
 * call queue to the platform message queue. The constructor installs a pump that drains window
 * messages whenever the queue waits, and a wake hook that lets threads posting messages rouse it.
 * The destructor clears the wake hook, then shuts the queue, then the backend, then the pointer.
 * The four free functions run their backend call through the queue's invoke and return a default
 * when no Application exists.
 */
#include "platform/ui/application.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/ui/dialog.h"
#include "platform/win32/root.h"
#include "platform/win32/window.h"

namespace vexa::ui {
namespace {

// The Application alive; set and cleared on the dialog thread, read by any.
std::atomic<Application*> g_current{nullptr};

// A message was posted to a window of the dialog thread (on the posting thread).
void wakeDialogThread(void* ui) {
    // `ui` is the UiThread registered by the constructor; notify rouses its wait so the pump
    // dispatches the new message.
    static_cast<UiThread*>(ui)->notify();
}

}  // namespace

Application::Application(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)), title_(programTitle()) {
    // Published before the backend is attached, so current() already returns this object during
    // attach.
    g_current.store(this);
    // The dialogs' windows are the platform's windows of this thread: their
    // messages wait in its queue, and every wait of the dialog thread dispatches them.
    ui_.setMessagePump([this] { dispatchMessages(); });
    VexaSetMessageWake(&wakeDialogThread, &ui_);
    backend_->attach(*this);
}

Application::~Application() {
    // Cleared first so no posting thread reaches ui_ while it shuts down.
    VexaSetMessageWake(nullptr, nullptr);
    ui_.shutdown();
    backend_.reset();
    g_current.store(nullptr);
}

Application* Application::current() {
    return g_current.load();
}

const IconImage* Application::icon(int id) const {
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : &it->second;
}

void Application::postQuit(int code) {
    // Only the first code is kept: postQuit(3) then postQuit(5) leaves quitCode() at 3, yet the
    // backend is told to quit both times.
    if (!quitCode_) {
        quitCode_ = code;
    }
    backend_->quit();
}

void Application::dispatchMessages() {
    VexaMessage message;
    // Loops until the peek reports no message, so one call empties the queue as it stands.
    while (VexaPeekMessage(&message, nullptr, 0, 0, VEXA_PM_REMOVE) > 0) {
        // A quit posted to the thread rather than to a window carries no window; its wParam
        // becomes the exit code.
        if (message.window == nullptr && message.message == VEXA_WM_QUIT) {
            postQuit(static_cast<int>(message.wParam));
        } else {
            VexaDispatchMessage(&message);
        }
    }
}

void Application::removeWindow(Dialog* dialog) {
    // Erase-remove drops every entry of the dialog; one not listed leaves the vector unchanged.
    windows_.erase(std::remove(windows_.begin(), windows_.end(), dialog), windows_.end());
}

int messageBox(const std::string& text, const std::string& caption, unsigned flags, Dialog* owner) {
    Application* app = Application::current();
    int result = kIdCancel;
    if (app != nullptr) {
        app->ui().invoke([&] {
            // Resolved inside the call, on the dialog thread, since windows_ is read on that
            // thread only.
            Dialog* o = owner != nullptr ? owner : app->activeWindow();
            result =
                app->backend().messageBox(o, text, caption.empty() ? app->title() : caption, flags);
        });
    }
    return result;
}

std::optional<std::string> saveFileDialog(const SaveFileRequest& request, Dialog* owner) {
    Application* app = Application::current();
    std::optional<std::string> result;
    if (app != nullptr) {
        app->ui().invoke([&] {
            result = app->backend().saveFileDialog(owner != nullptr ? owner : app->activeWindow(),
                                                   request);
        });
    }
    return result;
}

bool shellOpen(const std::string& path) {
    Application* app = Application::current();
    bool done = false;
    if (app != nullptr) {
        app->ui().invoke([&] { done = app->backend().shellOpen(path); });
    }
    return done;
}

bool shellStart(const std::string& program, const std::string& argument) {
    Application* app = Application::current();
    bool done = false;
    if (app != nullptr) {
        app->ui().invoke([&] { done = app->backend().shellStart(program, argument); });
    }
    return done;
}

std::string programTitle() {
    // The stem drops both the directory and the extension.
    return win32::executablePath().stem().string();
}

}  // namespace vexa::ui
