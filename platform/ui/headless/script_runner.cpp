/*
 * Drives headless dialogs from a StepQueue on the dialog thread, writing what the script sees to
 * out and failures to err. attach routes the queue's wake to the application's UI loop. act runs
 * one step for a modal dialog: next serves the loop until a step arrives, then execute finds the
 * target window and plays the step as user input. When the tool opens a message box or save
 * dialog, messageBox and saveFileDialog take the following steps themselves until one answers it.
 * fail keeps only the first failure, boxesOpened_ and awaitedBox_ link wait-box steps to boxes
 * opened while they serve, and finish reports steps left over when the tool ends.
 */
#include "platform/ui/headless/script_runner.h"

#include <cmath>
#include <sstream>
#include <utility>

#include "platform/ui/application.h"
#include "platform/ui/dialog.h"

namespace vexa::ui {
namespace {

// Names the icon bits of message-box flags for the printed box line; any other value of the masked
// bits reads as none.
const char* iconName(unsigned flags) {
    switch (flags & mb::kIconMask) {
        case mb::kIconError:
            return "error";
        case mb::kIconWarning:
            return "warning";
        case mb::kIconInformation:
            return "information";
        case mb::kIconQuestion:
            return "question";
        default:
            return "none";
    }
}

// Names an answer id for error text; any id other than the four gives ?.
const char* answerName(int answer) {
    switch (answer) {
        case kIdOk:
            return "ok";
        case kIdCancel:
            return "cancel";
        case kIdYes:
            return "yes";
        case kIdNo:
            return "no";
        default:
            return "?";
    }
}

// Tells whether the box's button set offers the answer: a yes/no box accepts yes and no but not ok
// or cancel. A button set not listed offers none, so every answer to it fails.
bool boxHasButton(unsigned flags, int answer) {
    switch (flags & mb::kButtonsMask) {
        case mb::kOk:
            return answer == kIdOk;
        case mb::kOkCancel:
            return answer == kIdOk || answer == kIdCancel;
        case mb::kYesNo:
            return answer == kIdYes || answer == kIdNo;
        case mb::kYesNoCancel:
            return answer == kIdYes || answer == kIdNo || answer == kIdCancel;
        default:
            return false;
    }
}

// Formats a limit in seconds for messages: 10000 ms prints 10, and 2500 ms prints 2.5.
std::string secondsText(std::chrono::milliseconds limit) {
    std::ostringstream text;
    text << static_cast<double>(limit.count()) / 1000.0;
    return text.str();
}

// Whether a box shows `wanted` in its caption or text.
bool boxShows(const std::string& caption, const std::string& text, const std::string& wanted) {
    // An empty wanted text would always match, since finding an empty string succeeds; both
    // callers test for an empty text first.
    return caption.find(wanted) != std::string::npos || text.find(wanted) != std::string::npos;
}

// Compares pointers only and never dereferences dialog, so it can be asked about a dialog that a
// served step may have closed.
bool isOpen(Application& app, const Dialog* dialog) {
    for (const Dialog* d : app.windows()) {
        if (d == dialog) {
            return true;
        }
    }
    return false;
}

// The rows of `c` selected: only `row` (none for -1), focus on it.
void selectOnly(HeadlessControl& c, int row) {
    // Clears both the selected and the focused bits on every row, then sets both on row alone; -1
    // matches no row, so no row is left selected or focused.
    for (size_t r = 0; r < c.rows.size(); ++r) {
        unsigned& state = c.rows[r].state;
        state &= ~(rowstate::kSelected | rowstate::kFocused);
        if (static_cast<int>(r) == row) {
            state |= rowstate::kSelected | rowstate::kFocused;
        }
    }
}

// The rows' selected bits; with `only` given, as they are once only that row is selected.
std::vector<unsigned> selection(const HeadlessControl& c, std::optional<int> only = std::nullopt) {
    // With only given, nothing in c changes; a double-click uses the result to tell in advance
    // whether selecting its row would change anything.
    std::vector<unsigned> out;
    for (size_t r = 0; r < c.rows.size(); ++r) {
        if (only) {
            out.push_back(static_cast<int>(r) == *only ? rowstate::kSelected : 0u);
        } else {
            out.push_back(c.rows[r].state & rowstate::kSelected);
        }
    }
    return out;
}

// The user selects `row` of `c` (only that row; -1: none): a list view's rows
// notify their changes, then the control its selection change.
void selectByUser(Dialog& dialog, HeadlessWindow& window, HeadlessControl& c, int row) {
    const int id = c.id;
    const bool listView = c.kind == ControlKind::kListView;
    // For a list view, the old row states are read before the change so that rowStatesChanged can
    // notify each row that differs. If that closes the dialog, the selection-change command is not
    // sent; other kinds get only the command.
    const std::vector<unsigned> before = listView ? dialog.rowStates(id) : std::vector<unsigned>();
    selectOnly(c, row);
    window.setFocus(id);
    if (listView) {
        dialog.rowStatesChanged(id, before);
        if (!dialog.hasWindow()) {
            return;
        }
    }
    dialog.userCommand(id, Notify::kSelChange);
}

}  // namespace

// wake_ is shared so that the wake function can hold it weakly and outlive the runner.
ScriptRunner::ScriptRunner(std::shared_ptr<StepQueue> steps, std::ostream& out, std::ostream& err)
    : steps_(std::move(steps)), out_(out), err_(err), wake_(std::make_shared<WakeTarget>()) {}

ScriptRunner::~ScriptRunner() {
    detach();
}

// The UI pointer is written under WakeTarget's mutex because the wake function may run on the
// stream reader's thread. The closure holds only a weak_ptr, so once the runner is gone a late
// push does nothing.
void ScriptRunner::attach(Application& app) {
    app_ = &app;
    {
        std::lock_guard<std::mutex> l(wake_->mu);
        wake_->ui = &app.ui();
    }
    std::weak_ptr<WakeTarget> target = wake_;
    steps_->setWake([target] {
        if (auto t = target.lock()) {
            std::lock_guard<std::mutex> l(t->mu);
            if (t->ui != nullptr) {
                t->ui->notify();
            }
        }
    });
}

// The queue's wake is cleared first, then the UI pointer is cleared under the mutex. A wake
// already running therefore either finishes its notify before detach returns or sees nullptr.
void ScriptRunner::detach() {
    steps_->setWake(nullptr);
    std::lock_guard<std::mutex> l(wake_->mu);
    wake_->ui = nullptr;
}

// Only the first failure counts: later calls return at once, so the reported step is the first one
// that went wrong. out is flushed before the message is written to err. The notify wakes a serving
// loop so that conditions testing failed_ are checked again.
void ScriptRunner::fail(const std::string& step, int line, const std::string& reason) {
    if (failed_) {
        return;
    }
    failed_ = true;
    std::ostringstream text;
    // An empty step means no step was running, as when the script ended or timed out; the message
    // then says after line N.
    if (step.empty()) {
        text << "VEXA_UI_SCRIPT after line " << line << ": " << reason;
    } else {
        text << "VEXA_UI_SCRIPT line " << line << ": " << step << ": " << reason;
    }
    failure_ = text.str();
    out_.flush();
    err_ << failure_ << std::endl;
    if (app_ != nullptr) {
        app_->ui().notify();
    }
}

// lastLine_ is the line of the last item that next took, including blank and comment lines.
void ScriptRunner::failAtEnd(const std::string& reason) {
    fail(std::string(), lastLine_, reason);
}

// Serves the UI loop until stop() holds or the queue has an item or is finished, then takes items
// in order, skipping blank and comment lines. The deadline is fixed once from limit, so skipped
// lines and wakes without an item use up the same time. With no step returned, ended means the
// queue is finished and timedOut means the deadline passed. If both are false, stop() held or the
// line did not parse, and fail has already been called.
std::optional<Step> ScriptRunner::next(const std::function<bool()>& stop,
                                       std::optional<std::chrono::milliseconds> limit, bool& ended,
                                       bool& timedOut) {
    ended = false;
    timedOut = false;
    const auto deadline =
        limit ? std::optional<Clock::time_point>(Clock::now() + *limit) : std::nullopt;
    for (;;) {
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            // A passed deadline is given to serveUntil as 0 ms, not as a negative duration.
            left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left->count() < 0) {
                left = std::chrono::milliseconds(0);
            }
        }
        app_->ui().serveUntil([&] { return stop() || steps_->available() || steps_->finished(); },
                              left);
        if (stop()) {
            return std::nullopt;
        }
        std::optional<StepQueue::Item> item = steps_->take();
        if (!item) {
            if (steps_->finished()) {
                ended = true;
                return std::nullopt;
            }
            if (deadline && Clock::now() >= *deadline) {
                timedOut = true;
                return std::nullopt;
            }
            // The loop woke with nothing to take and with time left, so it serves again.
            continue;
        }
        lastLine_ = item->line;
        // Test actions come through as kCall steps with a fixed source for messages; they are
        // never parsed.
        if (item->call) {
            Step step;
            step.kind = Step::Kind::kCall;
            step.line = item->line;
            step.source = "(test action)";
            step.call = std::move(item->call);
            return step;
        }
        auto parsed = parseStep(item->text, item->line);
        if (!parsed) {
            fail(item->text, item->line, parsed.error());
            return std::nullopt;
        }
        if (*parsed) {
            return std::move(**parsed);
        }
    }
}

