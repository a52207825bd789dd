/*
 * Runs a dialog's window life: makeWindow has the backend build the peer, creates a platform
 * handle whose procedure routes to sendMessage, and registers with the Application; doModal and
 * create then call onInitDialog and run the backend's modal loop or show the dialog modeless;
 * destroyWindow undoes all of it. window_ is guarded by handleMu_ because postMessage and invoke
 * read it from other threads, while the rest runs on the dialog thread. Commands go to onCommand,
 * then the first matching binding, then onOK or onCancel.
 */
#include "platform/ui/dialog.h"

#include <algorithm>
#include <utility>

namespace vexa::ui {

// Any value outside the enum's cases gives "?".
const char* notifyName(Notify code) {
    switch (code) {
        case Notify::kClicked:
            return "clicked";
        case Notify::kSelChange:
            return "selection change";
        case Notify::kDblClick:
            return "double click";
        case Notify::kEditChange:
            return "edit change";
        case Notify::kItemChanged:
            return "item changed";
    }
    return "?";
}

Dialog::Dialog(const DialogTemplate& tmpl, Dialog* owner)
    : tmpl_(tmpl), layout_(&tmpl), owner_(owner), language_(resourceLanguage()) {}

Dialog::~Dialog() {
    destroyWindow();
}

bool Dialog::makeWindow() {
    Application* app = Application::current();
    // No window is made twice, without an Application, or once a quit is posted, so a dialog
    // started after postQuit never shows.
    if (app == nullptr || peer_ || app->quitPosted()) {
        return false;
    }
    language_ = windowLanguage();
    layout_ = &tmpl_.layout(language_);
    // Reset so a dialog shown again after ending starts unended with result 0.
    ended_ = false;
    result_ = 0;
    peer_ = app->backend().createWindow(*this, *layout_, language_,
                                        owner_ != nullptr ? owner_->peer() : nullptr);
    if (!peer_) {
        return false;
    }
    VexaWindow window = VexaCreateWindow(&Dialog::windowProc, this);
    // Without a handle the peer is dropped, leaving the dialog windowless as before.
    if (window == nullptr) {
        peer_.reset();
        return false;
    }
    {
        // Stored under the lock because postMessage and invoke read window_ from other threads.
        std::lock_guard<std::mutex> l(handleMu_);
        window_ = window;
    }
    // Registered last, so activeWindow only ever sees fully made dialogs.
    app->addWindow(this);
    return true;
}

int Dialog::doModal() {
    // Set before onInitDialog runs, so an endDialog called there takes the modal path and keeps
    // the window until doModal destroys it.
    modal_ = true;
    if (!makeWindow()) {
        modal_ = false;
        return -1;
    }
    Application* app = Application::current();
    onInitDialog();
    int result = result_;
    // When onInitDialog already ended the dialog, the loop is skipped: endDialog(kIdOk) there
    // makes doModal return kIdOk, or -1 if a quit was posted meanwhile.
    if (!ended_) {
        result = app->backend().runModal(*this);
    } else if (app->quitPosted()) {
        result = -1;
    }
    destroyWindow();
    modal_ = false;
    return result;
}

bool Dialog::create() {
    modal_ = false;
    if (!makeWindow()) {
        return false;
    }
    onInitDialog();
    // A modeless endDialog in onInitDialog destroys the window, so the dialog is not shown.
    if (ended_ || !peer_) {
        return false;
    }
    Application::current()->backend().showModeless(*this);
    return true;
}

void Dialog::destroyWindow() {
    if (!peer_) {
        return;
    }
    VexaWindow window = nullptr;
    {
        std::lock_guard<std::mutex> l(handleMu_);
        // Taken and cleared under the lock first, so from here postMessage and invoke see no
        // handle and fail.
        window = window_;
        window_ = nullptr;
    }
    VexaDestroyWindow(window);  // drops its queued messages
    if (Application* app = Application::current()) {
        // Calls other threads queued for this dialog are dropped before it leaves the
        // Application's list.
        app->ui().dropCalls(this);
        app->removeWindow(this);
    }
    // Reset last: a null peer is what marks the dialog windowless everywhere else.
    peer_.reset();
}

void Dialog::endDialog(int result) {
    // A second endDialog is ignored and the first result stays.
    if (!peer_ || ended_) {
        return;
    }
    ended_ = true;
    result_ = result;
    if (modal_) {
        Application::current()->backend().endModal(*this);
    } else {
        destroyWindow();
    }
}

void Dialog::setWindowText(const std::string& text) {
    if (peer_) {
        peer_->setCaption(text);
    }
}
std::string Dialog::windowText() const {
    return peer_ ? peer_->caption() : std::string();
}
void Dialog::setItemText(int id, const std::string& text) {
    if (peer_) {
        peer_->setText(id, text);
    }
}
std::string Dialog::itemText(int id) const {
    return peer_ ? peer_->text(id) : std::string();
}
void Dialog::enableItem(int id, bool enabled) {
    if (peer_) {
        peer_->enable(id, enabled);
    }
}
bool Dialog::isItemEnabled(int id) const {
    return peer_ && peer_->isEnabled(id);
}
void Dialog::checkItem(int id, bool checked) {
    if (peer_) {
        peer_->setChecked(id, checked);
    }
}
bool Dialog::isItemChecked(int id) const {
    return peer_ && peer_->isChecked(id);
}
void Dialog::setItemFont(int id, const DialogFont& font) {
    if (peer_) {
        peer_->setFont(id, font);
    }
}
void Dialog::gotoItem(int id) {
    if (peer_) {
        peer_->setFocus(id);
    }
}
void Dialog::enableSystemClose(bool enabled) {
    if (peer_) {
        peer_->enableClose(enabled);
    }
}
bool Dialog::isSystemCloseEnabled() const {
    return peer_ && peer_->closeEnabled();
}
void Dialog::setIcon(int iconId, bool big) {
    Application* app = Application::current();
    const IconImage* image = app != nullptr ? app->icon(iconId) : nullptr;
    if (peer_ && image != nullptr) {
        peer_->setIcon(*image, iconId, big);
    }
}

VexaWindow Dialog::windowHandle() const {
    std::lock_guard<std::mutex> l(handleMu_);
    return window_;
}

bool Dialog::postMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    // Handles are never used again once destroyed: a post racing with the
    // window's end fails or is dropped with the window's queued messages.
    VexaWindow window = windowHandle();
    return window != nullptr && VexaPostMessage(window, message, wParam, lParam) != 0;
}

