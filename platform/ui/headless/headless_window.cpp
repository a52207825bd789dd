/*
 * Keeps a dialog's window in memory: the constructor copies the template's controls in the
 * window's language into HeadlessControl records, and the WindowPeer calls then read and change
 * their texts, states, columns, rows and cells and the focus. Every call finds its control by id
 * with a linear search; an unknown id or kIdStatic is ignored, or answered with empty text, 0,
 * false or -1. dump writes the whole window as text, using quotedText for texts and kindName for
 * kinds.
 */
#include "platform/ui/headless/headless_window.h"

#include <algorithm>

namespace vexa::ui {

// Only backslash, double quote, newline, carriage return and tab are escaped; every other byte is
// copied as is. For example, say "hi" becomes "say \"hi\"".
std::string quotedText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

const char* kindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::kPushButton:
            return "button";
        case ControlKind::kCheckBox:
            return "check";
        // Group boxes and statics share the name "static" in a dump.
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
            return "static";
        case ControlKind::kEdit:
            return "edit";
        case ControlKind::kComboBox:
            return "combo";
        case ControlKind::kListBox:
            return "list";
        case ControlKind::kListView:
            return "listview";
    }
    // Reached only for a value outside the listed kinds.
    return "?";
}

bool HeadlessControl::hasRows() const {
    switch (kind) {
        case ControlKind::kComboBox:
        case ControlKind::kListBox:
        case ControlKind::kListView:
            return true;
        case ControlKind::kPushButton:
        case ControlKind::kCheckBox:
        case ControlKind::kGroupBox:
        case ControlKind::kStatic:
        case ControlKind::kEdit:
            return false;
    }
    return false;
}

// An out-of-range row, like a row without cells, gives an empty string; cells {"a","b"} give "a |
// b".
std::string HeadlessControl::rowText(int row) const {
    if (row < 0 || row >= static_cast<int>(rows.size())) {
        return {};
    }
    const auto& cells = rows[static_cast<size_t>(row)].cells;
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            out += " | ";
        }
        out += cells[i];
    }
    return out;
}

std::string HeadlessControl::displayText() const {
    // A combo box shows its first selected row. A list box shows nothing here because dump prints
    // its rows on their own lines.
    if (kind == ControlKind::kComboBox) {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].state & rowstate::kSelected) {
                return rowText(static_cast<int>(i));
            }
        }
        return {};
    }
    if (kind == ControlKind::kListView) {
        std::string out;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) {
                out += " | ";
            }
            out += columns[i].text;
        }
        return out;
    }
    if (kind == ControlKind::kListBox) {
        return {};
    }
    return text;
}

HeadlessWindow::HeadlessWindow(const DialogTemplate& tmpl, LangId language)
    : dialogId_(tmpl.id),
      caption_(tmpl.caption.in(language)),
      font_(tmpl.font(language)),
      windowStyle_(tmpl.windowStyle) {
    for (const auto& c : tmpl.controls) {
        HeadlessControl control;
        control.id = c.id;
        control.kind = c.kind;
        control.style = c.style;
        control.text = c.text.in(language);
        // A control starts enabled unless its template style has kDisabled. Each control starts
        // with the window's font.
        control.enabled = (c.style & style::kDisabled) == 0;
        control.font = font_;
        controls_.push_back(std::move(control));
    }
    // The default focus: the first control that takes it.
    for (const auto& c : controls_) {
        if (c.id != kIdStatic && c.enabled && (c.style & style::kNoTabStop) == 0 &&
            c.kind != ControlKind::kStatic && c.kind != ControlKind::kGroupBox) {
            focus_ = c.id;
            break;
        }
    }
}

