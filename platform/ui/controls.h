// The control wrappers the tools use, as thin views of a dialog's window: a
// wrapper made while the dialog has no window does nothing and reads as empty.
// Dialog thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/backend.h"

namespace vexa::ui {

class Dialog;

// A drop-down list: rows of text, at most one selected (the current selection).
class ComboBox {
public:
    ComboBox(WindowPeer* peer, int id) : peer_(peer), id_(id) {}
    int addString(const std::string& text);  // the new row's index
    int count() const;
    std::string text(int row) const;
    // The selected row, -1 for none.
    int curSel() const;
    // Selects `row`; -1 (or a row that does not exist) clears the selection.
    void setCurSel(int row);
    void resetContent();

private:
    WindowPeer* peer_;
    int id_;
};

class ListBox {
public:
    ListBox(WindowPeer* peer, int id) : peer_(peer), id_(id) {}
    int addString(const std::string& text);
    int insertString(int index, const std::string& text);
    bool deleteString(int row);
    int count() const;
    std::string text(int row) const;
    int curSel() const;
    void setCurSel(int row);
    void resetContent();
    // Scrolls the list so that `row` is in view.
    void ensureVisible(int row);

private:
    WindowPeer* peer_;
    int id_;
};

// A report-style list view. Made by its dialog (Dialog::listView), its state
// changes notify the dialog's onItemChanged handlers.
class ListView {
public:
    ListView(WindowPeer* peer, int id, Dialog* dialog = nullptr)
        : peer_(peer), id_(id), dialog_(dialog) {}
    void setExtendedStyle(std::uint32_t styles);  // lvx:: bits, replacing the old ones
    std::uint32_t extendedStyle() const;
    int insertColumn(int index, const std::string& text, int width);  // width in pixels
    int columnCount() const;
    Column column(int index) const;
    int insertItem(int index, const std::string& text);
    bool setItemText(int row, int column, const std::string& text);
    std::string itemText(int row, int column) const;
    int itemCount() const;
    bool deleteItem(int row);
    void deleteAllItems();
    // Sets the rowstate:: bits of `mask` to those of `state`; the rows whose state
    // changed (the others a single selection deselects too) notify the dialog's
    // onItemChanged handler before this returns.
    bool setItemState(int row, unsigned state, unsigned mask);
    unsigned itemState(int row, unsigned mask) const;
    // The first selected row at or after `from`, -1 when none.
    int nextSelected(int from = 0) const;
    int selectedCount() const;
    // Scrolls the list so that `row` is in view.
    void ensureVisible(int row);

private:
    WindowPeer* peer_;
    int id_;
    Dialog* dialog_;
};

}  // namespace vexa::ui
