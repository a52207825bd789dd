// CVexaDiagDlg (dialog 102): the monitor program's main window. Start-up (binding,
// the board list and choice, opening the board), the slave list, the monitor area
// and the master error, the six buttons, and the monitor thread that keeps them
// current.
//
// Threads: the dialog thread runs every handler; the monitor thread (one at a
// time, see stopMonitorThread) calls the library and writes the controls through
// synchronous calls into the dialog thread (invoke). RefreshErrorStatus runs on
// either thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "VexaDiag/diag_context.h"
#include "VexaDiag/diag_report.h"
#include "platform/ui/dialog.h"

namespace vexa::diag {

// What the monitor thread does on its next start (also the mode of QorGetSlaveInfo).
enum MonitorMode : std::int16_t {
    kMonitorUpdate = 0,
    kMonitorAutoDetect = 1,
    kMonitorReconfigure = 2,
};

class CVexaDiagDlg : public ui::Dialog {
public:
    explicit CVexaDiagDlg(DiagContext& context);
    ~CVexaDiagDlg() override;  // stops the monitor and report threads

    DiagContext& context() { return ctx_; }

    // Monitor thread control (dialog thread). restartMonitorThread starts a thread
    // only after the previous one has ended.
    void stopMonitorThread();
    void restartMonitorThread(MonitorMode mode, bool refreshPending = false);
    bool monitorRunning() const { return monitor_ != nullptr; }

    // Rebuilds the slave list (monitor thread; invoke writes the controls). False
    // when the window is gone.
    bool RefreshSlaveList(std::int16_t mode);
    // Updates the error displays (any thread).
    bool RefreshErrorStatus();

protected:
    bool onInitDialog() override;
    // Enter and Escape do nothing; only Close (WM_CLOSE) ends the dialog.
    void onOK() override {}
    void onCancel() override {}
    void onClose() override;

private:
    friend class DiagReport;

    // The monitor thread's body (monitor_thread.cpp).
    void monitorThreadProc();

    void onAutoDetect();
    void onErrorReset();
    void onReconfigure();
    void onSlaveParams();
    void onReport();
    void onExit();
    void onSlaveItemChanged(const ui::ItemChange& change);
    std::intptr_t onErrorStatusMessage(std::uintptr_t wParam, std::intptr_t lParam);

    // Dialog thread: the six buttons; the system menu's Close item.
    void enableButtons(bool enabled);
    void enableClose(bool enabled) { enableSystemClose(enabled); }
    // Dialog thread: 1017, 1011, 1012, 1018 "-", 1009 "0", 1010 empty (with
    // `monitoredToo`, 1017 stays as it is otherwise).
    void resetMonitorArea(bool monitoredToo);
    // Dialog thread: select and focus `row` of the slave list.
    void selectSlaveRow(int row);
    void prepareSlaveList();
    // Monitor thread: sleeps `wait` unless a stop is asked for; false when it is.
    bool sleepUnlessStopped(std::chrono::milliseconds wait);

    DiagContext& ctx_;

    // Monitor thread control, written by the dialog thread, read by the monitor thread.
    std::atomic<std::int16_t> monitorMode_{kMonitorUpdate};
    std::atomic<bool> stopMonitor_{false};
    std::atomic<bool> errorRefreshPending_{false};
    // Guards nothing but the wait of the monitor thread's sleeps (stopWake_); a leaf.
    std::mutex stopMu_;
    std::condition_variable stopWake_;
    std::unique_ptr<ui::WorkerThread> monitor_;  // dialog thread only

    std::int16_t selectedSlaveId_ = 0;  // dialog thread
    std::unique_ptr<DiagReport> report_;
};

}  // namespace vexa::diag
