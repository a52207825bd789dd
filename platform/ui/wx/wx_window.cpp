/*
 * Builds and drives one dialog window in wx. The constructor makes a FrameDialog, and build()
 * places one native control per template control, at dialog-unit positions converted with the
 * frame's font. Each control with an id gets handlers that forward clicks, selection changes and
 * edit changes to the Dialog. entries_ maps template ids to controls and their kinds; every
 * accessor looks an entry up by id and casts its window to the class build() made for that kind.
 * The bound handlers read alive_ and quiet_: alive_ drops events once destruction has begun.
 * quiet_, held by Quiet in deleteRow, clearRows and setRowState, drops the notifications that
 * programmatic row changes raise.
 */
#include "platform/ui/wx/wx_window.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/icon.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wx.h>

#include <algorithm>
#include <memory>

#include "platform/ui/dialog.h"
#include "platform/ui/wx/wx_backend.h"
#include "platform/ui/wx/wx_text.h"

namespace vexa::ui {
namespace {

// The size is in points and the face comes from WxBackend::resolveFace for the language. The
// weight is regular unless bold is set.
wxFont makeFont(const DialogFont& font, LangId language) {
    wxFontInfo info(font.pointSize);
    info.FaceName(fromUtf8(WxBackend::resolveFace(font, language)));
    if (font.bold) {
        info.Bold();
    }
    return wxFont(info);
}

// The dialog frame: caption, system menu and close box; no sizers, the controls
// sit where the template puts them. Knows when it has been shown and drawn.
class FrameDialog final : public wxDialog {
public:
    // timer_ is owned by the frame, so its timer events come to the frame's own handlers.
    FrameDialog(wxWindow* owner, const wxString& caption, std::uint32_t windowStyle)
        : wxDialog(owner, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize,
                   frameStyle(windowStyle)),
          timer_(this) {}

    // Without a caption the frame gets only a raised border, so a minimize box is added only when
    // there is a caption. For example, kMinimizeBox|kTopmost gives a caption, system menu, close
    // box, minimize box and stay-on-top.
    static long frameStyle(std::uint32_t windowStyle) {
        long st = (windowStyle & wstyle::kNoCaption) ? wxBORDER_RAISED
                                                     : wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX;
        if ((windowStyle & wstyle::kMinimizeBox) && !(windowStyle & wstyle::kNoCaption)) {
            st |= wxMINIMIZE_BOX;
        }
        if (windowStyle & wstyle::kTopmost) {
            st |= wxSTAY_ON_TOP;
        }
        return st;
    }

    // Once the frame is on screen and idle, waits `delayMs` for the X server to
    // have every control drawn and calls `shown` once.
    void reportShown(std::function<void()> shown, int delayMs) {
        shown_ = std::move(shown);
        // Idle events come again and again. The timer starts only when it is not already running
        // and nothing has been reported, so however many idle events arrive, shown_ is called at
        // most once.
        Bind(wxEVT_IDLE, [this, delayMs](wxIdleEvent& e) {
            e.Skip();
            if (shown_ && !timer_.IsRunning() && !reported_ && IsShownOnScreen()) {
                timer_.StartOnce(delayMs);
            }
        });
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            // reported_ is set before the call, so the callback cannot run a second time even if
            // it causes more events to be processed.
            if (!reported_ && shown_) {
                reported_ = true;
                shown_();
            }
        });
    }

    // Read by frameCloseEnabled and set by WxWindow::enableClose.
    bool closeEnabled = true;  // the system menu's Close item

    // Controls stay where the template puts them: no sizer, and a sole control is
    // not stretched over the client area as wx does by default.
    bool Layout() override { return true; }

private:
    wxTimer timer_;
    std::function<void()> shown_;
    bool reported_ = false;
};

}  // namespace

// A window that is not a FrameDialog, or a null one, counts as closable.
bool frameCloseEnabled(const wxWindow* frame) {
    const auto* f = dynamic_cast<const FrameDialog*>(frame);
    return f == nullptr || f->closeEnabled;
}

