// The diagnostic report (button 1014): a save dialog, a worker that writes the
// report file and shows every line in the progress window (dialog 133), then the
// completion box and the file in its viewer.
//
// Threads: run() on the dialog thread, which serves the worker's calls while it
// waits; the worker (ReportThreadProc) calls the library and writes the file; the
// monitor thread keeps running beside it. reportDone and reportQuit are each
// written by one thread and read by the other.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/ui/dialog.h"

namespace vexa::diag {

class CVexaDiagDlg;
struct DiagContext;

// CQorDiagReport (dialog 133): the progress window, one list box of the lines written.
class CQorDiagReport : public ui::Dialog {
public:
    CQorDiagReport();

protected:
    void onOK() override {}
    void onCancel() override {}
    void onClose() override {}
};

class DiagReport {
public:
    explicit DiagReport(CVexaDiagDlg& dialog);
    ~DiagReport();  // waits for a worker still writing

    // Dialog thread: the whole report, from disabling the buttons to the viewer.
    void run();

    const std::string& reportPath() const { return reportPath_; }

private:
    // What the worker achieved.
    enum class Outcome { kNone, kCancelled, kCannotOpen, kWritten, kWriteFailed };
    class ReportFile;

    void ReportThreadProc(CQorDiagReport& window);
    void writeHeader(ReportFile& file);
    void writeFileCheck(ReportFile& file);
    void writeDeviceBlock(ReportFile& file, int index);
    void writeFileDetails(ReportFile& file);
    void writeStatusSection(ReportFile& file);
    void viewReport();

    CVexaDiagDlg& dialog_;
    DiagContext& ctx_;
    std::string reportPath_ = "VEXAREP.TXT";  // dialog thread, and the worker while it runs
    std::atomic<bool> reportDone_{false};
    std::atomic<bool> reportQuit_{false};
    std::atomic<Outcome> outcome_{Outcome::kNone};
    std::unique_ptr<ui::WorkerThread> worker_;
};

}  // namespace vexa::diag