HeadlessControl* HeadlessWindow::find(int id) {
    // kIdStatic never matches, so controls with that id cannot be addressed; with a duplicate id,
    // only the first control is found.
    if (id == kIdStatic) {
        return nullptr;
    }
    for (auto& c : controls_) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

const HeadlessControl* HeadlessWindow::find(int id) const {
    // Reuses the non-const search; it only reads, so casting away const changes nothing.
    return const_cast<HeadlessWindow*>(this)->find(id);
}

void HeadlessWindow::dump(std::ostream& out) const {
    out << "window " << dialogId_ << ' ' << quotedText(caption_)
        << (takesInput() ? "" : " disabled") << (closeEnabled() ? "" : " close-grayed") << '\n';
    for (const auto& c : controls_) {
        out << c.id << ' ' << kindName(c.kind) << ' ' << (c.enabled ? "enabled" : "disabled") << ' '
            << quotedText(c.displayText());
        if (c.kind == ControlKind::kCheckBox && c.checked) {
            out << " checked";
        }
        out << '\n';
        if (c.hasRows()) {
            for (size_t row = 0; row < c.rows.size(); ++row) {
                // A selected row 2 with cells a and b prints as "  [*2] a | b"; an unselected row
                // has no star.
                out << "  [" << ((c.rows[row].state & rowstate::kSelected) ? "*" : "") << row
                    << "] " << c.rowText(static_cast<int>(row)) << '\n';
            }
        }
    }
}

void HeadlessWindow::setText(int id, const std::string& text) {
    if (auto* c = find(id)) {
        c->text = text;
    }
}

std::string HeadlessWindow::text(int id) const {
    const auto* c = find(id);
    return c != nullptr ? c->text : std::string();
}

void HeadlessWindow::enable(int id, bool enabled) {
    if (auto* c = find(id)) {
        c->enabled = enabled;
    }
}

bool HeadlessWindow::isEnabled(int id) const {
    const auto* c = find(id);
    return c != nullptr && c->enabled;
}

void HeadlessWindow::setChecked(int id, bool checked) {
    if (auto* c = find(id)) {
        c->checked = checked;
    }
}

bool HeadlessWindow::isChecked(int id) const {
    const auto* c = find(id);
    return c != nullptr && c->checked;
}

void HeadlessWindow::setFocus(int id) {
    // Unlike the default focus, any control that exists can take the focus, including a disabled
    // one.
    if (find(id) != nullptr) {
        focus_ = id;
    }
}

void HeadlessWindow::setFont(int id, const DialogFont& font) {
    if (auto* c = find(id)) {
        c->font = font;
    }
}

// The image is not kept; only the icon id is recorded for icon(big).
void HeadlessWindow::setIcon(const IconImage&, int iconId, bool big) {
    (big ? bigIcon_ : smallIcon_) = iconId;
}

int HeadlessWindow::insertColumn(int id, int index, const Column& column) {
    auto* c = find(id);
    if (c == nullptr || c->kind != ControlKind::kListView) {
        return -1;
    }
    const int count = static_cast<int>(c->columns.size());
    // An index outside 0..count appends the column.
    if (index < 0 || index > count) {
        index = count;
    }
    c->columns.insert(c->columns.begin() + index, column);
    // Only rows that already have a cell at `index` get an empty cell there, so later cells stay
    // under their columns. With row {"a","b"}, inserting at 1 gives {"a","","b"}; a row {"a"} is
    // unchanged, since a missing cell reads as empty.
    for (auto& row : c->rows) {
        if (static_cast<int>(row.cells.size()) > index) {
            row.cells.insert(row.cells.begin() + index, std::string());
        }
    }
    return index;
}

int HeadlessWindow::columnCount(int id) const {
    const auto* c = find(id);
    return c != nullptr ? static_cast<int>(c->columns.size()) : 0;
}

Column HeadlessWindow::column(int id, int index) const {
    const auto* c = find(id);
    if (c == nullptr || index < 0 || index >= static_cast<int>(c->columns.size())) {
        return {};
    }
    return c->columns[static_cast<size_t>(index)];
}

int HeadlessWindow::insertRow(int id, int index, const std::string& text) {
    auto* c = find(id);
    // Works for combo boxes, list boxes and list views; other kinds get -1.
    if (c == nullptr || !c->hasRows()) {
        return -1;
    }
    const int count = static_cast<int>(c->rows.size());
    if (index < 0 || index > count) {
        index = count;
    }
    // The new row holds the text as its only cell and has no state bits; an out-of-range index
    // appends it.
    HeadlessControl::Row row;
    row.cells.push_back(text);
    c->rows.insert(c->rows.begin() + index, std::move(row));
    return index;
}

bool HeadlessWindow::setCell(int id, int row, int column, const std::string& text) {
    auto* c = find(id);
    if (c == nullptr || row < 0 || row >= static_cast<int>(c->rows.size()) || column < 0) {
        return false;
    }
    // A list view accepts one cell per column, and column 0 even when it has no columns. Other
    // kinds with rows accept column 0 only; kinds without rows fail the row check above.
    const int columns =
        c->kind == ControlKind::kListView ? std::max(1, static_cast<int>(c->columns.size())) : 1;
    if (column >= columns) {
        return false;
    }
    auto& cells = c->rows[static_cast<size_t>(row)].cells;
    // Missing cells are filled with empty strings. With 3 columns and cells {"x"}, setting column
    // 2 gives {"x","","text"}.
    if (static_cast<int>(cells.size()) <= column) {
        cells.resize(static_cast<size_t>(column) + 1);
    }
    cells[static_cast<size_t>(column)] = text;
    return true;
}

std::string HeadlessWindow::cell(int id, int row, int column) const {
    const auto* c = find(id);
    if (c == nullptr || row < 0 || row >= static_cast<int>(c->rows.size()) || column < 0) {
        return {};
    }
    const auto& cells = c->rows[static_cast<size_t>(row)].cells;
    // A cell past the row's stored cells reads as empty.
    return column < static_cast<int>(cells.size()) ? cells[static_cast<size_t>(column)]
                                                   : std::string();
}

int HeadlessWindow::rowCount(int id) const {
    const auto* c = find(id);
    return c != nullptr ? static_cast<int>(c->rows.size()) : 0;
}

bool HeadlessWindow::deleteRow(int id, int row) {
    auto* c = find(id);
    if (c == nullptr || row < 0 || row >= static_cast<int>(c->rows.size())) {
        return false;
    }
    // Later rows move up by one, keeping their cells and states.
    c->rows.erase(c->rows.begin() + row);
    return true;
}

void HeadlessWindow::clearRows(int id) {
    if (auto* c = find(id)) {
        c->rows.clear();
    }
}

bool HeadlessWindow::setRowState(int id, int row, unsigned mask, unsigned state) {
    auto* c = find(id);
    if (c == nullptr || row < 0 || row >= static_cast<int>(c->rows.size())) {
        return false;
    }
    // Only bits in `mask` change on this row. Bits set in `state` but outside `mask` are dropped.
    const unsigned set = state & mask;
    // Selecting a row in a single-selection control first clears kSelected from every row. With
    // states {kSelected, 0}, setRowState(row 1, kSelected, kSelected) gives {0, kSelected}.
    if ((set & rowstate::kSelected) && c->singleSelection()) {
        for (auto& r : c->rows) {
            r.state &= ~rowstate::kSelected;
        }
    }
    // At most one row keeps kFocused, so setting it clears it from all rows; clearing bits affects
    // only the given row.
    if (set & rowstate::kFocused) {
        for (auto& r : c->rows) {
            r.state &= ~rowstate::kFocused;
        }
    }
    auto& r = c->rows[static_cast<size_t>(row)];
    r.state = (r.state & ~mask) | set;
    return true;
}

unsigned HeadlessWindow::rowState(int id, int row) const {
    const auto* c = find(id);
    if (c == nullptr || row < 0 || row >= static_cast<int>(c->rows.size())) {
        return 0;
    }
    return c->rows[static_cast<size_t>(row)].state;
}

void HeadlessWindow::setExtendedStyle(int id, std::uint32_t mask, std::uint32_t styles) {
    if (auto* c = find(id)) {
        // Only bits in `mask` change: with style 0x6, mask 0x3 and styles 0x1, the result is 0x5.
        c->extendedStyle = (c->extendedStyle & ~mask) | (styles & mask);
    }
}

std::uint32_t HeadlessWindow::extendedStyle(int id) const {
    const auto* c = find(id);
    return c != nullptr ? c->extendedStyle : 0;
}

}  // namespace vexa::ui
