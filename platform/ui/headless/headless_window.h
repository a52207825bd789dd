// A dialog's window kept in memory: the controls of its template with their
// texts, states and rows, and the focus. Dialog thread only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ui/backend.h"

namespace vexa::ui {

struct HeadlessControl {
    int id = kIdStatic;
    ControlKind kind = ControlKind::kStatic;
    std::uint32_t style = 0;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<Column> columns;
    struct Row {
        std::vector<std::string> cells;
        unsigned state = 0;
    };
    std::vector<Row> rows;
    std::uint32_t extendedStyle = 0;
    DialogFont font;

    bool hasRows() const;
    bool singleSelection() const {
        return kind == ControlKind::kComboBox || (style & style::kSingleSelect) != 0;
    }
    // A row as the dump shows it: its cells joined by " | ".
    std::string rowText(int row) const;
    // The control's text as the dump shows it: a combo box's selected row; a list
    // view's column titles joined by " | "; otherwise the window text.
    std::string displayText() const;
};

class HeadlessWindow final : public WindowPeer {
public:
    HeadlessWindow(const DialogTemplate& tmpl, LangId language);

    int dialogId() const { return dialogId_; }
    std::vector<HeadlessControl>& controls() { return controls_; }
    const std::vector<HeadlessControl>& controls() const { return controls_; }
    HeadlessControl* find(int id);
    const HeadlessControl* find(int id) const;
    int focus() const { return focus_; }
    std::uint32_t windowStyle() const { return windowStyle_; }
    bool takesInput() const { return (windowStyle_ & wstyle::kDisabled) == 0; }
    int icon(bool big) const { return big ? bigIcon_ : smallIcon_; }
    const DialogFont& font() const { return font_; }

    // The dump: `window ID "CAPTION"` (followed by ` disabled` for a window that
    // takes no input and ` close-grayed` while its Close item is gray), then one
    // line per control and its rows.
    void dump(std::ostream& out) const;

    // WindowPeer
    void setCaption(const std::string& text) override { caption_ = text; }
    std::string caption() const override { return caption_; }
    void setText(int id, const std::string& text) override;
    std::string text(int id) const override;
    void enable(int id, bool enabled) override;
    bool isEnabled(int id) const override;
    void setChecked(int id, bool checked) override;
    bool isChecked(int id) const override;
    void setFocus(int id) override;
    void setFont(int id, const DialogFont& font) override;
    void setIcon(const IconImage& icon, int iconId, bool big) override;
    int insertColumn(int id, int index, const Column& column) override;
    int columnCount(int id) const override;
    Column column(int id, int index) const override;
    int insertRow(int id, int index, const std::string& text) override;
    bool setCell(int id, int row, int column, const std::string& text) override;
    std::string cell(int id, int row, int column) const override;
    int rowCount(int id) const override;
    bool deleteRow(int id, int row) override;
    void clearRows(int id) override;
    bool setRowState(int id, int row, unsigned mask, unsigned state) override;
    unsigned rowState(int id, int row) const override;
    void setExtendedStyle(int id, std::uint32_t mask, std::uint32_t styles) override;
    std::uint32_t extendedStyle(int id) const override;

private:
    int dialogId_;
    std::string caption_;
    DialogFont font_;
    std::vector<HeadlessControl> controls_;
    int focus_ = kIdStatic;
    std::uint32_t windowStyle_;
    int bigIcon_ = 0;
    int smallIcon_ = 0;
};

// Text in double quotes with \\, \" and \n, \t, \r escaped.
std::string quotedText(const std::string& text);
// The name a dump gives a kind: button, check, static, edit, combo, list, listview.
const char* kindName(ControlKind kind);

}  // namespace vexa::ui