// Serves the UI loop rather than sleeping, so the dialog keeps handling events while it waits. It
// ends early on a failure or a posted quit.
bool ScriptRunner::sleepServing(int milliseconds) {
    app_->ui().serveUntil([&] { return failed_ || app_->quitPosted(); },
                          std::chrono::milliseconds(milliseconds));
    return !failed_;
}

// The wait for the step has no limit. The run stops without a message when the modal ends, a quit
// is posted or a step has already failed. Only a script that runs out while the dialog still waits
// is a failure; the message names the active window, or the modal one when none is active.
void ScriptRunner::act(Dialog& modal) {
    auto stop = [&] { return modal.ended() || app_->quitPosted() || failed_; };
    bool ended = false;
    bool timedOut = false;
    std::optional<Step> step = next(stop, std::nullopt, ended, timedOut);
    if (!step) {
        if (ended && !stop()) {
            const Dialog* active = app_->activeWindow();
            std::ostringstream reason;
            reason << "the script ended while window "
                   << (active ? active->dialogTemplate().id : modal.dialogTemplate().id) << ' '
                   << quotedText(active ? active->windowText() : modal.windowText()) << " is open";
            failAtEnd(reason.str());
        }
        return;
    }
    execute(*step);
}

// Walks app.windows() from the last entry back. wait-for and dump read any window; other steps
// consider only windows that take input and stop at the first modal one. Steps with an ID prefer
// the first such window holding that control; otherwise the first window considered is returned,
// so a missing control is reported against it. Example: with a modal dialog listed after the main
// window, click 5 on a control only the main window has fails on the modal one, while wait-for 5
// reaches the main window.
Dialog* ScriptRunner::target(const Step& step) const {
    const auto& windows = app_->windows();
    const bool names = step.kind == Step::Kind::kClick || step.kind == Step::Kind::kSelect ||
                       step.kind == Step::Kind::kDblClick || step.kind == Step::Kind::kType ||
                       step.kind == Step::Kind::kWaitFor;
    const bool input = step.kind != Step::Kind::kWaitFor && step.kind != Step::Kind::kDump;
    Dialog* fallback = nullptr;
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        Dialog* d = *it;
        HeadlessWindow* w = HeadlessBackend::windowOf(*d);
        if (w == nullptr) {
            continue;
        }
        if (!input || w->takesInput()) {
            if (fallback == nullptr) {
                fallback = d;
            }
            if (!names || w->find(step.id) != nullptr) {
                return d;
            }
        }
        // The user reaches no window under a modal one; the script reads them all.
        if (input && d->isModal()) {
            break;
        }
    }
    return fallback;
}

