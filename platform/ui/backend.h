// What a window system does for the dialog layer. Two implementations: wx (real
// windows) and headless (the same controls in memory, driven by a script or a test).
//
// Every call is made on the dialog thread (the thread that made the Application).
// Calls queued for that thread by others (UiThread) wake a backend's own loop
// through UiThread::setWakeHook.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/resources.h"

namespace vexa::ui {

class Dialog;

// A list column (list views).
struct Column {
    std::string text;
    int width = 0;  // pixels
};

// State bits of a row of a list-like control.
namespace rowstate {
inline constexpr unsigned kSelected = 1u;
inline constexpr unsigned kFocused = 2u;
}  // namespace rowstate

// The window of one dialog, made from its template by the backend. Controls are
// addressed by number; a number that names no control of the window is ignored by
// setters and gives empty/false/0 from getters. Programmatic changes send no
// notifications to the dialog (only the user's actions do).
//
// Rows: combo boxes and list boxes have rows of one cell; list views rows of as
// many cells as columns. Row indexes count from 0; inserting at -1 or past the end
// appends. A combo box has at most one selected row (its current selection); so
// has a list box or list view with style::kSingleSelect.
class WindowPeer {
public:
    virtual ~WindowPeer() = default;

    virtual void setCaption(const std::string& text) = 0;
    virtual std::string caption() const = 0;
    virtual void setText(int id, const std::string& text) = 0;
    virtual std::string text(int id) const = 0;
    virtual void enable(int id, bool enabled) = 0;
    virtual bool isEnabled(int id) const = 0;
    virtual void setChecked(int id, bool checked) = 0;
    virtual bool isChecked(int id) const = 0;
    virtual void setFocus(int id) = 0;
    virtual void setFont(int id, const DialogFont& font) = 0;
    virtual void setIcon(const IconImage& icon, int iconId, bool big) = 0;
    // Enables or grays the system menu's Close item (and with it the close box).
    // A window without a system menu keeps the state only.
    virtual void enableClose(bool enabled) { closeEnabled_ = enabled; }
    virtual bool closeEnabled() const { return closeEnabled_; }

    virtual int insertColumn(int id, int index, const Column& column) = 0;
    virtual int columnCount(int id) const = 0;
    virtual Column column(int id, int index) const = 0;
    virtual int insertRow(int id, int index, const std::string& text) = 0;  // the row's index
    virtual bool setCell(int id, int row, int column, const std::string& text) = 0;
    virtual std::string cell(int id, int row, int column) const = 0;
    virtual int rowCount(int id) const = 0;
    virtual bool deleteRow(int id, int row) = 0;
    virtual void clearRows(int id) = 0;
    // Sets the bits of `mask` to those of `state`. Selecting a row of a
    // single-selection control deselects the others; one row at most is focused.
    virtual bool setRowState(int id, int row, unsigned mask, unsigned state) = 0;
    virtual unsigned rowState(int id, int row) const = 0;
    // Scrolls a list box or list view so that `row` is in view (a window without
    // scrolling ignores it).
    virtual void ensureVisible(int /*id*/, int /*row*/) {}
    virtual void setExtendedStyle(int id, std::uint32_t mask, std::uint32_t styles) = 0;
    virtual std::uint32_t extendedStyle(int id) const = 0;

private:
    bool closeEnabled_ = true;
};

// The save-file dialog's question.
struct SaveFileRequest {
    std::string title;             // empty: the system's
    std::string defaultName;       // file name proposed
    std::string filter;            // "Text (*.txt)|*.txt|All files (*.*)|*.*"; empty: all files
    std::string defaultExtension;  // added when the user types none ("txt")
};

class Application;

class Backend {
public:
    virtual ~Backend() = default;

    // Called once by the Application that owns the backend, on the dialog thread.
    virtual void attach(Application& app) = 0;

    // Makes the window of `dialog` from its template, texts in `language`, hidden.
    // `owner` is the window of the dialog that owns it, or null.
    virtual std::unique_ptr<WindowPeer> createWindow(Dialog& dialog, const DialogTemplate& tmpl,
                                                     LangId language, WindowPeer* owner) = 0;
    // Shows the dialog and runs a modal loop until dialog.ended(), a quit is posted
    // or the backend gives up; returns the dialog's result, or the result the
    // backend chose when the dialog did not end by itself (-1 for a quit).
    virtual int runModal(Dialog& dialog) = 0;
    // The dialog has ended: a running modal loop for it returns.
    virtual void endModal(Dialog& dialog) = 0;
    // Shows a modeless dialog; the caller's loop keeps running.
    virtual void showModeless(Dialog& dialog) = 0;
    // Every modal loop returns (-1) and none runs again.
    virtual void quit() = 0;

    // Message box: `flags` are the mb:: bits; returns kIdOk, kIdCancel, kIdYes or kIdNo.
    virtual int messageBox(Dialog* owner, const std::string& text, const std::string& caption,
                           unsigned flags) = 0;
    // The chosen path, or nothing when cancelled.
    virtual std::optional<std::string> saveFileDialog(Dialog* owner,
                                                      const SaveFileRequest& request) = 0;
    // Opens a file with its associated program; starts a program with one argument.
    virtual bool shellOpen(const std::string& path) = 0;
    virtual bool shellStart(const std::string& program, const std::string& argument) = 0;
};

}  // namespace vexa::ui
