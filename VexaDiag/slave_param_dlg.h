// CQorSlaveParamDlg (dialog 135): the parameters of one slave, read by a reader
// thread while box 140 is shown, and written one at a time.
//
// Threads: the dialog thread runs the handlers; the reader thread calls the
// library and fills the list through synchronous calls into the dialog thread.
// Write, Exit and Close stay disabled until the reader has finished.
#pragma once

#include <cstdint>
#include <memory>

#include "VexaDiag/diag_context.h"
#include "platform/ui/dialog.h"

namespace vexa::diag {

class CQorSlaveParamDlg : public ui::Dialog {
public:
    CQorSlaveParamDlg(DiagContext& context, std::int16_t slaveId, ui::Dialog* owner);
    ~CQorSlaveParamDlg() override;  // joins the reader

protected:
    bool onInitDialog() override;
    void onOK() override {}
    void onCancel() override {}
    void onClose() override;

private:
    void onExit();
    void onWrite();
    void onItemChanged(const ui::ItemChange& change);
    void readParamThreadProc();

    DiagContext& ctx_;
    std::int16_t slaveId_;
    std::unique_ptr<ui::WorkerThread> reader_;
};

}  // namespace vexa::diag