WxWindow::WxWindow(WxBackend& backend, Dialog& dialog, const DialogTemplate& tmpl, LangId language,
                   wxWindow* owner)
    : backend_(backend), dialog_(dialog), language_(language) {
    // The frame belongs to wx, not to this object: the destructor hands it to Destroy().
    auto* frame = new FrameDialog(owner, fromUtf8(tmpl.caption.in(language)), tmpl.windowStyle);
    frame_ = frame;
    // Kept for centre(), which checks kCentreScreen each time the window is shown.
    windowStyle_ = tmpl.windowStyle;
    build(tmpl, language);

    // About 300 ms after the frame is first idle on screen, the backend's shown() runs, which
    // writes the screenshot and calls its hook.
    frame->reportShown([this] { backend_.shown(dialog_); }, 300);

    frame_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
        // The toolkit never closes the frame by itself; the Dialog decides. A close that cannot be
        // vetoed is still only reported.
        if (e.CanVeto()) {
            e.Veto();
        }
        dialog_.userClose();  // nothing while Close is grayed
    });
    frame_->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
        if (!takesInput()) {
            return;  // a window that takes no input drops every key
        }
        const int code = e.GetKeyCode();
        const bool enter = code == WXK_RETURN || code == WXK_NUMPAD_ENTER;
        if (code != WXK_ESCAPE && !enter) {
            e.Skip();
            return;
        }
        // Enter in a multi-line edit stays a newline, because the key goes on to the control.
        const Entry* focused = find(focusedId());
        if (enter && focused != nullptr && focused->kind == ControlKind::kEdit &&
            (focused->style & style::kMultiline)) {
            e.Skip();
            return;
        }
        // Without dialog keys the key is dropped here: neither the toolkit's
        // default button nor its Escape handling may see it.
        if (dialog_.dialogKeys()) {
            dialog_.userKey(enter ? Key::kEnter : Key::kEscape, focusedId());
        }
    });
}

WxWindow::~WxWindow() {
    *alive_ = false;
    frame_->Hide();  // off the screen now; deleted when wx is next idle
    frame_->Destroy();
}

void WxWindow::build(const DialogTemplate& tmpl, LangId language) {
    // The font is set before any conversion, because dialog units are derived from the frame's
    // font. A different face therefore moves and resizes every control; for example, a 50x14 unit
    // button is sized from this font's average character width and height.
    frame_->SetFont(makeFont(tmpl.font(language), language));
    frame_->SetClientSize(frame_->ConvertDialogToPixels(wxSize(tmpl.cx, tmpl.cy)));
    entries_.reserve(tmpl.controls.size());
    for (const auto& c : tmpl.controls) {
        const wxPoint pos = frame_->ConvertDialogToPixels(wxPoint(c.rect.x, c.rect.y));
        const wxSize size = frame_->ConvertDialogToPixels(wxSize(c.rect.cx, c.rect.cy));
        // The text as given is kept in the entry; text() returns it for every kind except edits.
        const std::string text = c.text.in(language);
        const wxString label = fromUtf8(text);
        wxWindow* w = nullptr;
        switch (c.kind) {
            case ControlKind::kPushButton: {
                auto* b = new wxButton(frame_, wxID_ANY, label, pos, size);
                if (c.style & style::kDefault) {
                    b->SetDefault();
                }
                w = b;
                break;
            }
            case ControlKind::kCheckBox:
                w = new wxCheckBox(frame_, wxID_ANY, label, pos, size);
                break;
            case ControlKind::kGroupBox:
                w = new wxStaticBox(frame_, wxID_ANY, label, pos, size);
                break;
            case ControlKind::kStatic: {
                long st = wxST_NO_AUTORESIZE;
                st |= (c.style & style::kCenter)  ? wxALIGN_CENTRE_HORIZONTAL
                      : (c.style & style::kRight) ? wxALIGN_RIGHT
                                                  : wxALIGN_LEFT;
                if (c.style & style::kSunken) {
                    st |= wxBORDER_SUNKEN;
                }
                // Created empty and then given SetLabelText, which shows '&' literally instead of
                // reading it as a mnemonic mark.
                auto* t = new wxStaticText(frame_, wxID_ANY, wxString(), pos, size, st);
                t->SetLabelText(label);
                w = t;
                break;
            }
            case ControlKind::kEdit: {
                long st = 0;
                st |= (c.style & style::kMultiline) ? wxTE_MULTILINE : 0;
                st |= (c.style & style::kReadOnly) ? wxTE_READONLY : 0;
                w = new wxTextCtrl(frame_, wxID_ANY, label, pos, size, st);
                break;
            }
            case ControlKind::kComboBox:
                // A template gives a drop-down list the height of its open list;
                // closed, it takes the height the toolkit needs.
                w = new wxChoice(frame_, wxID_ANY, pos, wxSize(size.x, -1));
                break;
            case ControlKind::kListBox:
                w = new wxListBox(frame_, wxID_ANY, pos, size, 0, nullptr,
                                  (c.style & style::kSingleSelect) ? wxLB_SINGLE : wxLB_EXTENDED);
                break;
            case ControlKind::kListView:
                w = new wxListCtrl(frame_, wxID_ANY, pos, size,
                                   wxLC_REPORT | wxBORDER_SUNKEN |
                                       ((c.style & style::kSingleSelect) ? wxLC_SINGLE_SEL : 0));
                break;
        }
        // A disabled style from the template applies to every kind of control.
        if (c.style & style::kDisabled) {
            w->Disable();
        }
        entries_.push_back(Entry{c.id, c.kind, c.style, w, text});
        // Controls with the static id get no handlers, and find() never returns them.
        if (c.id != kIdStatic) {
            bindEvents(entries_.back());
        }
    }
}

