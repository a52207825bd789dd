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
// kIdCancel.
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

namespace vexa::ui {

// Notifications of a control, as the user causes them.
enum class Notify : std::uint8_t {
    kClicked,     // push button, check box
    kSelChange,   // combo box, list box, list view: the selection changed
    kDblClick,    // list box, list view (anywhere in the control, rows or empty space)
    kEditChange,  // edit: the user changed the text
};
const char* notifyName(Notify code);

enum class Key : std::uint8_t { kEnter, kEscape };

class Dialog;

template <class D>
struct MessageMapEntry {
    bool isMessage = false;
    int id = 0;
    Notify code = Notify::kClicked;
    std::uint32_t message = 0;
    void (D::*command)() = nullptr;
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
    const DialogTemplate& dialogTemplate() const { return tmpl_; }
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
    // Sets the window's big or small icon from the Application's icon `iconId`.
    void setIcon(int iconId, bool big);
    ComboBox combo(int id) { return ComboBox(peer_.get(), id); }
    ListBox listBox(int id) { return ListBox(peer_.get(), id); }
    ListView listView(int id) { return ListView(peer_.get(), id); }

    // Any thread: queues `message` for the dialog's bound handler; dropped when the
    // window is gone by the time it is delivered.
    void postMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
    // Dialog thread: runs the bound handler now; 0 when none.
    std::intptr_t sendMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
    // Any thread: runs `call` on the dialog thread while the window exists and waits
    // for it (see UiThread::invoke); false when it did not run. Once the window is
    // destroyed, calls waiting for it return false and new ones return at once.
    bool invoke(const std::function<void()>& call);

    // The user's actions (backends and the script runner).
    void userCommand(int id, Notify code);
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
    struct MessageBinding {
        std::uint32_t message;
        std::function<std::intptr_t(std::uintptr_t, std::intptr_t)> handler;
    };
    // One per window; lives as long as any posted message refers to it. `dialog`
    // is null once the window is gone; it is read and written on the dialog thread only.
    struct Handle {
        Dialog* dialog = nullptr;
    };
    std::shared_ptr<Handle> currentHandle() const;

    bool makeWindow();

    const DialogTemplate& tmpl_;
    Dialog* owner_;
    LangId language_;
    std::unique_ptr<WindowPeer> peer_;
    // Guards handle_ (the pointer): postMessage copies it and invoke queues its call
    // under it, on any thread. Taken before the UiThread's lock, never after.
    mutable std::mutex handleMu_;
    std::shared_ptr<Handle> handle_;
    bool ended_ = false;
    bool modal_ = false;
    int result_ = 0;
    std::vector<CommandBinding> commands_;
    std::vector<MessageBinding> messages_;
};

}  // namespace vexa::ui
