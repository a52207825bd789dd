/*
 * Builds the board selection dialog, whose template differs only in its English caption for each
 * tool. The dialog fills a three-column list view from the DeviceList, one row per entry and in
 * list order. When the user confirms, either with OK or with a double click, the selected row
 * index is mapped back to its entry in result_.
 */
#include "devselect/dlg_dev_select.h"

#include "platform/win32/language.h"

namespace vexa::devselect {
namespace {

using ui::ControlKind;
namespace style = ui::style;

// Only the English caption varies; the Japanese caption and all controls are the same for both
// tools.
ui::DialogTemplate makeTemplate(const char* englishCaption) {
    ui::DialogTemplate t;
    t.id = kIdDevSelectDialog;
    t.caption = {englishCaption, "デバイス選択"};
    t.cx = 250;
    t.cy = 150;
    t.controls = {
        {ui::kIdStatic,
         ControlKind::kStatic,
         {"Please select device.", "デバイスを選択してください"},
         {7, 7, 236, 10},
         0},
        {kIdDeviceListView, ControlKind::kListView, {}, {7, 20, 236, 100}, style::kShowSelAlways},
        {ui::kIdOk,
         ControlKind::kPushButton,
         {"Select", "選択"},
         {139, 128, 50, 14},
         style::kDefault},
        {ui::kIdCancel, ControlKind::kPushButton, {"Cancel", "キャンセル"}, {193, 128, 50, 14}, 0},
    };
    return t;
}

struct ListColumn {
    const char* en;
    const char* ja;
    int width;
};
// The Japanese titles of the first two columns are in half-width katakana.
constexpr ListColumn kColumns[] = {
    {"Device Name", "ﾃﾞﾊﾞｲｽ名", 70},
    {"Board Name", "ﾎﾞｰﾄﾞ名", 170},
    {"Board ID", "ボードID", 100},
};

}  // namespace

// Each tool's template is a separate static, built on the first call for that tool and reused
// after that.
const ui::DialogTemplate& devSelectTemplate(Tool tool) {
    static const ui::DialogTemplate diag = makeTemplate("Select device");
    static const ui::DialogTemplate initSet = makeTemplate("Device selcect");
    return tool == Tool::kDiag ? diag : initSet;
}

// list_ is a reference, so the DeviceList must outlive the dialog. The double-click notification
// goes to the same onSelect that OK uses.
CDlgDevSelect::CDlgDevSelect(const DeviceList& list, Tool tool, ui::Dialog* owner)
    : Dialog(devSelectTemplate(tool), owner), list_(list) {
    messageMap({ui::onNotify(kIdDeviceListView, ui::Notify::kDblClick, &CDlgDevSelect::onSelect)});
}

// Because rows are inserted in entry order, row i shows entry i, and onSelect relies on this. The
// column language follows the user's default language, not the system language. At the end, row 0
// is made both selected and focused.
bool CDlgDevSelect::onInitDialog() {
    const bool japanese = win32::userDefaultLangId() == win32::kLangJapanese;
    ui::ListView view = listView(kIdDeviceListView);
    view.setExtendedStyle(view.extendedStyle() | ui::lvx::kFullRowSelect);
    int column = 0;
    for (const auto& c : kColumns) {
        view.insertColumn(column++, japanese ? c.ja : c.en, c.width);
    }
    for (std::uint32_t i = 0; i < list_.count; ++i) {
        const DeviceListEntry& entry = list_.entries[i];
        const int row = view.insertItem(static_cast<int>(i), win32::narrowToUtf8(entry.deviceName));
        view.setItemText(row, 1, win32::narrowToUtf8(entry.boardName));
        view.setItemText(row, 2, win32::narrowToUtf8(entry.boardIdText));
    }
    const unsigned state = ui::rowstate::kSelected | ui::rowstate::kFocused;
    view.setItemState(0, state, state);
    return true;
}

// result_ is cleared first, so a row that is negative or past count yields a zeroed entry rather
// than an earlier pick.
void CDlgDevSelect::onSelect() {
    const int row = listView(kIdDeviceListView).nextSelected(0);
    result_ = DeviceListEntry{};
    if (row >= 0 && static_cast<std::uint32_t>(row) < list_.count) {
        result_ = list_.entries[static_cast<std::size_t>(row)];
    }
    endDialog(ui::kIdOk);
}

}  // namespace vexa::devselect
