/*
 * This is the monitor's main window. onInitDialog binds the libraries, builds the board list, lets
 * the user choose a board, opens it, asks the library to notify this window and starts the monitor
 * thread. The buttons stop the monitor thread or restart it with a mode, and a restart always
 * joins the old thread first, so at most one runs. RefreshSlaveList reads slave info and error
 * status on the calling thread, builds the row texts there and writes the controls in one invoke.
 * RefreshErrorStatus marks rows NG and fills the detail list. The library's error message only
 * sets a flag that the monitor thread reads.
 */
#include "VexaDiag/diag_dlg.h"

#include <cstdio>
#include <cstdlib>

#include "VexaDiag/board_reads.h"
#include "VexaDiag/diag_report.h"
#include "VexaDiag/resources.h"
#include "VexaDiag/slave_param_dlg.h"
#include "VexaDiag/status_text.h"
#include "devselect/startup_choice.h"
#include "platform/win32/language.h"

namespace vexa::diag {
namespace {

// A slave list column holds its English and Japanese headings and its width.
struct ListColumn {
    const char* en;
    const char* ja;
    int width;
};
constexpr ListColumn kSlaveColumns[] = {
    {"No.", "No.", 50},          {"ID(Hex)", "ID(Hex)", 60},     {"Address", "アドレス", 60},
    {"Model", "形式", 150},      {"I/O Type", "入出力属性", 80}, {"In num", "入力点数", 70},
    {"Out num", "出力点数", 70}, {"Status", "状態", 50},
};
// These are indexes into kSlaveColumns. The ID column holds the hex text that hexId parses back,
// and Status holds OK or NG.
constexpr int kColumnId = 1;
constexpr int kColumnStatus = 7;

std::string hex(std::uint64_t value) {
    // The value is written in lower-case hex without a prefix, so 0x1A3 gives "1a3". 24 characters
    // hold any 64-bit value: 16 digits plus the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// The text of 1017 as the slave ID it shows (read as hexadecimal).
std::int16_t hexId(const std::string& text) {
    // strtoul stops at the first non-hex character, so "-" parses as 0. Values above 0x7FFF wrap
    // to negative, so "ffff" gives -1, matching the uint16 cast used when IDs are shown.
    return static_cast<std::int16_t>(std::strtoul(text.c_str(), nullptr, 16));
}

}  // namespace

CVexaDiagDlg::CVexaDiagDlg(DiagContext& context) : Dialog(mainTemplate()), ctx_(context) {
    setDialogKeys(false);
    // QOR_MSG_ERROR_STATUS is handled only by setting a flag for the monitor thread. Every other
    // entry maps a control notification to its handler.
    messageMap({
        ui::onClicked(kIdExit, &CVexaDiagDlg::onExit),
        ui::onClicked(kIdReport, &CVexaDiagDlg::onReport),
        ui::onClicked(kIdAutoDetect, &CVexaDiagDlg::onAutoDetect),
        ui::onItemChanged(kIdSlaveList, &CVexaDiagDlg::onSlaveItemChanged),
        ui::onClicked(kIdErrorReset, &CVexaDiagDlg::onErrorReset),
        ui::onClicked(kIdSlaveParams, &CVexaDiagDlg::onSlaveParams),
        ui::onClicked(kIdReconfig, &CVexaDiagDlg::onReconfigure),
        ui::onMessage(QOR_MSG_ERROR_STATUS, &CVexaDiagDlg::onErrorStatusMessage),
    });
}

CVexaDiagDlg::~CVexaDiagDlg() {
    // The monitor thread is joined first. Then the report is destroyed, which joins its own
    // worker.
    stopMonitorThread();
    report_.reset();
}

bool CVexaDiagDlg::onInitDialog() {
    setIcon(kIdIcon, true);
    setIcon(kIdIcon, false);
    ui::Application* app = ui::Application::current();
    // The language is worked out now, and the binder's messages use it. It is stored in
    // ctx_.japanese only after the board opens.
    const bool japanese = win32::userDefaultLangId() == win32::kLangJapanese;

    std::string message;
    // If binding fails, the failing row's message is shown and a quit is posted.
    if (!ctx_.binder.library(ctx_.library, japanese, message)) {
        ui::messageBox(message, "", ui::mb::kOk, this);
        app->postQuit(0);
        return true;
    }
    // The system binder is optional. When it is absent, ctx_.system stays as it is, and the report
    // leaves out the memory line while GlobalMemoryStatusEx is null.
    if (ctx_.binder.system) {
        ctx_.binder.system(ctx_.system);
    }

    const devselect::DeviceLibrary devices{ctx_.library.QorQueryDeviceName, ctx_.library.QorInit,
                                           ctx_.library.QorExit};
    // The device list is built from the three library entry points. When no board is found, a
    // message is shown and the program ends.
    if (devselect::BuildDeviceList(ctx_.deviceList, devices, ctx_.findBoardId) == 0) {
        ui::messageBox(diagStrings().load(kStrNoDevice), kNoDeviceCaption, ui::mb::kOk, this);
        app->postQuit(0);
        return true;
    }
    const devselect::StartupChoice choice =
        devselect::chooseDevice(ctx_.deviceList, ctx_.arguments, devselect::Tool::kDiag, this);
    // chooseDevice takes the command-line arguments into account. When it returns without proceed,
    // the program quits.
    if (!choice.proceed) {
        app->postQuit(0);
        return true;
    }
    ctx_.selectedDevice = choice.selected;
    setItemText(kIdBoardName, win32::narrowToUtf8(ctx_.selectedDevice.boardName));
    setItemText(kIdDeviceName, win32::narrowToUtf8(ctx_.selectedDevice.deviceName));

    const QorResult opened = ctx_.library.QorInit(ctx_.selectedDevice.deviceName, &ctx_.deviceId);
    if (opened != QOR_OK) {
        // The library's text for the code is shown as "QorInit : code : text". The buffer starts
        // zeroed, so text the library does not fill prints as empty.
        char text[QOR_ERROR_TEXT_SIZE] = {};
        ctx_.library.QorGetErrorString(static_cast<std::int32_t>(opened), text);
        // The 64 extra bytes hold "QorInit", the number and the separators.
        char line[QOR_ERROR_TEXT_SIZE + 64];
        std::snprintf(line, sizeof line, "%s : %d : %s", "QorInit", static_cast<int>(opened), text);
        ui::messageBox(win32::narrowToUtf8(line), "", ui::mb::kOk | ui::mb::kIconError, this);
        return true;
    }
    // The order matters. The column headings read ctx_.japanese, and the notification and monitor
    // start only once the list has its columns. The thread starts with errorRefreshPending_ set,
    // as if an error message had already arrived.
    ctx_.japanese = japanese;
    prepareSlaveList();
    ctx_.library.QorNotifyErrorStatus(ctx_.deviceId, 0, windowHandle());
    restartMonitorThread(kMonitorUpdate, true);
    return true;
}

void CVexaDiagDlg::prepareSlaveList() {
    ui::ListView list = listView(kIdSlaveList);
    list.setExtendedStyle(ui::lvx::kFullRowSelect);
    int index = 0;
    for (const ListColumn& c : kSlaveColumns) {
        // The headings come from ctx_.japanese, so a Japanese user whose board fails to open never
        // reaches here.
        list.insertColumn(index++, ctx_.japanese ? c.ja : c.en, c.width);
    }
}

void CVexaDiagDlg::onClose() {
    // The monitor thread is joined before endDialog, so its invokes have all returned before the
    // window ends.
    stopMonitorThread();
    endDialog(ui::kIdCancel);
}

void CVexaDiagDlg::onExit() {
    userClose();
}

void CVexaDiagDlg::enableButtons(bool enabled) {
    for (int id : kSixButtons) {
        enableItem(id, enabled);
    }
}

void CVexaDiagDlg::resetMonitorArea(bool monitoredToo) {
    if (monitoredToo) {
        setItemText(kIdMonitoredId, "-");
    }
    setItemText(kIdInputValue, "-");
    setItemText(kIdOutputValue, "-");
    setItemText(kIdSensingLevel, "-");
    setItemText(kIdExtendedStatus, "0");
    listBox(kIdErrorDetail).resetContent();
}

void CVexaDiagDlg::selectSlaveRow(int row) {
    ui::ListView list = listView(kIdSlaveList);
    // The mask names both bits, so the row's other states stay unchanged.
    list.setItemState(row, ui::rowstate::kSelected | ui::rowstate::kFocused,
                      ui::rowstate::kSelected | ui::rowstate::kFocused);
    list.ensureVisible(row);
}

// --- monitor thread control -------------------------------------------------

void CVexaDiagDlg::stopMonitorThread() {
    // With no thread this returns at once, so restartMonitorThread can call it unconditionally.
    if (!monitor_) {
        return;
    }
    {
        // stopMonitor_ is set under stopMu_. Without the lock, a sleeper that has checked the
        // predicate but not yet waited could miss the notify and sleep its full time.
        std::lock_guard<std::mutex> l(stopMu_);
        stopMonitor_ = true;
    }
    stopWake_.notify_all();
    // Serves the thread's calls into the dialog thread while it waits, so a monitor
    // thread blocked writing a control goes on and sees the stop; it is waited for
    // until it has ended, so no second thread can start beside it.
    monitor_->join();
    // After reset, monitorRunning reports false.
    monitor_.reset();
}

void CVexaDiagDlg::restartMonitorThread(MonitorMode mode, bool refreshPending) {
    stopMonitorThread();
    // These fields are written after the old thread has ended and before the new one starts, so
    // the new thread sees them from its first step.
    monitorMode_ = mode;
    errorRefreshPending_ = refreshPending;
    // Without clearing stopMonitor_ here, the new thread would see the old stop and end at its
    // first sleep.
    stopMonitor_ = false;
    ui::Application* app = ui::Application::current();
    // The thread is bound to app->ui(), which serves its invokes on the dialog thread.
    monitor_ = std::make_unique<ui::WorkerThread>(app->ui(), [this] { monitorThreadProc(); });
}

bool CVexaDiagDlg::sleepUnlessStopped(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> l(stopMu_);
    // wait_for with a predicate returns true as soon as stopMonitor_ is true, whether at once or
    // after a wake, and false on timeout. Inverted, true means the whole wait passed without a
    // stop.
    return !stopWake_.wait_for(l, wait, [this] { return stopMonitor_.load(); });
}

std::intptr_t CVexaDiagDlg::onErrorStatusMessage(std::uintptr_t, std::intptr_t) {
    // Several messages that arrive before the monitor reads the flag leave it set only once.
    errorRefreshPending_ = true;
    return 0;
}

// --- slave list and error displays -------------------------------------------

bool CVexaDiagDlg::RefreshSlaveList(std::int16_t mode) {
    // This is the row selected before the rebuild, or -1 when none was selected.
    int remembered = -1;
    // The first invoke clears the list and the monitor area, including the monitored ID. False
    // means the window is gone.
    if (!invoke([&] {
            ui::ListView list = listView(kIdSlaveList);
            remembered = list.nextSelected();
            list.deleteAllItems();
            resetMonitorArea(true);
        })) {
        return false;
    }
    SlaveInfo info;
    // A failed read leaves the list cleared but returns true, so the caller goes on.
    if (readSlaveInfo(ctx_, mode, info) != QOR_OK) {
        return true;
    }
    const std::int16_t count = info.count;
    const std::int16_t* const ids = info.ids;
    const std::uint16_t* const inputs = info.inputs;
    const std::uint16_t* const outputs = info.outputs;
    ErrorStatus errors;
    if (readErrorStatus(ctx_, errors) != QOR_OK) {
        return true;
    }
    // Counts are clamped before indexing, so -1 reads no rows and any count above kMaxSlaves reads
    // kMaxSlaves. The count labels still show the raw values.
    const int slaves = clampCount(count);
    const int inError = clampCount(errors.count);
    // The rows are built here, off the dialog thread, from library reads. The final invoke writes
    // them all.
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < slaves; ++i) {
        std::uint16_t netInfo[kNetInfoWords] = {};
        const bool known =
            ctx_.library.QorGetSlaveNetInfo(ctx_.deviceId, ids[i], netInfo) == QOR_OK;
        bool ng = false;
        // A slave is NG when its ID is among the first inError error IDs.
        for (int k = 0; k < inError; ++k) {
            ng = ng || errors.ids[k] == ids[i];
        }
        const auto id = static_cast<std::uint16_t>(ids[i]);
        // The ID is shown in hex and the address as its low byte, so ID 0x0312 shows "312" and
        // address 18.
        rows.push_back({std::to_string(i), hex(id), std::to_string(id & 0xFF),
                        known ? lookupModelText(netInfo[kNetInfoModelCode]) : "-",
                        known ? ioTypeText(netInfo, ctx_.japanese) : "-", std::to_string(inputs[i]),
                        std::to_string(outputs[i]), ng ? "NG" : "OK"});
    }
    return invoke([&] {
        setItemText(kIdSlaveCount, std::to_string(count));
        setItemText(kIdErrorCount, std::to_string(errors.count));
        ui::ListView list = listView(kIdSlaveList);
        for (const auto& cells : rows) {
            const int row = list.insertItem(list.itemCount(), cells[0]);
            for (int c = 1; c < static_cast<int>(cells.size()); ++c) {
                list.setItemText(row, c, cells[c]);
            }
        }
        // The remembered row stays selected unless none was selected, auto-detect ran, or the list
        // shrank below it; otherwise row 0 is selected. For example, remembered row 5 with 3 rows
        // selects row 0.
        if (list.itemCount() > 0) {
            const int row =
                (remembered < 0 || mode == kMonitorAutoDetect || remembered >= list.itemCount())
                    ? 0
                    : remembered;
            selectSlaveRow(row);
        }
    });
}

bool CVexaDiagDlg::RefreshErrorStatus() {
    ErrorStatus errors;
    // The read happens on the calling thread, and only the control writes go through invoke.
    if (readErrorStatus(ctx_, errors) != QOR_OK) {
        return true;
    }
    return invoke([&] {
        const int inError = clampCount(errors.count);
        setItemText(kIdErrorCount, std::to_string(errors.count));
        setItemText(kIdMasterError, masterErrorText(errors.masterFlags, ctx_.japanese));
        ui::ListView list = listView(kIdSlaveList);
        // A nonzero master error clears the list and the monitored ID, so the return below follows
        // and nothing is marked NG.
        if (errors.masterFlags != 0) {
            list.deleteAllItems();
            resetMonitorArea(true);
        }
        const std::string monitored = itemText(kIdMonitoredId);
        // With no slave monitored, only the counts and the master error text change.
        if (monitored == "-") {
            return;
        }
        const std::int16_t monitoredId = hexId(monitored);
        const int rows = list.itemCount();
        for (int k = 0; k < inError; ++k) {
            // The detail list is refilled on each match of the monitored ID, so with duplicate IDs
            // the last entry stays.
            if (errors.ids[k] == monitoredId) {
                setItemText(kIdExtendedStatus, extendedStatus(errors.words[k]));
                ui::ListBox detail = listBox(kIdErrorDetail);
                detail.resetContent();
                for (const std::string& line : slaveErrorLines(errors.words[k], ctx_.japanese)) {
                    detail.addString(line);
                }
            }
            // Rows are matched by parsing their ID column back. This only turns a row to NG; only
            // a rebuild sets OK again.
            for (int row = 0; row < rows; ++row) {
                if (hexId(list.itemText(row, kColumnId)) == errors.ids[k]) {
                    list.setItemText(row, kColumnStatus, "NG");
                }
            }
        }
    });
}

void CVexaDiagDlg::onSlaveItemChanged(const ui::ItemChange& change) {
    // Only selection events are handled; the deselection of the old row is ignored.
    if (!change.selected()) {
        return;
    }
    const std::string id = listView(kIdSlaveList).itemText(change.row, kColumnId);
    setItemText(kIdMonitoredId, id);
    // The parameter dialog opens with selectedSlaveId_.
    selectedSlaveId_ = hexId(id);
    resetMonitorArea(false);
    // The error displays are refreshed at once on the dialog thread, without waiting for the
    // monitor.
    RefreshErrorStatus();
}

// --- buttons -----------------------------------------------------------------

void CVexaDiagDlg::onAutoDetect() {
    // Close and the six buttons are disabled, and this handler does not enable them again.
    enableClose(false);
    enableButtons(false);
    restartMonitorThread(kMonitorAutoDetect);
}

void CVexaDiagDlg::onErrorReset() {
    enableClose(false);
    enableButtons(false);
    // The monitor is stopped before QorResetErrorStatus, so no monitor read overlaps the reset.
    // The restart is in update mode.
    stopMonitorThread();
    ctx_.library.QorResetErrorStatus(ctx_.deviceId);
    restartMonitorThread(kMonitorUpdate);
}

void CVexaDiagDlg::onReconfigure() {
    enableClose(false);
    enableButtons(false);
    restartMonitorThread(kMonitorReconfigure);
}

void CVexaDiagDlg::onSlaveParams() {
    // A row must be selected. Its ID was stored in selectedSlaveId_ when it was selected.
    if (listView(kIdSlaveList).nextSelected() < 0) {
        ui::messageBox(diagStrings().load(kStrNoSlaveSelected), diagStrings().load(kStrDiagCaption),
                       ui::mb::kOk | ui::mb::kIconWarning, this);
        return;
    }
    enableButtons(false);
    // The monitor stays stopped while the modal parameter dialog runs, and restarts after the
    // inner scope destroys that dialog.
    stopMonitorThread();
    {
        CQorSlaveParamDlg params(ctx_, selectedSlaveId_, this);
        params.doModal();
    }
    restartMonitorThread(kMonitorUpdate);
}

void CVexaDiagDlg::onReport() {
    // One DiagReport is created on first use and kept, so a worker left by a quit is joined by its
    // next run or by its destructor.
    if (!report_) {
        report_ = std::make_unique<DiagReport>(*this);
    }
    report_->run();
}

}  // namespace vexa::diag
