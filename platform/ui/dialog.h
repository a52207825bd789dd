// A dialog: a template (controls by number, texts in both languages, layout in
// dialog units) plus a class whose handlers are bound by control number and
// notification, or by message number, in its message map.
//
//   class CMyDlg : public ui::Dialog {
//   public:
//       CMyDlg() : Dialog(kTemplate) {
//           messageMap({ui::onClicked(1004, &CMyDlg::onSetup),
//                       ui::onNotify(1000, ui::Notify::kDblClick, &CMyDlg::onPick),
//                       ui::onMessage(0x9001, &CMyDlg::onErrorStatus)});
//       }
//       ...
//   };
//   int result = CMyDlg().doModal();
//
// Everything runs on the dialog thread except postMessage and invoke. The user's
// actions reach the dialog through userCommand, userClose and userKey (called by
// the backends and the script runner): a bound handler runs; otherwise Clicked of
// kIdOk calls onOK and of kIdCancel onCancel; closing the window (the system
// menu's Close) calls onClose, which by default acts as kIdCancel. Enter clicks
// the focused push button, else the default push button, else kIdOk; Escape is
// kIdCancel; a dialog that turned its dialog keys off (setDialogKeys(false))
// leaves both keys to the focused control, so neither clicks nor closes anything.
//
// A list view's rows notify onItemChanged handlers of every change of their
// selected and focused states, with the row and its old and new state, whether
// the user or the program (ListView::setItemState) made it, as the handler runs;
// kSelChange stays the user's alone.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/application.h"
#include "platform/ui/backend.h"
#include "platform/ui/controls.h"
#include "platform/ui/resources.h"
#include "platform/win32/window.h"

namespace vexa::ui {

// Notifications of a control, as the user causes them.
enum class Notify : std::uint8_t {
    kClicked,      // push button, check box
    kSelChange,    // combo box, list box, list view: the selection changed
    kDblClick,     // list box, list view (anywhere in the control, rows or empty space)
    kEditChange,   // edit: the user changed the text
    kItemChanged,  // list view: a row's selected or focused state changed (onItemChanged)
};
const char* notifyName(Notify code);

enum class Key : std::uint8_t { kEnter, kEscape };

// A list view row's state change (rowstate:: bits).
struct ItemChange {
    int row = -1;
    unsigned oldState = 0;
    unsigned newState = 0;

    // The row went from not selected to selected.
    bool selected() const {
        return (oldState & rowstate::kSelected) == 0 && (newState & rowstate::kSelected) != 0;
    }
};

class Dialog;

template <class D>
struct MessageMapEntry {
    bool isMessage = false;
    int id = 0;
    Notify code = Notify::kClicked;
    std::uint32_t message = 0;
    void (D::*command)() = nullptr;
    void (D::*itemChanged)(const ItemChange&) = nullptr;
    std::intptr_t (D::*handler)(std::uintptr_t, std::intptr_t) = nullptr;
};

template <class D>
MessageMapEntry<D> onNotify(int id, Notify code, void (D::*fn)()) {
    MessageMapEntry<D> e;
    e.id = id;
    e.code = code;
    e.command = fn;
    return e;
}
template <class D>
MessageMapEntry<D> onClicked(int id, void (D::*fn)()) {
    return onNotify(id, Notify::kClicked, fn);
}
template <class D>
MessageMapEntry<D> onItemChanged(int id, void (D::*fn)(const ItemChange&)) {
    MessageMapEntry<D> e;
    e.id = id;
    e.code = Notify::kItemChanged;
    e.itemChanged = fn;
    return e;
}
template <class D>
MessageMapEntry<D> onMessage(std::uint32_t message,
                             std::intptr_t (D::*fn)(std::uintptr_t, std::intptr_t)) {
    MessageMapEntry<D> e;
    e.isMessage = true;
    e.message = message;
    e.handler = fn;
    return e;
}

class Dialog {
public:
    // The template must outlive the dialog. `owner`: the dialog whose window owns this one.
    explicit Dialog(const DialogTemplate& tmpl, Dialog* owner = nullptr);
    virtual ~Dialog();  // destroys the window when it still exists
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Makes the window (texts in resourceLanguage()), runs onInitDialog, shows it and
    // runs a modal loop until endDialog; destroys the window and returns the result.
    // -1 when a quit was posted; kIdCancel when the script driving it failed.
    int doModal();
    // Modeless: makes the window, runs onInitDialog and shows it. False when a quit
    // was posted or a window exists already.
    bool create();
    void destroyWindow();
    // Ends the dialog with `result`: a modal loop returns it; a modeless window is
    // destroyed.
    void endDialog(int result);

    bool hasWindow() const { return peer_ != nullptr; }
    bool ended() const { return ended_; }
    int result() const { return result_; }
    bool isModal() const { return modal_; }
    // The template of the window's language (see DialogTemplate::layout).
    const DialogTemplate& dialogTemplate() const { return *layout_; }
    LangId language() const { return language_; }
    Dialog* owner() const { return owner_; }