void WxWindow::bindEvents(Entry& entry) {
    // The lambdas copy what they need instead of capturing this. alive is shared, so it can be
    // checked after this object is gone, and quiet_ is read only once alive says the object still
    // exists.
    const int id = entry.id;
    Dialog* dialog = &dialog_;
    std::shared_ptr<bool> alive = alive_;
    const bool* quiet = &quiet_;
    // Taken once, when the handlers are bound, and fixed for them from then on.
    const bool input = takesInput();
    auto notify = [dialog, id, alive, quiet, input](Notify code) {
        if (*alive && !*quiet && input) {
            dialog->userCommand(id, code);
        }
    };
    switch (entry.kind) {
        case ControlKind::kPushButton:
            entry.window->Bind(wxEVT_BUTTON,
                               [notify](wxCommandEvent&) { notify(Notify::kClicked); });
            break;
        case ControlKind::kCheckBox:
            entry.window->Bind(wxEVT_CHECKBOX,
                               [notify](wxCommandEvent&) { notify(Notify::kClicked); });
            break;
        case ControlKind::kComboBox:
            entry.window->Bind(wxEVT_CHOICE,
                               [notify](wxCommandEvent&) { notify(Notify::kSelChange); });
            break;
        case ControlKind::kListBox:
            entry.window->Bind(wxEVT_LISTBOX,
                               [notify](wxCommandEvent&) { notify(Notify::kSelChange); });
            entry.window->Bind(wxEVT_LISTBOX_DCLICK,
                               [notify](wxCommandEvent&) { notify(Notify::kDblClick); });
            break;
        case ControlKind::kListView: {
            // The row's change first (old state: the new one with the selection
            // flipped), then the selection change.
            auto changed = [dialog, id, alive, quiet](wxListEvent& e, bool selected) {
                if (!*alive || *quiet) {
                    return;
                }
                auto* list = static_cast<wxListCtrl*>(e.GetEventObject());
                const long row = e.GetIndex();
                const long s =
                    list->GetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
                const unsigned now = ((s & wxLIST_STATE_SELECTED) ? rowstate::kSelected : 0u) |
                                     ((s & wxLIST_STATE_FOCUSED) ? rowstate::kFocused : 0u);
                // For example, a select event on a row that is now selected and focused (now =
                // kSelected|kFocused) gives before = kFocused. A deselect of an unfocused row
                // gives now = 0 and before = kSelected.
                const unsigned before =
                    selected ? now & ~rowstate::kSelected : now | rowstate::kSelected;
                dialog->userItemChanged(id, ItemChange{static_cast<int>(row), before, now});
            };
            entry.window->Bind(wxEVT_LIST_ITEM_SELECTED, [notify, changed](wxListEvent& e) {
                changed(e, true);
                notify(Notify::kSelChange);
            });
            entry.window->Bind(wxEVT_LIST_ITEM_DESELECTED, [notify, changed](wxListEvent& e) {
                changed(e, false);
                notify(Notify::kSelChange);
            });
            // A double click anywhere in the control, rows or empty space: after the
            // list has updated its selection for the click.
            wxWindow* frame = frame_;
            for (wxWindow* child : entry.window->GetChildren()) {
                child->Bind(wxEVT_LEFT_DCLICK, [frame, notify](wxMouseEvent& e) {
                    e.Skip();
                    // e.Skip() lets the list handle the click, and CallAfter defers the
                    // notification until that has happened.
                    frame->CallAfter([notify] { notify(Notify::kDblClick); });
                });
            }
            break;
        }
        case ControlKind::kEdit: {
            auto* edit = static_cast<wxTextCtrl*>(entry.window);
            const bool upper = (entry.style & style::kUpperCase) != 0;
            // With kUpperCase, the text is rewritten with ChangeValue, which raises no second text
            // event, and the caret is put back at its old offset. The edit change is then notified
            // once.
            edit->Bind(wxEVT_TEXT, [notify, edit, upper](wxCommandEvent&) {
                if (upper) {
                    const std::string typed = toUtf8(edit->GetValue());
                    const std::string shown = upperCaseLetters(typed);
                    if (shown != typed) {
                        const long at = edit->GetInsertionPoint();
                        edit->ChangeValue(fromUtf8(shown));
                        edit->SetInsertionPoint(at);
                    }
                }
                notify(Notify::kEditChange);
            });
            break;
        }
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
            break;
    }
}

