// Runs a script (script.h) against the windows of a headless backend.
//
// Output (standard output in tools): what `dump` prints; a message box as it
// opens: `box ICON "CAPTION" "TEXT"` (ICON: error, warning, information,
// question, none); a save-file dialog: `save-dialog "DEFAULT NAME"`; opening a
// file: `open "PATH"`; starting a program: `start "PROGRAM" "ARGUMENT"`.
//
// A step that cannot be done fails the script: no such control or row, a control
// of the wrong kind or disabled, a step other than answer/save/dump/sleep while a
// box is open, no answer to a box within the box limit (10 s), a wait-for that
// times out, a line that is no step, or the end of the script while a window or
// box is open. The step and the reason go to the error stream as
// `VEXA_UI_SCRIPT line N: STEP: REASON`; from then on windows end (see
// HeadlessDriver::failed) and the tool's exit status is 3.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "platform/ui/headless/headless_backend.h"
#include "platform/ui/headless/script.h"
#include "platform/ui/ui_thread.h"

namespace vexa::ui {

class ScriptRunner final : public HeadlessDriver {
public:
    ScriptRunner(std::shared_ptr<StepQueue> steps, std::ostream& out, std::ostream& err);
    ~ScriptRunner() override;

    const std::string& failure() const { return failure_; }
    // How long a box waits for its answer (10 s).
    void setBoxLimit(std::chrono::milliseconds limit) { boxLimit_ = limit; }

    // The tool has ended: steps still waiting (one taken, to name it) fail the
    // script, which gives the tool the exit status 3.
    void finish();

    void attach(Application& app) override;
    void detach() override;
    void act(Dialog& dialog) override;
    bool failed() const override { return failed_; }
    int messageBox(const std::string& text, const std::string& caption, unsigned flags) override;
    std::optional<std::string> saveFileDialog(const SaveFileRequest& request) override;
    void opened(const std::string& path) override;
    void started(const std::string& program, const std::string& argument) override;

private:
    // The dialog thread's queue, reachable by the threads that push steps for as
    // long as the runner is attached.
    struct WakeTarget {
        std::mutex mu;  // guards ui; taken before the UiThread's own lock
        UiThread* ui = nullptr;
    };

    // Waits (serving calls) for the next step; nothing when `stop()` holds first,
    // when the limit passes, or when the script has ended (ended = true).
    std::optional<Step> next(const std::function<bool()>& stop,
                             std::optional<std::chrono::milliseconds> limit, bool& ended,
                             bool& timedOut);
    void execute(Step& step);
    // The window a step acts on: for a step naming a control, the topmost window
    // that has it; for the user's steps only windows that take input, down to the
    // topmost modal one; for others the topmost window (taking input, for keys
    // and close). Null when no window is open.
    Dialog* target(const Step& step) const;
    void fail(const std::string& step, int line, const std::string& reason);
    void fail(const Step& step, const std::string& reason) { fail(step.source, step.line, reason); }
    void failAtEnd(const std::string& reason);
    bool sleepServing(int milliseconds);
    // Runs the steps a modal box lets through (dump via `print`, sleep, call);
    // false for any other step, which the box handles itself.
    bool serveWhileOpen(Step& step, const std::function<void()>& print);

    std::shared_ptr<StepQueue> steps_;
    std::ostream& out_;
    std::ostream& err_;
    std::shared_ptr<WakeTarget> wake_;
    Application* app_ = nullptr;
    bool failed_ = false;
    std::string failure_;
    int lastLine_ = 0;
    std::chrono::milliseconds boxLimit_{10000};
    std::uint64_t boxesOpened_ = 0;  // message boxes and save dialogs opened so far
    // The `wait-for box TEXT` step waiting, while it waits: the next box or save
    // dialog to open must be a box with TEXT.
    const Step* awaitedBox_ = nullptr;
};

}  // namespace vexa::ui
