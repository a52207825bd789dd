/*
 * Implements the combo box, list box and list view wrappers by forwarding each call to the window
 * peer with the control's id, answering -1, 0, false or empty when the wrapper has no peer. Combo
 * and list box selection is not a peer call of its own: it is read by scanning rows for the
 * selected bit and set by rewriting that bit on every row. ListView::setItemState also snapshots
 * the dialog's row states before the change and hands them back after it, so the dialog can notify
 * its handlers of each row that changed.
 */
#include "platform/ui/controls.h"

#include <vector>

#include "platform/ui/dialog.h"

namespace vexa::ui {
namespace {

// Returns the first row with the selected bit; for a single-selection control that is the only
// one.
int selectedRow(const WindowPeer* peer, int id) {
    if (peer == nullptr) {
        return -1;
    }
    const int n = peer->rowCount(id);
    for (int row = 0; row < n; ++row) {
        if (peer->rowState(id, row) & rowstate::kSelected) {
            return row;
        }
    }
    return -1;
}

// Rewrites the selected bit of every row: with 4 rows and row 2, row 2 gains it and rows 0, 1, 3
// lose it; -1 or a missing row clears all. Focus bits stay as they are, since the mask holds the
// selected bit only.
void selectOnly(WindowPeer* peer, int id, int row) {
    if (peer == nullptr) {
        return;
    }
    const int n = peer->rowCount(id);
    for (int r = 0; r < n; ++r) {
        peer->setRowState(id, r, rowstate::kSelected, r == row ? rowstate::kSelected : 0);
    }
}

}  // namespace

// ComboBox ------------------------------------------------------------------

int ComboBox::addString(const std::string& text) {
    return peer_ ? peer_->insertRow(id_, -1, text) : -1;
}
int ComboBox::count() const {
    return peer_ ? peer_->rowCount(id_) : 0;
}
std::string ComboBox::text(int row) const {
    return peer_ ? peer_->cell(id_, row, 0) : std::string();
}
int ComboBox::curSel() const {
    return selectedRow(peer_, id_);
}
void ComboBox::setCurSel(int row) {
    selectOnly(peer_, id_, row);
}
void ComboBox::resetContent() {
    if (peer_) {
        peer_->clearRows(id_);
    }
}

// ListBox -------------------------------------------------------------------

int ListBox::addString(const std::string& text) {
    return peer_ ? peer_->insertRow(id_, -1, text) : -1;
}
int ListBox::insertString(int index, const std::string& text) {
    return peer_ ? peer_->insertRow(id_, index, text) : -1;
}
bool ListBox::deleteString(int row) {
    return peer_ && peer_->deleteRow(id_, row);
}
int ListBox::count() const {
    return peer_ ? peer_->rowCount(id_) : 0;
}
std::string ListBox::text(int row) const {
    return peer_ ? peer_->cell(id_, row, 0) : std::string();
}
int ListBox::curSel() const {
    return selectedRow(peer_, id_);
}
void ListBox::setCurSel(int row) {
    selectOnly(peer_, id_, row);
}
void ListBox::resetContent() {
    if (peer_) {
        peer_->clearRows(id_);
    }
}
void ListBox::ensureVisible(int row) {
    if (peer_) {
        peer_->ensureVisible(id_, row);
    }
}

// ListView ------------------------------------------------------------------

void ListView::setExtendedStyle(std::uint32_t styles) {
    if (peer_) {
        // A mask of all bits replaces the old styles instead of merging with them.
        peer_->setExtendedStyle(id_, ~0u, styles);
    }
}
std::uint32_t ListView::extendedStyle() const {
    return peer_ ? peer_->extendedStyle(id_) : 0;
}
int ListView::insertColumn(int index, const std::string& text, int width) {
    return peer_ ? peer_->insertColumn(id_, index, Column{text, width}) : -1;
}
int ListView::columnCount() const {
    return peer_ ? peer_->columnCount(id_) : 0;
}
Column ListView::column(int index) const {
    return peer_ ? peer_->column(id_, index) : Column{};
}
int ListView::insertItem(int index, const std::string& text) {
    return peer_ ? peer_->insertRow(id_, index, text) : -1;
}
bool ListView::setItemText(int row, int column, const std::string& text) {
    return peer_ && peer_->setCell(id_, row, column, text);
}
std::string ListView::itemText(int row, int column) const {
    return peer_ ? peer_->cell(id_, row, column) : std::string();
}
int ListView::itemCount() const {
    return peer_ ? peer_->rowCount(id_) : 0;
}
bool ListView::deleteItem(int row) {
    return peer_ && peer_->deleteRow(id_, row);
}
void ListView::deleteAllItems() {
    if (peer_) {
        peer_->clearRows(id_);
    }
}
bool ListView::setItemState(int row, unsigned state, unsigned mask) {
    if (peer_ == nullptr) {
        return false;
    }
    // A list view made without its dialog changes state without notifying anyone.
    if (dialog_ == nullptr) {
        return peer_->setRowState(id_, row, mask, state);
    }
    // Snapshot taken before the change; the comparison runs only when the peer reports success.
    const std::vector<unsigned> before = dialog_->rowStates(id_);
    const bool done = peer_->setRowState(id_, row, mask, state);
    if (done) {
        dialog_->rowStatesChanged(id_, before);
    }
    return done;
}
void ListView::ensureVisible(int row) {
    if (peer_) {
        peer_->ensureVisible(id_, row);
    }
}
unsigned ListView::itemState(int row, unsigned mask) const {
    // Nonzero when any bit of `mask` is set in the row's state.
    return peer_ ? peer_->rowState(id_, row) & mask : 0;
}
int ListView::nextSelected(int from) const {
    const int n = itemCount();
    // A negative start is treated as 0.
    for (int row = from < 0 ? 0 : from; row < n; ++row) {
        if (itemState(row, rowstate::kSelected)) {
            return row;
        }
    }
    return -1;
}
int ListView::selectedCount() const {
    int count = 0;
    // Each search resumes after the last hit: with rows 1 and 3 selected, nextSelected(0) gives 1,
    // nextSelected(2) gives 3, nextSelected(4) gives -1, so the count is 2.
    for (int row = nextSelected(0); row >= 0; row = nextSelected(row + 1)) {
        ++count;
    }
    return count;
}

}  // namespace vexa::ui