void ScriptRunner::execute(Step& step) {
    using Kind = Step::Kind;
    // call, sleep, answer and save go to the active window. answer and save get here only when no
    // box is open, because messageBox and saveFileDialog take those steps while theirs is.
    Dialog* dialog = step.kind == Kind::kCall || step.kind == Kind::kSleep ||
                             step.kind == Kind::kAnswer || step.kind == Kind::kSave
                         ? app_->activeWindow()
                         : target(step);
    HeadlessWindow* window = dialog ? HeadlessBackend::windowOf(*dialog) : nullptr;
    // Every step, even sleep and a test action, needs some window open.
    if (window == nullptr) {
        fail(step, "no window is open");
        return;
    }
    switch (step.kind) {
        case Kind::kDump:
            window->dump(out_);
            out_.flush();
            return;
        case Kind::kCall:
            step.call(*app_);
            return;
        case Kind::kSleep:
            sleepServing(step.milliseconds);
            return;
        case Kind::kAnswer:
            fail(step, "no message box is open");
            return;
        case Kind::kWaitBox: {
            // awaitedBox_ points at this step only while serveUntil runs, so a box opened
            // meanwhile can check its text; it is reset before the step can go out of scope. The
            // wait ends when boxesOpened_ moves, which messageBox and saveFileDialog do on entry.
            // A wait of 2.5 s becomes 2500 ms.
            const std::uint64_t before = boxesOpened_;
            awaitedBox_ = step.text.empty() ? nullptr : &step;
            app_->ui().serveUntil(
                [&] { return boxesOpened_ != before || failed_ || app_->quitPosted(); },
                std::chrono::milliseconds(
                    static_cast<long long>(std::llround(step.seconds * 1000.0))));
            awaitedBox_ = nullptr;
            // A posted quit ends the wait without a failure, and a failure already reported, such
            // as a box with the wrong text, is not reported again.
            if (boxesOpened_ == before && !failed_ && !app_->quitPosted()) {
                std::ostringstream reason;
                if (step.text.empty()) {
                    reason << "no message box or save dialog opened within " << step.seconds
                           << " s";
                } else {
                    reason << "no message box with " << quotedText(step.text) << " opened within "
                           << step.seconds << " s";
                }
                fail(step, reason.str());
            }
            return;
        }
        case Kind::kSave:
            fail(step, "no save-file dialog is open");
            return;
        case Kind::kClose:
            if (!window->closeEnabled()) {
                fail(step, "the Close item of window " + std::to_string(window->dialogId()) +
                               " is grayed");
                return;
            }
            dialog->userClose();
            return;
        case Kind::kKey:
            // The key goes with the focused control, which earlier steps set through setFocus.
            dialog->userKey(step.enter ? Key::kEnter : Key::kEscape, window->focus());
            return;
        default:
            break;
    }

    HeadlessControl* c = window->find(step.id);
    if (c == nullptr) {
        fail(step, "window " + std::to_string(window->dialogId()) + " has no control " +
                       std::to_string(step.id));
        return;
    }
    const std::string name = "control " + std::to_string(step.id);
    // wait-for only reads, so it works on a disabled control; every other step needs the control
    // enabled.
    if (step.kind != Kind::kWaitFor && !c->enabled) {
        fail(step, name + " is disabled");
        return;
    }
    auto wrongKind = [&](const char* wanted) {
        fail(step, name + " is a " + kindName(c->kind) + ", not " + wanted);
    };
    auto checkRow = [&]() {
        // Valid rows are -1 through count-1: with 3 rows, row 3 fails with (3 rows) in the
        // message.
        if (step.row < -1 || step.row >= static_cast<int>(c->rows.size())) {
            fail(step, name + " has no row " + std::to_string(step.row) + " (" +
                           std::to_string(c->rows.size()) + " rows)");
            return false;
        }
        return true;
    };
    const int id = step.id;

    switch (step.kind) {
        case Kind::kClick:
            if (c->kind != ControlKind::kPushButton && c->kind != ControlKind::kCheckBox) {
                wrongKind("a button");
                return;
            }
            // A check box flips before the command so that the handler reads the new state.
            if (c->kind == ControlKind::kCheckBox) {
                c->checked = !c->checked;
            }
            window->setFocus(id);
            dialog->userCommand(id, Notify::kClicked);
            return;
        case Kind::kSelect:
            if (!c->hasRows()) {
                wrongKind("a combo box or list");
                return;
            }
            if (!checkRow()) {
                return;
            }
            selectByUser(*dialog, *window, *c, step.row);
            return;
        case Kind::kDblClick: {
            if (c->kind != ControlKind::kListBox && c->kind != ControlKind::kListView) {
                wrongKind("a list");
                return;
            }
            if (!checkRow()) {
                return;
            }
            // A double-click selects its row first only when that changes the selection, so an
            // already selected row sends no selection notices. The double-click command follows
            // only if nothing failed and the dialog is still in app.windows(), because the
            // selection handler may have closed it.
            const auto before = selection(*c);
            if (selection(*c, step.row) != before) {
                selectByUser(*dialog, *window, *c, step.row);
            } else {
                window->setFocus(id);
            }
            if (!failed_ && isOpen(*app_, dialog)) {
                dialog->userCommand(id, Notify::kDblClick);
            }
            return;
        }
        case Kind::kType:
            if (c->kind != ControlKind::kEdit) {
                wrongKind("an edit");
                return;
            }
            if (c->style & style::kReadOnly) {
                fail(step, name + " is read-only");
                return;
            }
            // Typed text replaces the whole content; an upper-case edit stores it through
            // upperCaseLetters.
            c->text = (c->style & style::kUpperCase) ? upperCaseLetters(step.text) : step.text;
            window->setFocus(id);
            dialog->userCommand(id, Notify::kEditChange);
            return;
        case Kind::kWaitFor: {
            // holds looks the window and control up again on every check, since events served
            // during the wait may close the dialog or change its controls. It matches the
            // control's display text or the text of any of its rows.
            auto holds = [&] {
                if (!isOpen(*app_, dialog)) {
                    return false;
                }
                HeadlessWindow* w = HeadlessBackend::windowOf(*dialog);
                const HeadlessControl* control = w ? w->find(id) : nullptr;
                if (control == nullptr) {
                    return false;
                }
                if (control->displayText().find(step.text) != std::string::npos) {
                    return true;
                }
                for (size_t r = 0; r < control->rows.size(); ++r) {
                    if (control->rowText(static_cast<int>(r)).find(step.text) !=
                        std::string::npos) {
                        return true;
                    }
                }
                return false;
            };
            auto gone = [&] { return !isOpen(*app_, dialog); };
            const auto limit = std::chrono::milliseconds(
                static_cast<long long>(std::llround(step.seconds * 1000.0)));
            app_->ui().serveUntil(
                [&] { return holds() || gone() || failed_ || app_->quitPosted(); }, limit);
            // holds is checked once more after serving, so a text that appeared just as the limit
            // ran out still passes. A posted quit, with the text still missing and the window
            // still open, is reported as the text not appearing within the limit.
            if (holds() || failed_) {
                return;
            }
            if (gone()) {
                fail(step,
                     "the window closed before " + quotedText(step.text) + " appeared in " + name);
            } else {
                std::ostringstream reason;
                reason << quotedText(step.text) << " did not appear in " << name << " within "
                       << step.seconds << " s";
                fail(step, reason.str());
            }
            return;
        }
        default:
            return;
    }
}