    // Controls.
    void setWindowText(const std::string& text);
    std::string windowText() const;
    void setItemText(int id, const std::string& text);
    std::string itemText(int id) const;
    void enableItem(int id, bool enabled);
    bool isItemEnabled(int id) const;
    void checkItem(int id, bool checked);
    bool isItemChecked(int id) const;
    void setItemFont(int id, const DialogFont& font);
    void gotoItem(int id);
    // Enables or grays the system menu's Close item: while it is gray the user
    // cannot close the window (close box, system menu, the script's `close`).
    void enableSystemClose(bool enabled);
    bool isSystemCloseEnabled() const;
    // Sets the window's big or small icon from the Application's icon `iconId`.
    void setIcon(int iconId, bool big);
    ComboBox combo(int id) { return ComboBox(peer_.get(), id); }
    ListBox listBox(int id) { return ListBox(peer_.get(), id); }
    ListView listView(int id) { return ListView(peer_.get(), id, this); }

    // The dialog's window in the platform's window services (vexa_window.h), null
    // without a window: a window of the dialog thread whose procedure runs the
    // bound message handlers. Messages anyone posts to it with VexaPostMessage (the
    // library's QOR_MSG_ERROR_STATUS, a worker's own) reach them on the dialog
    // thread in every wait of that thread, whichever backend.
    VexaWindow windowHandle() const;
    // Any thread: VexaPostMessage to windowHandle(); false when there is no window
    // (a message still queued when the window goes is dropped).
    bool postMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
    // Dialog thread: runs the bound handler now; 0 when none.
    std::intptr_t sendMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
    // Any thread: runs `call` on the dialog thread while the window exists and waits
    // for it (see UiThread::invoke); false when it did not run. Once the window is
    // destroyed, calls waiting for it return false and new ones return at once.
    bool invoke(const std::function<void()>& call);

    // Whether Enter and Escape act as dialog keys (the default) or go to the
    // focused control only.
    void setDialogKeys(bool on) { dialogKeys_ = on; }
    bool dialogKeys() const { return dialogKeys_; }

    // The selected and focused states of every row of list view `id`.
    std::vector<unsigned> rowStates(int id) const;
    // Row states of list view `id` changed from `before`: the onItemChanged handler
    // runs for each row whose state differs, the rows that lost bits first.
    void rowStatesChanged(int id, const std::vector<unsigned>& before);

    // The user's actions (backends and the script runner).
    void userCommand(int id, Notify code);
    // The user changed a list view row's state (backends whose controls report
    // one row at a time); runs the onItemChanged handler.
    void userItemChanged(int id, const ItemChange& change);
    void userClose();
    // `focusedId`: the control that has the focus (kIdStatic for none).
    void userKey(Key key, int focusedId);

    // The window, for backends; null without one.
    WindowPeer* peer() const { return peer_.get(); }

protected:
    // After the window is made, before it is shown. True: the default focus.
    virtual bool onInitDialog() { return true; }
    virtual void onOK() { endDialog(kIdOk); }
    virtual void onCancel() { endDialog(kIdCancel); }
    virtual void onClose() { userCommand(kIdCancel, Notify::kClicked); }
    // Every user command before the message map: true when it was handled (a
    // property sheet routes its pages' controls here).
    virtual bool onCommand(int /*id*/, Notify /*code*/) { return false; }
    // The language the window's texts and font are taken in when it is made; by
    // default the dialog thread's UI language (a property page has one of its own).
    virtual LangId windowLanguage() const { return resourceLanguage(); }

    template <class D>
    void messageMap(std::initializer_list<MessageMapEntry<D>> entries) {
        D* self = static_cast<D*>(this);
        for (const auto& e : entries) {
            if (e.isMessage) {
                auto fn = e.handler;
                messages_.push_back({e.message, [self, fn](std::uintptr_t w, std::intptr_t l) {
                                         return (self->*fn)(w, l);
                                     }});
            } else if (e.itemChanged != nullptr) {
                auto fn = e.itemChanged;
                itemChanges_.push_back(
                    {e.id, [self, fn](const ItemChange& change) { (self->*fn)(change); }});
            } else {
                auto fn = e.command;
                commands_.push_back({e.id, e.code, [self, fn] { (self->*fn)(); }});
            }
        }
    }

private:
    struct CommandBinding {
        int id;
        Notify code;
        std::function<void()> handler;
    };
    struct ItemChangeBinding {
        int id;
        std::function<void(const ItemChange&)> handler;
    };
    struct MessageBinding {
        std::uint32_t message;
        std::function<std::intptr_t(std::uintptr_t, std::intptr_t)> handler;
    };
    bool makeWindow();
    static std::intptr_t windowProc(VexaWindow window, std::uint32_t message, std::uintptr_t wParam,
                                    std::intptr_t lParam, void* user);

    const DialogTemplate& tmpl_;
    const DialogTemplate* layout_;  // tmpl_ in the window's language
    Dialog* owner_;
    LangId language_;
    std::unique_ptr<WindowPeer> peer_;
    // Guards window_ (the handle's value): postMessage reads it and invoke queues
    // its call under it, on any thread. Taken before the UiThread's lock, never
    // after; no call into the window services is made under it.
    mutable std::mutex handleMu_;
    VexaWindow window_ = nullptr;
    bool ended_ = false;
    bool modal_ = false;
    bool dialogKeys_ = true;
    int result_ = 0;
    std::vector<CommandBinding> commands_;
    std::vector<ItemChangeBinding> itemChanges_;
    std::vector<MessageBinding> messages_;
};

}  // namespace vexa::ui
