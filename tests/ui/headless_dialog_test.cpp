// The dialog layer on the headless backend: templates and languages, the message
// map, default buttons and keys, controls, boxes and dialogs, modal and modeless
// windows, quitting, and the script runner's steps, output and failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/headless/script.h"
#include "platform/win32/window.h"
#include "tests/ui/demo_dialog.h"
#include "tests/ui/headless_session.h"

namespace vexa::test {
namespace {

using ui::kIdCancel;
using ui::kIdOk;

// The script dumps the open window and then clicks Cancel (2), so doModal returns kIdCancel. The
// dump prints the window's ID and caption, then one line per control as ID, kind, enabled state
// and text. Unnumbered statics print -1, list rows are indented under their control, and the
// combo's selected row is marked with a star, as in "[*1] one".
TEST(HeadlessDialog, DumpShowsEveryControlWithStateTextAndRows) {
    HeadlessSession s("dump\nclick 2\n");
    DemoDialog dialog;
    EXPECT_EQ(dialog.doModal(), kIdCancel);
    EXPECT_FALSE(s.failed()) << s.failure();
    EXPECT_EQ(s.out.str(),
              "window 200 \"Demo\"\n"
              "-1 static enabled \"Input\"\n"
              "-1 static enabled \"Text:\"\n"
              "301 edit enabled \"hello\"\n"
              "302 button enabled \"Copy\"\n"
              "303 static enabled \"\"\n"
              "304 list enabled \"\"\n"
              "  [0] alpha\n"
              "  [1] beta\n"
              "305 listview enabled \"Name | Value\"\n"
              "  [0] row0 | 0\n"
              "  [1] row1 | 10\n"
              "  [2] row2 | 20\n"
              "306 combo enabled \"one\"\n"
              "  [0] zero\n"
              "  [*1] one\n"
              "307 check enabled \"Checked\"\n"
              "308 button enabled \"Ask\"\n"
              "309 button enabled \"Save\"\n"
              "310 button enabled \"Shell\"\n"
              "311 button enabled \"Count\"\n"
              "312 button enabled \"Child\"\n"
              "313 button disabled \"Never\"\n"
              "314 button enabled \"Worker box\"\n"
              "1 button enabled \"OK\"\n"
              "2 button enabled \"Cancel\"\n");
}

TEST(HeadlessDialog, TemplateTextsFollowTheResourceLanguage) {
    for (const auto language : {ui::kLangEnglishUs, ui::kLangJapanese}) {
        SCOPED_TRACE(language);
        win32::setThreadUiLanguage(language);
        // The queue is open so the test can push a call before the line steps; that call runs
        // inside the modal loop, while the window exists.
        HeadlessSession s("", /*open=*/true);
        DemoDialog dialog;
        std::string caption;
        std::string copy;
        // The texts are read while the window is up, because afterwards there is no window to read
        // them from.
        s.steps->pushCall([&](ui::Application&) {
            caption = dialog.windowText();
            copy = dialog.itemText(kCopy);
        });
        s.steps->pushLine("click 2");
        // Closing the queue tells the runner that no more steps come after "click 2".
        s.steps->close();
        dialog.doModal();
        // Resets the thread's UI language before the checks, so the following iteration starts
        // from the default and the rest of the suite does not run in the last language set here.
        win32::setThreadUiLanguage(0);
        const bool ja = language == ui::kLangJapanese;
        EXPECT_EQ(dialog.language(), language);
        EXPECT_EQ(caption, ja ? "デモ" : "Demo");
        EXPECT_EQ(copy, ja ? "コピー" : "Copy");
        // The dialog font is chosen per language from the same template, not only the texts.
        EXPECT_EQ(demoTemplate().font(language).face, ja ? "MS UI Gothic" : "MS Shell Dlg");
    }
}

// Each script, run on the demo dialog, gives the handlers' log and the dialog's result.
struct ActionCase {
    // Becomes the generated test name through the name generator below, so it must be unique and a
    // valid identifier.
    const char* name;
    // The whole script, given as a closed queue, so the dialog must be ended by its last step.
    const char* script;
    // The handlers' log, one space-separated entry per handled event, in order.
    const char* log;
    // What doModal returns once the script has run.
    int result;
};

class HeadlessActions : public ::testing::TestWithParam<ActionCase> {};

// Each case runs on a fresh session and dialog, so no state or log leaks from one case to the
// next.
TEST_P(HeadlessActions, ReachTheBoundHandlers) {
    const ActionCase& c = GetParam();
    HeadlessSession s(c.script);
    DemoDialog dialog;
    EXPECT_EQ(dialog.doModal(), c.result);
    EXPECT_FALSE(s.failed()) << s.failure();
    EXPECT_EQ(dialog.log(), c.log);
}

// Worked example, "list_view_empty_space": "select 305 1" logs view-sel:1, then "dblclick 305 -1"
// first clears the selection, which logs view-sel:-1, and then reports the double click itself as
// view-dbl:-1; "click 1" ends with kIdOk. In "nested_modal" the child returns 1 for OK and 2 for
// Escape, which the demo logs as child:1 and child:2.
INSTANTIATE_TEST_SUITE_P(
    Steps, HeadlessActions,
    ::testing::Values(
        ActionCase{"click", "click 302\nclick 1\n", "copy:hello", kIdOk},
        ActionCase{"type_replaces_text", "type 301 two words\nclick 302\nclick 1\n",
                   "edit:two words copy:two words", kIdOk},
        ActionCase{"type_quoted", "type 301 \"a  #b\"\nclick 302\nclick 1\n",
                   "edit:a  #b copy:a  #b", kIdOk},
        ActionCase{"check_toggles", "click 307\nclick 307\nclick 2\n", "checked unchecked",
                   kIdCancel},
        ActionCase{"list_box", "select 304 1\ndblclick 304 0\nclick 1\n",
                   "list-sel:1 list-sel:0 list-dbl:0", kIdOk},
        ActionCase{"list_view", "select 305 2\ndblclick 305 2\nclick 1\n", "view-sel:2 view-dbl:2",
                   kIdOk},
        // A double click on the empty space clears the selection first.
        ActionCase{"list_view_empty_space", "select 305 1\ndblclick 305 -1\nclick 1\n",
                   "view-sel:1 view-sel:-1 view-dbl:-1", kIdOk},
        ActionCase{"combo", "select 306 0\nselect 306 -1\nclick 1\n", "combo:0 combo:-1", kIdOk},
        ActionCase{"comments_and_blank_lines", "# a comment\n\n  click 302   # copy\nclick 1\n",
                   "copy:hello", kIdOk},
        // Enter: the focused push button, else the default button (OK).
        ActionCase{"enter_default_button", "key enter\n", "", kIdOk},
        ActionCase{"enter_focused_button", "click 302\nkey enter\nclick 2\n",
                   "copy:hello copy:hello", kIdCancel},
        ActionCase{"escape", "key escape\n", "", kIdCancel},
        ActionCase{"close_is_cancel", "close\n", "", kIdCancel},
        ActionCase{"nested_modal", "click 312\nclick 1\nclick 312\nkey escape\nclick 1\n",
                   "child:1 child:2", kIdOk},
        ActionCase{"box_answer", "click 308\nanswer yes\nclick 308\nanswer no\nclick 1\n", "yes no",
                   kIdOk},
        ActionCase{"save_dialog", "click 309\nsave /tmp/x.txt\nclick 309\nanswer cancel\nclick 1\n",
                   "saved:/tmp/x.txt cancelled", kIdOk},
        // A worker's box and save dialog run on the dialog thread; wait-box waits for them.
        ActionCase{"worker_box_and_save_dialog",
                   "click 314\nwait-box 5\nanswer ok\nwait-box\nsave /tmp/w.txt\n"
                   "wait-for 303 worker-box\nclick 1\n",
                   "worker-box:1:/tmp/w.txt", kIdOk},
        // wait-for box: a box with the text, also one already open.
        ActionCase{"wait_for_box_with_text",
                   "click 314\nwait-for box worker 5\nwait-for box \"From the\"\nanswer ok\n"
                   "wait-box\nsave /tmp/w.txt\nwait-for 303 worker-box\nclick 1\n",
                   "worker-box:1:/tmp/w.txt", kIdOk},
        ActionCase{"wait_box_inside_a_box",
                   "click 314\nwait-box\nwait-box\nanswer cancel\n"
                   "wait-box\nanswer cancel\nwait-for 303 worker-box\nclick 1\n",
                   "worker-box:2:none", kIdOk},
        ActionCase{"worker_writes_and_posts",
                   "click 311\nwait-for 303 \"count 5\"\nwait-for 303 error-status:7 5\nclick 1\n",
                   "error-status:7", kIdOk}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

// The box line appears twice: once when "click 308" opens the box, and once from the dump taken
// while it is open, which shows the box and not the window. "click 309" prints the save dialog's
// suggested name, and "answer cancel" closes it. "click 310" prints the open and start calls. The
// second dump, taken while the child is modal, lists only window 201.
TEST(HeadlessDialog, BoxesDialogsAndShellCallsArePrinted) {
    HeadlessSession s(
        "click 308\ndump\nanswer yes\nclick 309\nanswer cancel\nclick 310\nclick 312\ndump\n"
        "click 2\nclick 1\n");
    DemoDialog dialog;
    EXPECT_EQ(dialog.doModal(), kIdOk);
    EXPECT_FALSE(s.failed()) << s.failure();
    EXPECT_EQ(s.out.str(),
              "box question \"Demo\" \"Really?\"\n"
              "box question \"Demo\" \"Really?\"\n"
              "save-dialog \"REPORT.TXT\"\n"
              "open \"/tmp/REPORT.TXT\"\n"
              "start \"VexaDiag.exe\" \"QOR000\"\n"
              "window 201 \"Child\"\n"
              "1 button enabled \"OK\"\n"
              "2 button enabled \"Cancel\"\n");
}

// Each script fails at a step: the reason names it, the window ends with Cancel.
struct FailureCase {
    // Names the generated test.
    const char* name;
    // Fails at one step, which leaves the windows to be ended by the runner.
    const char* script;
    // The exact reason, naming the step's line and text; the same text must also appear on err,
    // followed by a newline.
    const char* failure;
};

class HeadlessFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HeadlessFailures, EndTheWindowsAndSayWhy) {
    const FailureCase& c = GetParam();
    HeadlessSession s(c.script);
    // Caps how long an open box waits for an answer, so the cases that leave a box open fail after
    // 50 ms.
    s.runner->setBoxLimit(std::chrono::milliseconds(50));
    DemoDialog dialog;
    EXPECT_EQ(dialog.doModal(), kIdCancel);
    // ASSERT rather than EXPECT, because the comparisons below make no sense without a failure.
    ASSERT_TRUE(s.failed());
    EXPECT_EQ(s.failure(), c.failure);
    EXPECT_EQ(s.err.str(), std::string(c.failure) + "\n");
}

// For example, "no_such_row": list view 305 has rows 0 to 2, so row 3 fails and the message gives
// the count. "wait_for_longer_than_a_day" fails because 86401 exceeds the 86400-second ceiling.
// "step_while_box_open" shows that while a box is up, every step except answering it fails.
INSTANTIATE_TEST_SUITE_P(
    Steps, HeadlessFailures,
    ::testing::Values(
        FailureCase{"no_such_control", "click 999\n",
                    "VEXA_UI_SCRIPT line 1: click 999: window 200 has no control 999"},
        FailureCase{"disabled", "dump\nclick 313\n",
                    "VEXA_UI_SCRIPT line 2: click 313: control 313 is disabled"},
        FailureCase{"wrong_kind", "click 304\n",
                    "VEXA_UI_SCRIPT line 1: click 304: control 304 is a list, not a button"},
        FailureCase{"no_such_row", "select 305 3\n",
                    "VEXA_UI_SCRIPT line 1: select 305 3: control 305 has no row 3 (3 rows)"},
        FailureCase{"unknown_step", "press 1\n",
                    "VEXA_UI_SCRIPT line 1: press 1: unknown step \"press\" or wrong number of "
                    "words"},
        FailureCase{"bad_arguments", "select 305\n",
                    "VEXA_UI_SCRIPT line 1: select 305: expected: select ID ROW"},
        FailureCase{"wait_for_times_out", "wait-for 303 never 0.05\n",
                    "VEXA_UI_SCRIPT line 1: wait-for 303 never 0.05: \"never\" did not appear in "
                    "control 303 within 0.05 s"},
        FailureCase{"wait_box_times_out", "wait-box 0.05\n",
                    "VEXA_UI_SCRIPT line 1: wait-box 0.05: no message box or save dialog opened "
                    "within 0.05 s"},
        FailureCase{"wait_for_box_times_out", "wait-for box x 0.05\n",
                    "VEXA_UI_SCRIPT line 1: wait-for box x 0.05: no message box with \"x\" "
                    "opened within 0.05 s"},
        FailureCase{"wait_for_box_sees_another_box", "click 314\nwait-for box Nothing 5\n",
                    "VEXA_UI_SCRIPT line 2: wait-for box Nothing 5: the box \"Demo\" \"From the "
                    "worker\" opened, not one with \"Nothing\""},
        FailureCase{"wait_for_box_inside_another_box", "click 308\nwait-for box Nothing\n",
                    "VEXA_UI_SCRIPT line 2: wait-for box Nothing: the box \"Demo\" \"Really?\" "
                    "opened, not one with \"Nothing\""},
        FailureCase{"wait_for_box_sees_a_save_dialog",
                    "click 314\nwait-box\nanswer ok\nwait-for box x\n",
                    "VEXA_UI_SCRIPT line 4: wait-for box x: a save-file dialog opened, not a box "
                    "with \"x\""},
        FailureCase{"wait_for_longer_than_a_day", "wait-for 303 x 86401\n",
                    "VEXA_UI_SCRIPT line 1: wait-for 303 x 86401: expected: wait-for ID TEXT "
                    "[SECONDS], at most 86400 seconds"},
        FailureCase{"answer_without_box", "answer ok\n",
                    "VEXA_UI_SCRIPT line 1: answer ok: no message box is open"},
        FailureCase{"wrong_answer", "click 308\nanswer ok\n",
                    "VEXA_UI_SCRIPT line 2: answer ok: the box has no ok button"},
        FailureCase{"step_while_box_open", "click 308\nclick 302\n",
                    "VEXA_UI_SCRIPT line 2: click 302: a message box is open (answer it first)"},
        FailureCase{"script_ends_with_box_open", "click 308\n",
                    "VEXA_UI_SCRIPT after line 1: the script ended while the box \"Demo\" is "
                    "open"},
        FailureCase{"script_ends_with_window_open", "click 302\n",
                    "VEXA_UI_SCRIPT after line 1: the script ended while window 200 \"Demo\" is "
                    "open"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(HeadlessDialog, UnansweredBoxFailsAfterTheLimit) {
    HeadlessSession s("click 308\n", /*open=*/true);  // nothing more arrives
    s.runner->setBoxLimit(std::chrono::milliseconds(50));
    DemoDialog dialog;
    EXPECT_EQ(dialog.doModal(), kIdCancel);
    EXPECT_EQ(s.failure(),
              "VEXA_UI_SCRIPT after line 1: no answer to the box \"Demo\" within 0.05 s");
}

TEST(HeadlessDialog, StepsArrivingLaterAreWaitedFor) {
    HeadlessSession s("", /*open=*/true);
    // Pushes its steps only after doModal has most likely started waiting, which checks that an
    // open queue blocks the loop until lines arrive rather than failing it.
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.steps->pushLine("click 302");
        s.steps->pushLine("click 1");
        s.steps->close();
    });
    DemoDialog dialog;
    EXPECT_EQ(dialog.doModal(), kIdOk);
    // Joined after doModal, because the feeder's close is what lets the script, and with it the
    // modal loop, end.
    feeder.join();
    EXPECT_EQ(dialog.log(), "copy:hello");
}

TEST(HeadlessDialog, AfterAFailureBoxesAndDialogsEndAtOnce) {
    HeadlessSession s("click 999\n");
    DemoDialog dialog;
    EXPECT_EQ(dialog.doModal(), kIdCancel);
    // Once the runner has failed, a new box returns Cancel at once, and a new dialog does the
    // same, without running a loop.
    EXPECT_EQ(ui::messageBox("late", "", ui::mb::kOkCancel), kIdCancel);
    DemoDialog again;
    EXPECT_EQ(again.doModal(), kIdCancel);
    // Nothing is printed for the failed step or for the later box and dialog, since the failure
    // goes to err.
    EXPECT_EQ(s.out.str(), "");  // nothing of it was shown
}

TEST(HeadlessDialog, QuitEndsEveryModalLoopAndRefusesNewWindows) {
    HeadlessSession s("click 312\n", /*open=*/true);
    // Runs after "click 312", so the quit is posted while the child's modal loop is nested inside
    // the demo's.
    s.steps->pushCall([](ui::Application& app) { app.postQuit(4); });
    DemoDialog dialog;
    // A posted quit ends every modal loop with -1, not with the quit code, which stays on the
    // application.
    EXPECT_EQ(dialog.doModal(), -1);
    EXPECT_EQ(dialog.log(), "child:-1");  // the child's loop ended first
    EXPECT_TRUE(s.app->quitPosted());
    EXPECT_EQ(s.app->quitCode(), 4);
    DemoDialog later;
    // Once a quit has been posted, later modal dialogs return -1 at once.
    EXPECT_EQ(later.doModal(), -1);
    // Quitting is not a script failure.
    EXPECT_FALSE(s.failed());
}

TEST(HeadlessDialog, ModelessWindowIsTheActiveOneUntilDestroyed) {
    // The first dump shows the owner, because the modeless window is created only later by the
    // pushed call; "click 302" copies in the owner.
    HeadlessSession s("dump\nclick 302\n", /*open=*/true);
    DemoDialog owner;
    // Owned by the demo dialog and shown without a loop of its own, so the owner's modal loop
    // keeps serving it.
    ui::Dialog modeless(childTemplate(), &owner);
    s.steps->pushCall([&](ui::Application& app) {
        ASSERT_TRUE(modeless.create());
        EXPECT_EQ(app.activeWindow(), &modeless);
    });
    s.steps->pushLine("dump");
    // Line steps go to the active window, which is now the modeless one.
    s.steps->pushLine("click 1");  // the modeless window's OK destroys it
    s.steps->pushCall([&](ui::Application& app) {
        EXPECT_FALSE(modeless.hasWindow());
        EXPECT_EQ(modeless.result(), kIdOk);
        // Destroying the modeless window hands the active window back to its owner.
        EXPECT_EQ(app.activeWindow(), &owner);
    });
    s.steps->pushLine("click 1");
    s.steps->close();
    EXPECT_EQ(owner.doModal(), kIdOk);
    EXPECT_FALSE(s.failed()) << s.failure();
    // The second dump printed the modeless child window.
    EXPECT_NE(s.out.str().find("window 201 \"Child\""), std::string::npos);
}

TEST(HeadlessDialog, StepsReachTheWindowThatHasTheControlAndNotADisabledOne) {
    HeadlessSession s("", /*open=*/true);
    DemoDialog owner;
    // The progress template gives window 202, with an empty caption, a disabled state and static
    // 1024 "Working", as the dump below shows.
    ui::Dialog progress(progressTemplate(), &owner);
    s.steps->pushCall([&](ui::Application&) {
        ASSERT_TRUE(progress.create());
        owner.enableSystemClose(false);
    });
    s.steps->pushLine("dump");
    // The progress window has no control 302, so the step goes to the owner beneath it, even
    // though the progress window is in front.
    s.steps->pushLine("click 302");              // the owner's, under the progress box
    s.steps->pushLine("wait-for 303 copy");      // read from the owner as well
    s.steps->pushLine("wait-for 1024 Working");  // and from the box
    s.steps->pushCall([&](ui::Application&) { progress.destroyWindow(); });
    s.steps->pushLine("dump");
    s.steps->pushLine("close");
    s.steps->close();
    // The failure at "close" ends the owner with Cancel, even though Close itself was refused.
    EXPECT_EQ(owner.doModal(), kIdCancel);
    EXPECT_EQ(owner.log(), "copy:hello");
    EXPECT_EQ(s.failure(), "VEXA_UI_SCRIPT line 6: close: the Close item of window 200 is grayed");
    const std::string out = s.out.str();
    // Keeps the first two lines of output: the first find locates the end of line one, and the
    // search from there locates the end of line two, with +1 keeping its newline. These lines are
    // the first dump, which shows the progress window first.
    EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n') + 1) + 1),
              "window 202 \"\" disabled\n"
              "1024 static enabled \"Working\"\n");
    // The last dump, taken after the progress window is gone, marks the owner's grayed Close item.
    EXPECT_NE(out.find("window 200 \"Demo\" close-grayed\n"), std::string::npos) << out;
}

TEST(HeadlessDialog, UserStepsDoNotReachWindowsUnderAModalOne) {
    // While child 201 is modal, user steps look only at it, so the demo's control 302 beneath it
    // is not found.
    HeadlessSession s("click 312\nclick 302\n");
    DemoDialog dialog;
    EXPECT_EQ(dialog.doModal(), kIdCancel);
    EXPECT_EQ(s.failure(), "VEXA_UI_SCRIPT line 2: click 302: window 201 has no control 302");
}

TEST(HeadlessDialog, MessagesReachTheirHandlerOnTheDialogThreadOnlyWhileTheWindowExists) {
    HeadlessSession s("", /*open=*/true);
    DemoDialog dialog;
    std::thread::id handlerThread;
    VexaWindow handle = nullptr;
    s.steps->pushCall([&](ui::Application&) {
        // Taken inside the loop, because the handle exists only while the window does.
        handle = dialog.windowHandle();
        // The handle is a window of the platform's services, owned by this thread.
        EXPECT_EQ(VexaIsWindow(handle), 1);
        // The window's thread is the kernel thread ID of the test's main thread, which runs
        // doModal.
        EXPECT_EQ(VexaWindowThreadId(handle), static_cast<std::uint32_t>(::gettid()));
        // A post from another thread returns 1 at once; the handler then runs later on the dialog
        // thread, which the following wait-for step waits for.
        std::thread([&] { EXPECT_EQ(VexaPostMessage(handle, kMsgErrorStatus, 2, 0), 1); }).join();
    });
    s.steps->pushLine("wait-for 303 error-status:2");
    s.steps->pushCall([&](ui::Application&) {
        std::thread([&] { EXPECT_TRUE(dialog.postMessage(kMsgErrorStatus, 3, 0)); }).join();
    });
    s.steps->pushLine("wait-for 303 error-status:3");
    s.steps->pushCall([&](ui::Application&) {
        handlerThread = std::this_thread::get_id();
        // A send from the dialog thread runs the handler before returning. Both this send and one
        // with no bound handler return 0.
        EXPECT_EQ(dialog.sendMessage(kMsgErrorStatus, 4, 0), 0);
        EXPECT_EQ(dialog.sendMessage(0x1234, 0, 0), 0);  // no handler
    });
    s.steps->pushLine("click 1");
    s.steps->close();
    EXPECT_EQ(dialog.doModal(), kIdOk);
    EXPECT_EQ(dialog.log(), "error-status:2 error-status:3 error-status:4");
    // After the window is gone its handle is no window and posts fail.
    EXPECT_EQ(VexaIsWindow(handle), 0);
    EXPECT_EQ(VexaPostMessage(handle, kMsgErrorStatus, 5, 0), 0);
    // The dialog's own post fails as well.
    EXPECT_FALSE(dialog.postMessage(kMsgErrorStatus, 5, 0));
    // Serving the queue after the window is gone delivers nothing, which the unchanged log below
    // shows.
    s.app->ui().serve();
    EXPECT_EQ(dialog.log(), "error-status:2 error-status:3 error-status:4");
    // Every handler call ran on the thread that ran doModal, here the test's main thread.
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST(HeadlessDialog, EndingInInitDialogSkipsTheLoop) {
    struct Quick : ui::Dialog {
        Quick() : Dialog(childTemplate()) {}
        bool onInitDialog() override {
            // Ending inside onInitDialog makes doModal return 7 without entering the message loop.
            endDialog(7);
            return true;
        }
    };
    // The empty script is closed, so if a loop did start it would fail with the window still open.
    HeadlessSession s("");  // a loop would fail at the end of the script
    Quick quick;
    EXPECT_EQ(quick.doModal(), 7);
    EXPECT_FALSE(s.failed());
}

TEST(HeadlessControls, RowsSelectionFocusAndStylesBehaveAsTheControlsDo) {
    HeadlessSession s("", /*open=*/true);
    DemoDialog dialog;
    s.steps->pushCall([&](ui::Application&) {
        ui::ComboBox c = dialog.combo(kCombo);
        EXPECT_EQ(c.curSel(), 1);
        // A combo holds at most one selected row, so selecting row 0 moves the selection away from
        // row 1.
        c.setCurSel(0);  // one selected row at most
        EXPECT_EQ(c.curSel(), 0);
        EXPECT_EQ(c.addString("two"), 2);
        // Selecting a row that does not exist leaves no selection, with curSel -1, rather than
        // keeping the old one.
        c.setCurSel(5);  // no such row: no selection
        EXPECT_EQ(c.curSel(), -1);
        c.resetContent();
        EXPECT_EQ(c.count(), 0);

        ui::ListView v = dialog.listView(kView);
        EXPECT_EQ(v.extendedStyle(), ui::lvx::kFullRowSelect | ui::lvx::kGridLines);
        EXPECT_EQ(v.columnCount(), 2);
        EXPECT_EQ(v.column(1).text, "Value");
        EXPECT_EQ(v.column(1).width, 120);
        // The view starts with three rows, 0 to 2, so inserting at -1 appends at index 3.
        EXPECT_EQ(v.insertItem(-1, "last"), 3);   // -1 appends
        // Inserting at 1 shifts the old row 1 to index 2, as the next line shows.
        EXPECT_EQ(v.insertItem(1, "second"), 1);  // rows after it move down
        EXPECT_EQ(v.itemText(2, 0), "row1");
        // Only columns 0 and 1 exist, so subitem 2 fails, and so does row 9.
        EXPECT_FALSE(v.setItemText(0, 2, "x"));  // no third column
        EXPECT_FALSE(v.setItemText(9, 0, "x"));
        const unsigned both = ui::rowstate::kSelected | ui::rowstate::kFocused;
        EXPECT_TRUE(v.setItemState(0, both, both));
        // Several rows may be selected, but only one can be focused: focusing row 2 removes the
        // focus from row 0, which keeps only its selection.
        EXPECT_TRUE(v.setItemState(2, both, both));  // several selected, one focused
        EXPECT_EQ(v.selectedCount(), 2);
        EXPECT_EQ(v.itemState(0, both), ui::rowstate::kSelected);
        // Searches after row 1, so it finds row 2.
        EXPECT_EQ(v.nextSelected(1), 2);
        EXPECT_TRUE(v.deleteItem(0));
        // Deleting row 0 shifts the selected row 2 to index 1, which is what the search from the
        // start now finds.
        EXPECT_EQ(v.nextSelected(), 1);

        dialog.enableItem(kCopy, false);
        EXPECT_FALSE(dialog.isItemEnabled(kCopy));
        dialog.checkItem(kCheck, true);
        EXPECT_TRUE(dialog.isItemChecked(kCheck));
        EXPECT_EQ(dialog.itemText(999), "");  // no such control
    });
    // The call above disabled Copy, so this click fails and the failure ends the dialog with
    // Cancel.
    s.steps->pushLine("click 302");  // disabled now
    s.steps->close();
    EXPECT_EQ(dialog.doModal(), kIdCancel);
    EXPECT_EQ(s.failure(), "VEXA_UI_SCRIPT line 1: click 302: control 302 is disabled");
    // None of the changes made from code above reached a bound handler.
    EXPECT_EQ(dialog.log(), "");  // programmatic changes notified nobody
}

// A list view whose row changes are logged as "ROW:OLD>NEW" (state bits), with
// the selection the handler saw, and a switch for the dialog keys.
class RowsDialog : public ui::Dialog {
public:
    // The list view's control ID.
    static constexpr int kRows = 400;
    // The flag decides whether Enter and Escape act as the dialog keys, as the test at the end
    // shows.
    explicit RowsDialog(bool dialogKeys) : Dialog(rowsTemplate()) {
        setDialogKeys(dialogKeys);
        // Item changes and selection-change notifications from control 400 are bound to the member
        // handlers below.
        messageMap({ui::onItemChanged(kRows, &RowsDialog::onRowChanged),
                    ui::onNotify(kRows, ui::Notify::kSelChange, &RowsDialog::onSelChange)});
    }
    // Appended to by both handlers; the test reads and clears it between steps.
    std::string log;

protected:
    bool onInitDialog() override {
        ui::ListView v = listView(kRows);
        // One column and four rows named "0" to "3", with no row selected.
        v.insertColumn(0, "Row", 50);
        for (int i = 0; i < 4; ++i) {
            v.insertItem(i, std::to_string(i));
        }
        return true;
    }

private:
    static const ui::DialogTemplate& rowsTemplate() {
        // Built once on first use and shared by every RowsDialog; the list view is single-select.
        static const ui::DialogTemplate t = [] {
            ui::DialogTemplate d;
            d.id = 210;
            d.caption = {"Rows", "行"};
            d.cx = 100;
            d.cy = 100;
            d.controls = {
                {kRows, ui::ControlKind::kListView, {}, {5, 5, 90, 60}, ui::style::kSingleSelect},
                {kIdOk,
                 ui::ControlKind::kPushButton,
                 {"OK", "OK"},
                 {5, 80, 40, 14},
                 ui::style::kDefault},
                {kIdCancel, ui::ControlKind::kPushButton, {"Cancel", "取消"}, {50, 80, 40, 14}, 0},
            };
            return d;
        }();
        return t;
    }
    // Logs the row, its old and new state bits, a "+" when the new state is selected, and the
    // first selected row as the handler sees it, so the order of notifications becomes visible.
    void onRowChanged(const ui::ItemChange& c) {
        log += std::to_string(c.row) + ":" + std::to_string(c.oldState) + ">" +
               std::to_string(c.newState) + (c.selected() ? "+" : "") + "(sel " +
               std::to_string(listView(kRows).nextSelected()) + ") ";
    }
    // Appears only after user steps in the log below; the changes made from code log no selchange.
    void onSelChange() { log += "selchange "; }
};

TEST(HeadlessListView, RowChangesNotifyWithRowAndStatesFromProgramAndUser) {
    const unsigned both = ui::rowstate::kSelected | ui::rowstate::kFocused;
    HeadlessSession s("", /*open=*/true);
    RowsDialog dialog(true);
    std::vector<std::string> logs;
    auto step = [&](std::function<void()> fn) {
        // fn is captured by value because the call runs later inside doModal, after this lambda's
        // argument is gone.
        s.steps->pushCall([&, fn](ui::Application&) {
            fn();
            logs.push_back(dialog.log);  // what happened since the last step
            dialog.log.clear();
        });
    };
    // There is no window before doModal, so the state change fails and nothing is logged.
    ui::ListView v = dialog.listView(RowsDialog::kRows);  // no window yet: does nothing
    EXPECT_FALSE(v.setItemState(0, both, both));
    step([&] { dialog.listView(RowsDialog::kRows).setItemState(0, both, both); });
    // Another row: the row that loses its states comes first; the handler sees the new selection.
    step([&] { dialog.listView(RowsDialog::kRows).setItemState(2, both, both); });
    // Setting the same states again changes nothing, so nothing is logged; ensureVisible below
    // changes no state either.
    step([&] { dialog.listView(RowsDialog::kRows).setItemState(2, both, both); });  // no change
    step([&] { dialog.listView(RowsDialog::kRows).ensureVisible(3); });
    // The user's selection logs the row that loses its states before the row that gains them, then
    // selchange. The double click on empty space only clears the selection, which logs row 1's
    // loss and then selchange.
    s.steps->pushLine("select 400 1");
    step([] {});
    s.steps->pushLine("dblclick 400 -1");
    step([] {});
    s.steps->pushLine("click 1");
    s.steps->close();
    EXPECT_EQ(dialog.doModal(), kIdOk);
    EXPECT_FALSE(s.failed()) << s.failure();
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "0:0>3+(sel 0) ",
                        "0:3>0(sel 2) 2:0>3+(sel 2) ",
                        "",
                        "",
                        "2:3>0(sel 1) 1:0>3+(sel 1) selchange ",
                        "1:3>0(sel -1) selchange ",
                    }));
}

TEST(HeadlessDialog, WithoutDialogKeysEnterAndEscapeDoNothing) {
    for (const bool keys : {true, false}) {
        SCOPED_TRACE(keys);
        // With dialog keys on, Escape cancels. With them off, Enter and Escape are ignored, and
        // "click 1" is what ends the dialog with OK.
        HeadlessSession s(keys ? "key escape\n" : "key enter\nkey escape\nclick 1\n");
        RowsDialog dialog(keys);
        EXPECT_EQ(dialog.doModal(), keys ? kIdCancel : kIdOk);
        EXPECT_FALSE(s.failed()) << s.failure();
    }
}

TEST(HeadlessDialog, WindowsAreMadeFromTheLayoutOfTheirLanguage) {
    const ui::DialogTemplate& t = demoTemplate();
    ASSERT_TRUE(t.japanese);
    // The Japanese layout widens Copy from 60 to 70 units and the "Text:" label to 36, and keeps
    // the template's ID.
    EXPECT_EQ(t.layout(ui::kLangEnglishUs).control(kCopy)->rect.cx, 60);
    EXPECT_EQ(t.layout(ui::kLangJapanese).control(kCopy)->rect.cx, 70);
    EXPECT_EQ(t.layout(ui::kLangJapanese).controls[1].rect.cx, 36);  // the label "Text:"
    EXPECT_EQ(t.layout(ui::kLangJapanese).id, t.id);
    for (const auto language : {ui::kLangEnglishUs, ui::kLangJapanese}) {
        win32::setThreadUiLanguage(language);
        HeadlessSession s("click 2\n");
        DemoDialog dialog;
        dialog.doModal();
        // A dialog uses the layout object of the current thread language itself, as the address
        // comparison shows.
        EXPECT_EQ(&dialog.dialogTemplate(), &t.layout(language));
    }
    win32::setThreadUiLanguage(0);
    // A move naming no control is reported.
    EXPECT_EQ(ui::relaid(t, {{999, "", {}}}).unmatched, "999");
    EXPECT_EQ(ui::relaid(t, {{ui::kIdStatic, "Nope", {}}}).unmatched, "\"Nope\"");
    EXPECT_EQ(ui::relaid(t, {{kCopy, "", {}}}).unmatched, "");
}

TEST(ScriptParsing, WordsQuotesNumbersAndErrors) {
    // parseStep returns something that tests false on a parse error. Otherwise it holds something
    // that tests false for a blank or comment line, and otherwise a step.
    auto step = [](const char* line) { return ui::parseStep(line, 1); };
    auto wait = step("wait-for 303 \"a b\" 2.5");
    ASSERT_TRUE(wait && *wait);
    EXPECT_EQ((*wait)->text, "a b");
    EXPECT_DOUBLE_EQ((*wait)->seconds, 2.5);
    auto plain = step("wait-for 303 count 5");
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->text, "count");
    EXPECT_DOUBLE_EQ((*plain)->seconds, 5);
    // With only one word after the ID, that word is the text even if it looks like a number, and
    // the timeout defaults to 10 seconds.
    auto one = step("wait-for 303 5");  // one word is the text
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->text, "5");
    EXPECT_DOUBLE_EQ((*one)->seconds, 10);
    // Inside quotes, backslash escapes are decoded: \" gives a quote and \n gives a newline.
    auto escaped = step("type 1 \"say \\\"hi\\\"\\n\"");
    ASSERT_TRUE(escaped && *escaped);
    EXPECT_EQ((*escaped)->text, "say \"hi\"\n");
    auto comment = step("   # nothing");
    ASSERT_TRUE(comment);
    EXPECT_FALSE(*comment);
    // Rejected: an unclosed quote, a negative ID, a row below -1, a non-numeric sleep, an unknown
    // key and an unknown answer.
    EXPECT_FALSE(step("type 1 \"open"));
    EXPECT_FALSE(step("click -3"));
    EXPECT_FALSE(step("select 1 -2"));
    EXPECT_FALSE(step("sleep x"));
    EXPECT_FALSE(step("key tab"));
    EXPECT_FALSE(step("answer maybe"));
}

}  // namespace
}  // namespace vexa::test