// Steps a message box or save dialog lets through while it is open. dump prints the box's line
// again instead of a window, while sleep and test actions run as usual. false means the step needs
// the box answered first.
bool ScriptRunner::serveWhileOpen(Step& step, const std::function<void()>& print) {
    switch (step.kind) {
        case Step::Kind::kDump:
            print();
            return true;
        case Step::Kind::kSleep:
            sleepServing(step.milliseconds);
            return true;
        case Step::Kind::kCall:
            step.call(*app_);
            return true;
        case Step::Kind::kWaitBox:  // one is open (the box checks a wanted text)
            return true;
        default:
            return false;
    }
}

// Stands in for a message box: counts it, prints a box line and takes steps until one answers it.
// It returns the answer id, or kIdCancel on any failure.
int ScriptRunner::messageBox(const std::string& text, const std::string& caption, unsigned flags) {
    // Counted first so that a wait-box serving in execute sees the box open.
    ++boxesOpened_;
    auto print = [&] {
        out_ << "box " << iconName(flags) << ' ' << quotedText(caption) << ' ' << quotedText(text)
             << '\n';
        out_.flush();
    };
    print();
    auto otherBox = [&](const Step& wait) {
        fail(wait, "the box " + quotedText(caption) + ' ' + quotedText(text) +
                       " opened, not one with " + quotedText(wait.text));
        return kIdCancel;
    };
    // exchange clears awaitedBox_ so a later box is not checked against the same wait; a box
    // without the wanted text fails the wait-for box step.
    if (const Step* wait = std::exchange(awaitedBox_, nullptr)) {
        if (!boxShows(caption, text, wait->text)) {
            return otherBox(*wait);
        }
    }
    for (;;) {
        bool ended = false;
        bool timedOut = false;
        // boxLimit_ bounds each wait for the next step, not the whole time the box stays open,
        // since next is called anew on every pass.
        std::optional<Step> step =
            next([&] { return failed_ || app_->quitPosted(); }, boxLimit_, ended, timedOut);
        // With no step and neither ended nor timedOut set, either the stop condition held or a
        // line failed to parse and was already reported, so the box just returns cancel.
        if (!step) {
            if (ended) {
                failAtEnd("the script ended while the box " + quotedText(caption) + " is open");
            } else if (timedOut) {
                failAtEnd("no answer to the box " + quotedText(caption) + " within " +
                          secondsText(boxLimit_) + " s");
            }
            return kIdCancel;
        }
        switch (step->kind) {
            case Step::Kind::kAnswer:
                if (!boxHasButton(flags, step->answer)) {
                    fail(*step,
                         std::string("the box has no ") + answerName(step->answer) + " button");
                    return kIdCancel;
                }
                return step->answer;
            // While a box is open, wait-box with no text is already met; with text, it must match
            // this box.
            case Step::Kind::kWaitBox:
                if (!step->text.empty() && !boxShows(caption, text, step->text)) {
                    return otherBox(*step);
                }
                break;
            default:
                if (!serveWhileOpen(*step, print)) {
                    fail(*step, "a message box is open (answer it first)");
                    return kIdCancel;
                }
                break;
        }
        // A step served while the box is open, such as a test action, may have failed; the box
        // then returns cancel.
        if (failed_) {
            return kIdCancel;
        }
    }
}