// A linear search in template order. The static id never matches, so every control without an id
// stays out of reach.
WxWindow::Entry* WxWindow::find(int id) {
    if (id == kIdStatic) {
        return nullptr;
    }
    for (auto& e : entries_) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

const WxWindow::Entry* WxWindow::find(int id) const {
    // Reuses the non-const search and hands the entry back as const.
    return const_cast<WxWindow*>(this)->find(id);
}

wxWindow* WxWindow::control(int id) const {
    const Entry* e = find(id);
    return e != nullptr ? e->window : nullptr;
}

int WxWindow::focusedId() const {
    // Walks from the focused window up to the frame, so focus inside a composite control, such as
    // a list's inner window, maps to that control's entry. No focus, or focus outside this frame,
    // gives kIdStatic.
    for (wxWindow* w = wxWindow::FindFocus(); w != nullptr && w != frame_; w = w->GetParent()) {
        for (const auto& e : entries_) {
            if (e.window == w) {
                return e.id;
            }
        }
    }
    return kIdStatic;
}

void WxWindow::setCaption(const std::string& text) {
    frame_->SetTitle(fromUtf8(text));
}

std::string WxWindow::caption() const {
    return toUtf8(frame_->GetTitle());
}

void WxWindow::setText(int id, const std::string& text) {
    Entry* e = find(id);
    if (e == nullptr) {
        return;
    }
    // The entry's text is updated for every kind, lists included, so text() returns it even where
    // nothing shows it.
    e->text = text;
    const wxString label = fromUtf8(text);
    switch (e->kind) {
        case ControlKind::kEdit:
            // ChangeValue raises no text event, so setting an edit's text does not notify an edit
            // change.
            static_cast<wxTextCtrl*>(e->window)->ChangeValue(label);
            break;
        case ControlKind::kStatic:
            static_cast<wxStaticText*>(e->window)->SetLabelText(label);
            break;
        case ControlKind::kComboBox:
        case ControlKind::kListBox:
        case ControlKind::kListView:
            break;
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
            // SetLabel reads '&' as a mnemonic mark, unlike the SetLabelText used for static
            // texts.
            e->window->SetLabel(label);
            break;
    }
}

std::string WxWindow::text(int id) const {
    const Entry* e = find(id);
    if (e == nullptr) {
        return {};
    }
    if (e->kind == ControlKind::kEdit) {
        // Only edits are read back from the control, since the user types into them; every other
        // kind returns the stored text.
        return toUtf8(static_cast<wxTextCtrl*>(e->window)->GetValue());
    }
    return e->text;
}

void WxWindow::enable(int id, bool enabled) {
    if (Entry* e = find(id)) {
        e->window->Enable(enabled);
    }
}

bool WxWindow::isEnabled(int id) const {
    const Entry* e = find(id);
    // IsThisEnabled reports the control's own state, regardless of whether its parent is disabled.
    return e != nullptr && e->window->IsThisEnabled();
}

void WxWindow::setChecked(int id, bool checked) {
    Entry* e = find(id);
    if (e != nullptr && e->kind == ControlKind::kCheckBox) {
        static_cast<wxCheckBox*>(e->window)->SetValue(checked);
    }
}

bool WxWindow::isChecked(int id) const {
    const Entry* e = find(id);
    return e != nullptr && e->kind == ControlKind::kCheckBox &&
           static_cast<wxCheckBox*>(e->window)->GetValue();
}

void WxWindow::setFocus(int id) {
    if (Entry* e = find(id)) {
        e->window->SetFocus();
    }
}

void WxWindow::setFont(int id, const DialogFont& font) {
    if (Entry* e = find(id)) {
        e->window->SetFont(makeFont(font, language_));
    }
}

void WxWindow::enableClose(bool enabled) {
    WindowPeer::enableClose(enabled);
    // The cast holds because the constructor always makes frame_ a FrameDialog.
    static_cast<FrameDialog*>(frame_)->closeEnabled = enabled;
    frame_->EnableCloseButton(enabled);
}

void WxWindow::centre() {
    // Centres on the screen when the style asks for it, when there is no owner, or when the owner
    // is not on screen; otherwise centres over the owner.
    if ((windowStyle_ & wstyle::kCentreScreen) || frame_->GetParent() == nullptr ||
        !frame_->GetParent()->IsShownOnScreen()) {
        frame_->CentreOnScreen();
    } else {
        frame_->CentreOnParent();
    }
}

// Only an XPM image is used, and the two unnamed arguments have no effect.
void WxWindow::setIcon(const IconImage& icon, int, bool) {
    if (icon.xpm != nullptr) {
        frame_->SetIcon(wxIcon(icon.xpm));
    }
}

int WxWindow::insertColumn(int id, int index, const Column& column) {
    Entry* e = find(id);
    if (e == nullptr || e->kind != ControlKind::kListView) {
        return -1;
    }
    auto* list = static_cast<wxListCtrl*>(e->window);
    const int count = list->GetColumnCount();
    // An out-of-range index appends; with 3 columns, for example, index 7 or -1 becomes 3.
    if (index < 0 || index > count) {
        index = count;
    }
    // Widths were chosen for the original platform's narrower dialog fonts: a
    // column is at least as wide as its header needs in the font shown.
    const wxString header = fromUtf8(column.text);
    // Adds 16 pixels to the header's text width. For example, a header 60 px wide needs 76 px, so
    // a template width of 50 becomes 76 and a width of 100 stays.
    const int needed = list->GetTextExtent(header).GetWidth() + 16;
    return static_cast<int>(
        list->InsertColumn(index, header, wxLIST_FORMAT_LEFT, std::max(column.width, needed)));
}

int WxWindow::columnCount(int id) const {
    const Entry* e = find(id);
    if (e == nullptr || e->kind != ControlKind::kListView) {
        return 0;
    }
    return static_cast<wxListCtrl*>(e->window)->GetColumnCount();
}

Column WxWindow::column(int id, int index) const {
    const Entry* e = find(id);
    if (e == nullptr || e->kind != ControlKind::kListView) {
        return {};
    }
    auto* list = static_cast<wxListCtrl*>(e->window);
    wxListItem item;
    item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
    // An out-of-range index or a failed read gives an empty Column.
    if (index < 0 || index >= list->GetColumnCount() || !list->GetColumn(index, item)) {
        return {};
    }
    return Column{toUtf8(item.GetText()), item.GetWidth()};
}

int WxWindow::insertRow(int id, int index, const std::string& text) {
    Entry* e = find(id);
    if (e == nullptr) {
        return -1;
    }
    // As in insertColumn, an index outside 0..count appends at the end.
    const int count = rowCount(id);
    if (index < 0 || index > count) {
        index = count;
    }
    const wxString label = fromUtf8(text);
    switch (e->kind) {
        case ControlKind::kComboBox:
            return static_cast<wxChoice*>(e->window)->Insert(label, static_cast<unsigned>(index));
        case ControlKind::kListBox:
            return static_cast<wxListBox*>(e->window)->Insert(label, static_cast<unsigned>(index));
        case ControlKind::kListView:
            return static_cast<int>(static_cast<wxListCtrl*>(e->window)->InsertItem(index, label));
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
            return -1;
    }
}

bool WxWindow::setCell(int id, int row, int column, const std::string& text) {
    Entry* e = find(id);
    // Rejects rows outside the list. rowCount is 0 for kinds that are not lists, so those kinds
    // return false here.
    if (e == nullptr || row < 0 || row >= rowCount(id) || column < 0) {
        return false;
    }
    const wxString label = fromUtf8(text);
    switch (e->kind) {
        case ControlKind::kComboBox:
            if (column != 0) {
                return false;
            }
            static_cast<wxChoice*>(e->window)->SetString(static_cast<unsigned>(row), label);
            return true;
        case ControlKind::kListBox:
            if (column != 0) {
                return false;
            }
            static_cast<wxListBox*>(e->window)->SetString(static_cast<unsigned>(row), label);
            return true;
        case ControlKind::kListView: {
            auto* list = static_cast<wxListCtrl*>(e->window);
            // A list view with no columns still accepts column 0.
            if (column >= std::max(1, list->GetColumnCount())) {
                return false;
            }
            return list->SetItem(row, column, label);
        }
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
            return false;
    }
}

std::string WxWindow::cell(int id, int row, int column) const {
    const Entry* e = find(id);
    if (e == nullptr || row < 0 || row >= rowCount(id) || column < 0) {
        return {};
    }
    switch (e->kind) {
        case ControlKind::kComboBox:
            return column == 0 ? toUtf8(static_cast<wxChoice*>(e->window)->GetString(
                                     static_cast<unsigned>(row)))
                               : std::string();
        case ControlKind::kListBox:
            return column == 0 ? toUtf8(static_cast<wxListBox*>(e->window)->GetString(
                                     static_cast<unsigned>(row)))
                               : std::string();
        case ControlKind::kListView: {
            auto* list = static_cast<wxListCtrl*>(e->window);
            if (column >= std::max(1, list->GetColumnCount())) {
                return {};
            }
            return toUtf8(list->GetItemText(row, column));
        }
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
            return {};
    }
}

int WxWindow::rowCount(int id) const {
    const Entry* e = find(id);
    if (e == nullptr) {
        return 0;
    }
    switch (e->kind) {
        case ControlKind::kComboBox:
            return static_cast<int>(static_cast<wxChoice*>(e->window)->GetCount());
        case ControlKind::kListBox:
            return static_cast<int>(static_cast<wxListBox*>(e->window)->GetCount());
        case ControlKind::kListView:
            return static_cast<int>(static_cast<wxListCtrl*>(e->window)->GetItemCount());
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
            return 0;
    }
}

bool WxWindow::deleteRow(int id, int row) {
    Entry* e = find(id);
    if (e == nullptr || row < 0 || row >= rowCount(id)) {
        return false;
    }
    // q marks the window quiet for this call, so handlers that check quiet_ drop the events the
    // deletion raises.
    Quiet q(quiet_);
    switch (e->kind) {
        case ControlKind::kComboBox:
            static_cast<wxChoice*>(e->window)->Delete(static_cast<unsigned>(row));
            return true;
        case ControlKind::kListBox:
            static_cast<wxListBox*>(e->window)->Delete(static_cast<unsigned>(row));
            return true;
        case ControlKind::kListView:
            return static_cast<wxListCtrl*>(e->window)->DeleteItem(row);
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
            return false;
    }
}

void WxWindow::clearRows(int id) {
    Entry* e = find(id);
    if (e == nullptr) {
        return;
    }
    Quiet q(quiet_);
    switch (e->kind) {
        case ControlKind::kComboBox:
            static_cast<wxChoice*>(e->window)->Clear();
            break;
        case ControlKind::kListBox:
            static_cast<wxListBox*>(e->window)->Clear();
            break;
        case ControlKind::kListView:
            static_cast<wxListCtrl*>(e->window)->DeleteAllItems();
            break;
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
            break;
    }
}

bool WxWindow::setRowState(int id, int row, unsigned mask, unsigned state) {
    Entry* e = find(id);
    if (e == nullptr || row < 0 || row >= rowCount(id)) {
        return false;
    }
    Quiet q(quiet_);
    // Selecting needs the bit in both mask and state. A mask without kSelected leaves the
    // selection as it is.
    const bool select = (state & mask & rowstate::kSelected) != 0;
    switch (e->kind) {
        case ControlKind::kComboBox: {
            auto* choice = static_cast<wxChoice*>(e->window);
            if (mask & rowstate::kSelected) {
                if (select) {
                    choice->SetSelection(row);
                } else if (choice->GetSelection() == row) {
                    choice->SetSelection(wxNOT_FOUND);
                }
            }
            return true;
        }
        case ControlKind::kListBox: {
            auto* list = static_cast<wxListBox*>(e->window);
            if (mask & rowstate::kSelected) {
                // A multi-select list sets or clears just this row. A single-select list acts like
                // the choice above.
                if (list->HasMultipleSelection()) {
                    list->SetSelection(row, select);
                } else if (select) {
                    list->SetSelection(row);
                } else if (list->GetSelection() == row) {
                    list->SetSelection(wxNOT_FOUND);
                }
            }
            return true;
        }
        case ControlKind::kListView: {
            long wxMask = 0;
            long wxState = 0;
            if (mask & rowstate::kSelected) {
                wxMask |= wxLIST_STATE_SELECTED;
                // Only the bits in mask are changed. kFocused has an effect only on list views.
                wxState |= (state & rowstate::kSelected) ? wxLIST_STATE_SELECTED : 0;
            }
            if (mask & rowstate::kFocused) {
                wxMask |= wxLIST_STATE_FOCUSED;
                wxState |= (state & rowstate::kFocused) ? wxLIST_STATE_FOCUSED : 0;
            }
            return static_cast<wxListCtrl*>(e->window)->SetItemState(row, wxState, wxMask);
        }
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
            return false;
    }
}

unsigned WxWindow::rowState(int id, int row) const {
    const Entry* e = find(id);
    if (e == nullptr || row < 0 || row >= rowCount(id)) {
        return 0;
    }
    switch (e->kind) {
        case ControlKind::kComboBox:
            // A choice or list box reports only kSelected, never kFocused.
            return static_cast<wxChoice*>(e->window)->GetSelection() == row ? rowstate::kSelected
                                                                            : 0u;
        case ControlKind::kListBox:
            return static_cast<wxListBox*>(e->window)->IsSelected(row) ? rowstate::kSelected : 0u;
        case ControlKind::kListView: {
            const long s = static_cast<wxListCtrl*>(e->window)->GetItemState(
                row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
            return ((s & wxLIST_STATE_SELECTED) ? rowstate::kSelected : 0u) |
                   ((s & wxLIST_STATE_FOCUSED) ? rowstate::kFocused : 0u);
        }
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
            return 0;
    }
}

void WxWindow::ensureVisible(int id, int row) {
    Entry* e = find(id);
    if (e == nullptr || row < 0 || row >= rowCount(id)) {
        return;
    }
    // A choice has no list on screen to scroll, so it falls through to the cases that do nothing.
    switch (e->kind) {
        case ControlKind::kListBox:
            static_cast<wxListBox*>(e->window)->EnsureVisible(row);
            break;
        case ControlKind::kListView:
            static_cast<wxListCtrl*>(e->window)->EnsureVisible(row);
            break;
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
        case ControlKind::kComboBox:
            break;
    }
}

void WxWindow::setExtendedStyle(int id, std::uint32_t mask, std::uint32_t styles) {
    Entry* e = find(id);
    if (e == nullptr || e->kind != ControlKind::kListView) {
        return;
    }
    // Only the masked bits change. For example, stored 0b101 with mask 0b011 and styles 0b010
    // gives 0b110.
    e->extendedStyle = (e->extendedStyle & ~mask) | (styles & mask);
    auto* list = static_cast<wxListCtrl*>(e->window);
    // Grid lines turn on both horizontal and vertical rules. Other extended bits are only stored
    // and returned by extendedStyle().
    const bool grid = (e->extendedStyle & lvx::kGridLines) != 0;
    list->SetSingleStyle(wxLC_HRULES, grid);
    list->SetSingleStyle(wxLC_VRULES, grid);
}

std::uint32_t WxWindow::extendedStyle(int id) const {
    const Entry* e = find(id);
    return e != nullptr ? e->extendedStyle : 0;
}

}  // namespace vexa::ui
