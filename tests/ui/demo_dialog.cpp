/*
 * Builds the demo, child and progress dialog templates, each with English and Japanese texts, and
 * implements DemoDialog's handlers. Each handler records one word in log_ through note(), which
 * also shows the latest word in the kResult static. The constructor binds the click, notify and
 * custom-message handlers by control ID, and onInitDialog fills the list box, the two-column list
 * view and the combo. onCount and onWorkerBox run their work on a WorkerThread that reaches the
 * dialog only through invoke and postMessage. The destructor resets that worker before the dialog
 * goes away.
 */
#include "tests/ui/demo_dialog.h"

#include <thread>

#include "platform/ui/application.h"

namespace vexa::test {
namespace {

using ui::ControlKind;
namespace style = ui::style;

// Each control is its ID, kind, {English, Japanese} text, {x, y, width, height} and style. The
// group box and the label share ui::kIdStatic.
ui::DialogTemplate makeDemo() {
    ui::DialogTemplate t;
    t.id = kDemoDialog;
    t.caption = {"Demo", "デモ"};
    t.cx = 260;
    t.cy = 200;
    const int s = ui::kIdStatic;
    t.controls = {
        {s, ControlKind::kGroupBox, {"Input", "入力"}, {5, 4, 250, 40}, 0},
        {s, ControlKind::kStatic, {"Text:", "テキスト:"}, {12, 18, 40, 10}, 0},
        {kEdit, ControlKind::kEdit, {"hello", "こんにちは"}, {55, 16, 120, 14}, 0},
        {kCopy, ControlKind::kPushButton, {"Copy", "コピー"}, {185, 16, 60, 14}, 0},
        {kResult, ControlKind::kStatic, {}, {12, 32, 236, 10}, 0},
        {kList, ControlKind::kListBox, {}, {5, 50, 80, 60}, style::kSingleSelect},
        {kView, ControlKind::kListView, {}, {90, 50, 165, 60}, 0},
        {kCombo, ControlKind::kComboBox, {}, {5, 116, 120, 60}, 0},
        {kCheck, ControlKind::kCheckBox, {"Checked", "チェック"}, {135, 117, 80, 12}, 0},
        {kAsk, ControlKind::kPushButton, {"Ask", "質問"}, {5, 140, 60, 14}, 0},
        {kSave, ControlKind::kPushButton, {"Save", "保存"}, {70, 140, 60, 14}, 0},
        {kShell, ControlKind::kPushButton, {"Shell", "シェル"}, {135, 140, 60, 14}, 0},
        {kCount, ControlKind::kPushButton, {"Count", "カウント"}, {200, 140, 55, 14}, 0},
        {kChild, ControlKind::kPushButton, {"Child", "子"}, {5, 160, 60, 14}, 0},
        {kDisabled,
         ControlKind::kPushButton,
         {"Never", "無効"},
         {70, 160, 60, 14},
         style::kDisabled},
        {kWorkerBox, ControlKind::kPushButton, {"Worker box", "ワーカー"}, {5, 180, 60, 14}, 0},
        {ui::kIdOk, ControlKind::kPushButton, {"OK", "OK"}, {140, 180, 55, 14}, style::kDefault},
        {ui::kIdCancel, ControlKind::kPushButton, {"Cancel", "キャンセル"}, {200, 180, 55, 14}, 0},
    };
    // The Japanese layout: a wider Copy button, a narrower label.
    t.japanese =
        ui::relaid(t, {{kCopy, "", {180, 16, 70, 14}}, {s, "Text:", {12, 18, 36, 10}}}).tmpl;
    return t;
}

ui::DialogTemplate makeChild() {
    ui::DialogTemplate t;
    t.id = kChildDialog;
    t.caption = {"Child", "子"};
    t.cx = 120;
    t.cy = 40;
    t.controls = {
        {ui::kIdOk, ControlKind::kPushButton, {"OK", "OK"}, {5, 20, 50, 14}, style::kDefault},
        {ui::kIdCancel, ControlKind::kPushButton, {"Cancel", "キャンセル"}, {60, 20, 55, 14}, 0},
    };
    return t;
}

// Has no caption text, and its window style hides the caption, starts disabled, stays on top and
// centres on the screen.
ui::DialogTemplate makeProgress() {
    ui::DialogTemplate t;
    t.id = kProgressDialog;
    t.cx = 187;
    t.cy = 68;
    t.windowStyle = ui::wstyle::kNoCaption | ui::wstyle::kDisabled | ui::wstyle::kTopmost |
                    ui::wstyle::kCentreScreen;
    t.controls = {
        {kProgressText,
         ControlKind::kStatic,
         {"Working", "作業中"},
         {17, 20, 154, 27},
         style::kCenter},
    };
    return t;
}

}  // namespace

// Each template is built once, on its first call, as a function-local static, so the returned
// references stay valid for the rest of the program.
const ui::DialogTemplate& progressTemplate() {
    static const ui::DialogTemplate t = makeProgress();
    return t;
}

const ui::DialogTemplate& demoTemplate() {
    static const ui::DialogTemplate t = makeDemo();
    return t;
}

const ui::DialogTemplate& childTemplate() {
    static const ui::DialogTemplate t = makeChild();
    return t;
}

// kMsgErrorStatus is the custom message that onCount's worker posts when it finishes.
DemoDialog::DemoDialog() : Dialog(demoTemplate()) {
    messageMap({
        ui::onClicked(kCopy, &DemoDialog::onCopy),
        ui::onClicked(kAsk, &DemoDialog::onAsk),
        ui::onClicked(kSave, &DemoDialog::onSave),
        ui::onClicked(kShell, &DemoDialog::onShell),
        ui::onClicked(kCount, &DemoDialog::onCount),
        ui::onClicked(kWorkerBox, &DemoDialog::onWorkerBox),
        ui::onClicked(kChild, &DemoDialog::onChild),
        ui::onClicked(kCheck, &DemoDialog::onCheck),
        ui::onNotify(kList, ui::Notify::kSelChange, &DemoDialog::onListSel),
        ui::onNotify(kList, ui::Notify::kDblClick, &DemoDialog::onListDbl),
        ui::onNotify(kView, ui::Notify::kSelChange, &DemoDialog::onViewSel),
        ui::onNotify(kView, ui::Notify::kDblClick, &DemoDialog::onViewDbl),
        ui::onNotify(kCombo, ui::Notify::kSelChange, &DemoDialog::onComboSel),
        ui::onNotify(kEdit, ui::Notify::kEditChange, &DemoDialog::onEditChange),
        ui::onMessage(kMsgErrorStatus, &DemoDialog::onErrorStatus),
    });
}

DemoDialog::~DemoDialog() {
    // The reset runs in the destructor body, while the Dialog base and log_ still exist, so any
    // invoke or postMessage the worker still makes reaches a live dialog.
    worker_.reset();  // joined while serving its calls
}

bool DemoDialog::onInitDialog() {
    listBox(kList).addString("alpha");
    listBox(kList).addString("beta");
    ui::ListView view = listView(kView);
    view.setExtendedStyle(ui::lvx::kFullRowSelect | ui::lvx::kGridLines);
    view.insertColumn(0, "Name", 80);
    view.insertColumn(1, "Value", 120);
    // The list view gets rows "row0" to "row2", with "0", "10" and "20" in the Value column.
    for (int i = 0; i < 3; ++i) {
        const int row = view.insertItem(i, "row" + std::to_string(i));
        view.setItemText(row, 1, std::to_string(i * 10));
    }
    ui::ComboBox c = combo(kCombo);
    c.addString("zero");
    c.addString("one");
    // Selects "one", the second entry.
    c.setCurSel(1);
    return true;
}

// log_ collects every word, space-separated, while kResult shows only the latest; for example,
// Copy and then Check give "copy:hello checked".
void DemoDialog::note(const std::string& what) {
    if (!log_.empty()) {
        log_ += ' ';
    }
    log_ += what;
    setItemText(kResult, what);
}

void DemoDialog::onCopy() {
    note("copy:" + itemText(kEdit));
}

void DemoDialog::onAsk() {
    const int answer = ui::messageBox("Really?", "", ui::mb::kYesNo | ui::mb::kIconQuestion, this);
    // Any answer other than Yes or No, such as a closed box, is logged as "other".
    note(answer == ui::kIdYes ? "yes" : answer == ui::kIdNo ? "no" : "other");
}

void DemoDialog::onSave() {
    ui::SaveFileRequest request;
    request.defaultName = "REPORT.TXT";
    request.filter = "Text (*.txt)|*.txt";
    auto path = ui::saveFileDialog(request, this);
    // A nullopt path means the user cancelled.
    note(path ? "saved:" + *path : "cancelled");
}

void DemoDialog::onShell() {
    ui::shellOpen("/tmp/REPORT.TXT");
    ui::shellStart("VexaDiag.exe", "QOR000");
    note("shell");
}

void DemoDialog::onCount() {
    // The previous worker is joined before a new one starts, so at most one worker runs. The
    // "count n" texts go straight to kResult, not through note(), so log_ keeps only the final
    // "error-status:7".
    worker_.reset();
    worker_ = std::make_unique<ui::WorkerThread>(ui::Application::current()->ui(), [this] {
        for (int i = 1; i <= 5; ++i) {
            invoke([this, i] { setItemText(kResult, "count " + std::to_string(i)); });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        postMessage(kMsgErrorStatus, 7, 0);
    });
}

void DemoDialog::onWorkerBox() {
    worker_.reset();
    // The message box and the save dialog are called from the worker thread without a parent
    // window. Their results are captured by value, so note() runs on the UI thread with copies.
    worker_ = std::make_unique<ui::WorkerThread>(ui::Application::current()->ui(), [this] {
        const int answer =
            ui::messageBox("From the worker", "", ui::mb::kOkCancel | ui::mb::kIconInformation);
        ui::SaveFileRequest request;
        request.defaultName = "WORKER.TXT";
        const auto path = ui::saveFileDialog(request);
        invoke([this, answer, path] {
            note("worker-box:" + std::to_string(answer) + ":" + path.value_or("none"));
        });
    });
}

void DemoDialog::onChild() {
    // The child dialog runs modally on the stack with this dialog as its parent, and its doModal
    // result is appended to "child:".
    ui::Dialog child(childTemplate(), this);
    note("child:" + std::to_string(child.doModal()));
}

void DemoDialog::onCheck() {
    note(isItemChecked(kCheck) ? "checked" : "unchecked");
}

void DemoDialog::onListSel() {
    note("list-sel:" + std::to_string(listBox(kList).curSel()));
}

void DemoDialog::onListDbl() {
    note("list-dbl:" + std::to_string(listBox(kList).curSel()));
}

void DemoDialog::onViewSel() {
    // nextSelected gives the index of the selected row.
    note("view-sel:" + std::to_string(listView(kView).nextSelected()));
}

void DemoDialog::onViewDbl() {
    note("view-dbl:" + std::to_string(listView(kView).nextSelected()));
}

void DemoDialog::onComboSel() {
    note("combo:" + std::to_string(combo(kCombo).curSel()));
}

void DemoDialog::onEditChange() {
    note("edit:" + itemText(kEdit));
}

// Only wParam is logged, so the worker's post gives "error-status:7".
std::intptr_t DemoDialog::onErrorStatus(std::uintptr_t wParam, std::intptr_t) {
    note("error-status:" + std::to_string(wParam));
    return 0;
}

}  // namespace vexa::test