// Stands in for the save-file dialog in the same way as messageBox. It returns the path of a save
// step, or nothing for cancel or any failure.
std::optional<std::string> ScriptRunner::saveFileDialog(const SaveFileRequest& request) {
    ++boxesOpened_;
    auto print = [&] {
        out_ << "save-dialog " << quotedText(request.defaultName) << '\n';
        out_.flush();
    };
    print();
    auto notABox = [&](const Step& wait) {
        fail(wait, "a save-file dialog opened, not a box with " + quotedText(wait.text));
        return std::nullopt;
    };
    // Any pending wait-for box step fails, since a save dialog is not a message box; exchange also
    // clears it.
    if (const Step* wait = std::exchange(awaitedBox_, nullptr)) {
        return notABox(*wait);
    }
    for (;;) {
        bool ended = false;
        bool timedOut = false;
        std::optional<Step> step =
            next([&] { return failed_ || app_->quitPosted(); }, boxLimit_, ended, timedOut);
        if (!step) {
            if (ended) {
                failAtEnd("the script ended while the save-file dialog is open");
            } else if (timedOut) {
                failAtEnd("no answer to the save-file dialog within " + secondsText(boxLimit_) +
                          " s");
            }
            return std::nullopt;
        }
        switch (step->kind) {
            case Step::Kind::kSave:
                return step->text;
            // answer cancel closes the dialog without a path and without failing; any other answer
            // fails.
            case Step::Kind::kAnswer:
                if (step->answer != kIdCancel) {
                    fail(*step, "a save-file dialog is open: save PATH or answer cancel");
                }
                return std::nullopt;
            case Step::Kind::kWaitBox:
                if (!step->text.empty()) {
                    return notABox(*step);
                }
                break;
            default:
                if (!serveWhileOpen(*step, print)) {
                    fail(*step, "a save-file dialog is open (save PATH or answer cancel first)");
                    return std::nullopt;
                }
                break;
        }
        if (failed_) {
            return std::nullopt;
        }
    }
}

// After a failure, leftover steps are not reported. Blank and comment lines left in the queue are
// skipped, but a line that does not parse counts as a step, as does any test action. The first
// such item fails with its own line.
void ScriptRunner::finish() {
    if (failed_) {
        return;
    }
    // Blank lines and comments left are no steps.
    while (std::optional<StepQueue::Item> left = steps_->take()) {
        if (!left->call) {
            auto parsed = parseStep(left->text, left->line);
            if (parsed && !*parsed) {
                continue;
            }
        }
        fail(left->call ? "(test action)" : left->text, left->line,
             "the tool ended before this step");
        return;
    }
}

// Prints the path as an open line, quoted the same way as box lines.
void ScriptRunner::opened(const std::string& path) {
    out_ << "open " << quotedText(path) << '\n';
    out_.flush();
}

// Prints a start line with the program and its argument, each quoted.
void ScriptRunner::started(const std::string& program, const std::string& argument) {
    out_ << "start " << quotedText(program) << ' ' << quotedText(argument) << '\n';
    out_.flush();
}

}  // namespace vexa::ui
