/*
 * Shows the numbered parameters of one slave and writes them one at a time. onInitDialog fills in
 * the slave id, builds the two-column list, disables Write, Exit and the system close, and then
 * starts a worker thread. That thread reads parameters 1 to 19 from the library and adds each row
 * through invoke, which runs the code on the dialog thread. Only when the reader finishes does it
 * enable Write, Exit and Close again. Selecting a row copies its number and value into the edit
 * fields, which onWrite then reads back.
 */
#include "VexaDiag/slave_param_dlg.h"

#include <cstdio>

#include "VexaDiag/param_value.h"
#include "VexaDiag/progress_box.h"
#include "VexaDiag/resources.h"
#include "platform/win32/language.h"

namespace vexa::diag {
namespace {

// Parameters are read from 1 up to this number; the first failed read ends the loop, so the list
// may hold fewer rows.
constexpr int kMaxParams = 19;
// Only this many leading characters of the typed value are parsed, written and shown in the list.
constexpr std::size_t kTextLimit = 50;

}  // namespace

CQorSlaveParamDlg::CQorSlaveParamDlg(DiagContext& context, std::int16_t slaveId, ui::Dialog* owner)
    : Dialog(paramTemplate(), owner), ctx_(context), slaveId_(slaveId) {
    setDialogKeys(false);
    messageMap({
        ui::onClicked(kIdParamExit, &CQorSlaveParamDlg::onExit),
        ui::onClicked(kIdParamWrite, &CQorSlaveParamDlg::onWrite),
        ui::onItemChanged(kIdParamList, &CQorSlaveParamDlg::onItemChanged),
    });
}

CQorSlaveParamDlg::~CQorSlaveParamDlg() {
    // reader_ stays null if onInitDialog never started a reader; otherwise the join waits until
    // the reader's invoke calls are done before the dialog is destroyed.
    if (reader_) {
        reader_->join();
    }
}

bool CQorSlaveParamDlg::onInitDialog() {
    char text[16];
    // The id is printed as an unsigned 16-bit value, so -1 shows as "ffff" rather than a
    // sign-extended word.
    std::snprintf(text, sizeof text, "%x",
                  static_cast<unsigned>(static_cast<std::uint16_t>(slaveId_)));
    setItemText(kIdParamSlaveId, text);
    // Only the low byte is shown, in decimal: id 0x0105 gives "5".
    setItemText(kIdParamAddress, std::to_string(slaveId_ & 0xFF));
    ui::ListView list = listView(kIdParamList);
    list.setExtendedStyle(ui::lvx::kFullRowSelect);
    const bool japanese = win32::userDefaultLangId() == win32::kLangJapanese;
    list.insertColumn(0, japanese ? "パラメータ No." : "Parametar No.", 100);
    list.insertColumn(1, japanese ? "設定値" : "Value", 70);
    // These three stay disabled until the last invoke of readParamThreadProc enables them again.
    enableSystemClose(false);
    enableItem(kIdParamWrite, false);
    enableItem(kIdParamExit, false);
    reader_ = std::make_unique<ui::WorkerThread>(ui::Application::current()->ui(),
                                                 [this] { readParamThreadProc(); });
    return true;
}

void CQorSlaveParamDlg::readParamThreadProc() {
    std::this_thread::sleep_for(ctx_.timing.paramStartDelay);
    {
        // Box 140 is shown only inside this block, so it closes before the buttons are enabled
        // again.
        ShownProgressBox box(kIdReadParamBox);
        for (int n = 1; n <= kMaxParams; ++n) {
            std::int16_t value = 0;
            if (ctx_.library.QorReadSlaveParam(ctx_.deviceId, slaveId_, n, &value) != QOR_OK) {
                break;
            }
            // If invoke returns false, the reader stops at once and skips the row selection and
            // the enabling of the buttons.
            if (!invoke([&] {
                    ui::ListView list = listView(kIdParamList);
                    // Rows are appended in read order, so row n-1 holds parameter n; onWrite
                    // depends on this when it updates a row.
                    const int row = list.insertItem(list.itemCount(), std::to_string(n));
                    // The value is shown as unsigned: a raw -1 appears as 65535.
                    list.setItemText(row, 1, std::to_string(static_cast<std::uint16_t>(value)));
                })) {
                return;
            }
        }
        invoke([this] {
            ui::ListView list = listView(kIdParamList);
            // The first row is selected and focused only if at least one parameter was read.
            if (list.itemCount() > 0) {
                list.setItemState(0, ui::rowstate::kSelected | ui::rowstate::kFocused,
                                  ui::rowstate::kSelected | ui::rowstate::kFocused);
            }
        });
    }
    invoke([this] {
        enableSystemClose(true);
        enableItem(kIdParamWrite, true);
        enableItem(kIdParamExit, true);
    });
}

void CQorSlaveParamDlg::onItemChanged(const ui::ItemChange& change) {
    // Changes that do not select a row, such as deselections, leave the edit fields as they are.
    if (!change.selected()) {
        return;
    }
    ui::ListView list = listView(kIdParamList);
    setItemText(kIdParamNumber, list.itemText(change.row, 0));
    setItemText(kIdParamValue, list.itemText(change.row, 1));
}

void CQorSlaveParamDlg::onWrite() {
    const std::string typed = itemText(kIdParamValue).substr(0, kTextLimit);
    std::uint16_t value = 0;
    if (!parseParamValue(typed, value)) {
        ui::messageBox(diagStrings().load(kStrParamOutOfRange), diagStrings().load(kStrDiagCaption),
                       ui::mb::kOk | ui::mb::kIconError, this);
        return;
    }
    // The number comes from the field that onItemChanged filled from the selected row.
    const auto number = static_cast<std::int16_t>(readDecimal(itemText(kIdParamNumber)));
    const QorResult written =
        ctx_.library.QorWriteSlaveParam(ctx_.deviceId, slaveId_, number, value);
    if (written != QOR_OK) {
        char text[QOR_ERROR_TEXT_SIZE] = {};
        ctx_.library.QorGetErrorString(static_cast<std::int32_t>(written), text);
        ui::messageBox(win32::narrowToUtf8(text), diagStrings().load(kStrDiagCaption),
                       ui::mb::kOk | ui::mb::kIconError, this);
        return;
    }
    // The row is updated with the typed text, not read back from the slave, and it is found by the
    // rule row = number - 1.
    listView(kIdParamList).setItemText(number - 1, 1, typed);
}

void CQorSlaveParamDlg::onExit() {
    // Exit ends with OK and Close with Cancel; onOK and onCancel are empty, so Enter and Escape do
    // not close the dialog.
    endDialog(ui::kIdOk);
}

void CQorSlaveParamDlg::onClose() {
    endDialog(ui::kIdCancel);
}

}  // namespace vexa::diag
