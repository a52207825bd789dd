// A dialog with one control of every kind and handlers that show what happened,
// for the dialog layer's tests (in this process, as a tool process and under wx).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/ui/dialog.h"
#include "platform/ui/ui_thread.h"

namespace vexa::test {

inline constexpr int kDemoDialog = 200;
inline constexpr int kChildDialog = 201;
inline constexpr int kProgressDialog = 202;  // a progress box: no caption, disabled, topmost
inline constexpr int kProgressText = 1024;
inline constexpr int kEdit = 301;
inline constexpr int kCopy = 302;    // copies the edit's text into kResult
inline constexpr int kResult = 303;  // static: what the last handler did
inline constexpr int kList = 304;    // list box
inline constexpr int kView = 305;    // list view, two columns
inline constexpr int kCombo = 306;
inline constexpr int kCheck = 307;
inline constexpr int kAsk = 308;       // yes/no box; the answer into kResult
inline constexpr int kSave = 309;      // save-file dialog; the path into kResult
inline constexpr int kShell = 310;     // opens a file and starts a program
inline constexpr int kCount = 311;     // a worker writes 1..5 into kResult through invoke
inline constexpr int kChild = 312;     // modal child dialog; its result into kResult
inline constexpr int kDisabled = 313;  // a button that starts disabled
inline constexpr int kWorkerBox =
    314;  // a worker asks a box, then a save dialog; answers into kResult
inline constexpr std::uint32_t kMsgErrorStatus = 0x9001;

const ui::DialogTemplate& demoTemplate();
const ui::DialogTemplate& childTemplate();
const ui::DialogTemplate& progressTemplate();

class DemoDialog : public ui::Dialog {
public:
    DemoDialog();
    ~DemoDialog() override;

    // What the handlers saw, in order, one word each ("copy", "sel 304", ...).
    const std::string& log() const { return log_; }

protected:
    bool onInitDialog() override;

private:
    void note(const std::string& what);
    void onCopy();
    void onAsk();
    void onSave();
    void onShell();
    void onCount();
    void onWorkerBox();
    void onChild();
    void onCheck();
    void onListSel();
    void onListDbl();
    void onViewSel();
    void onViewDbl();
    void onComboSel();
    void onEditChange();
    std::intptr_t onErrorStatus(std::uintptr_t wParam, std::intptr_t lParam);

    std::string log_;
    std::unique_ptr<ui::WorkerThread> worker_;
};

}  // namespace vexa::test