std::intptr_t Dialog::windowProc(VexaWindow, std::uint32_t message, std::uintptr_t wParam,
                                 std::intptr_t lParam, void* user) {
    // Dispatched on the dialog thread while the window exists (destroyWindow, on
    // that thread, destroys the handle before the dialog goes).
    return static_cast<Dialog*>(user)->sendMessage(message, wParam, lParam);
}

std::intptr_t Dialog::sendMessage(std::uint32_t message, std::uintptr_t wParam,
                                  std::intptr_t lParam) {
    // The first binding for a message wins; unbound messages answer 0.
    for (const auto& binding : messages_) {
        if (binding.message == message) {
            return binding.handler(wParam, lParam);
        }
    }
    return 0;
}

bool Dialog::invoke(const std::function<void()>& call) {
    Application* app = Application::current();
    if (app == nullptr) {
        return false;
    }
    UiThread& ui = app->ui();
    // On the dialog thread the call runs at once, not queued.
    if (ui.onDialogThread()) {
        if (!peer_) {
            return false;
        }
        call();
        return true;
    }
    bool ran = false;
    std::shared_ptr<UiThread::Call> queued;
    {
        // Queued under the handle lock: destroyWindow, which takes it first, drops
        // every call queued before and none can be queued after.
        std::lock_guard<std::mutex> l(handleMu_);
        if (window_ == nullptr) {
            return false;
        }
        queued = ui.submit(
            [this, &call, &ran] {
                // Checked again when the call runs, since the window may have gone while it
                // waited; `ran` then stays false.
                if (peer_) {
                    call();
                    ran = true;
                }
            },
            this);
    }
    // True only when the wait succeeded and the call found a window.
    return ui.await(queued) && ran;
}

void Dialog::userCommand(int id, Notify code) {
    // A true return from onCommand consumes the command.
    if (onCommand(id, code)) {
        return;
    }
    for (const auto& binding : commands_) {
        if (binding.id == id && binding.code == code) {
            binding.handler();
            return;
        }
    }
    if (code == Notify::kClicked && id == kIdOk) {
        onOK();
    } else if (code == Notify::kClicked && id == kIdCancel) {
        onCancel();
    }
}

std::vector<unsigned> Dialog::rowStates(int id) const {
    std::vector<unsigned> states;
    if (peer_) {
        const int n = peer_->rowCount(id);
        states.reserve(static_cast<size_t>(n));
        for (int row = 0; row < n; ++row) {
            // Only the selected and focused bits are kept for comparison.
            states.push_back(peer_->rowState(id, row) & (rowstate::kSelected | rowstate::kFocused));
        }
    }
    return states;
}

void Dialog::rowStatesChanged(int id, const std::vector<unsigned>& before) {
    const std::vector<unsigned> after = rowStates(id);
    std::vector<ItemChange> changes;
    // Rows beyond the shorter snapshot are not compared, so added or removed rows report nothing.
    const size_t n = std::min(before.size(), after.size());
    // Rows that lost a bit are reported first, then rows that only gained: moving a single
    // selection from row 0 to row 2 reports row 0 before row 2.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t row = 0; row < n; ++row) {
            const bool lost = (before[row] & ~after[row]) != 0;
            if (before[row] != after[row] && lost == (pass == 0)) {
                changes.push_back({static_cast<int>(row), before[row], after[row]});
            }
        }
    }
    for (const ItemChange& change : changes) {
        // A handler may end the dialog; the remaining changes are then dropped.
        if (!peer_) {
            return;
        }
        userItemChanged(id, change);
    }
}

void Dialog::userItemChanged(int id, const ItemChange& change) {
    for (const auto& binding : itemChanges_) {
        if (binding.id == id) {
            binding.handler(change);
            return;
        }
    }
}

void Dialog::userClose() {
    // With Close grayed the user's close is ignored.
    if (peer_ && peer_->closeEnabled()) {
        onClose();
    }
}

void Dialog::userKey(Key key, int focusedId) {
    // With dialog keys off, Escape and Enter do nothing.
    if (!dialogKeys_) {
        return;
    }
    if (key == Key::kEscape) {
        userCommand(kIdCancel, Notify::kClicked);
        return;
    }
    // Enter clicks the focused push button if it is enabled; otherwise the first default-style
    // button, otherwise OK.
    const ControlTemplate* focused = layout_->control(focusedId);
    if (focused != nullptr && focusedId != kIdStatic && focused->kind == ControlKind::kPushButton &&
        isItemEnabled(focusedId)) {
        userCommand(focusedId, Notify::kClicked);
        return;
    }
    for (const auto& c : layout_->controls) {
        if (c.kind == ControlKind::kPushButton && (c.style & style::kDefault) &&
            c.id != kIdStatic) {
            if (isItemEnabled(c.id)) {
                userCommand(c.id, Notify::kClicked);
            }
            // Returns even when that default button is disabled, so Enter then clicks nothing.
            return;
        }
    }
    userCommand(kIdOk, Notify::kClicked);
}

}  // namespace vexa::ui
