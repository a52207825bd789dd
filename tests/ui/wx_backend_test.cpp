// The wx backend under an X server of its own (Xvfb): windows laid out in dialog
// units of the template's font, a Japanese font for Japanese texts, real mouse
// and keyboard input reaching the message map, worker calls served by the wx
// loop, and screenshots for people to look at (build/screenshots).
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/statbmp.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/wx.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ui/application.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/wx/message_box.h"
#include "platform/ui/wx/screenshot.h"
#include "platform/ui/wx/wx_backend.h"
#include "platform/ui/wx/wx_window.h"
#include "platform/win32/window.h"
#include "tests/ui/clipped_texts.h"
#include "tests/ui/demo_dialog.h"
#include "tests/ui/xvfb.h"

namespace vexa::test {
namespace {

// The environment is registered during static initialisation, before main. gtest owns it and runs
// its SetUp before any test, so DISPLAY is set before any wx window opens.
XvfbEnvironment* const g_display =
    static_cast<XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

// create_directories does nothing if the directory already exists, so every call may run it before
// returning the file's path in that directory.
std::string screenshotPath(const std::string& name) {
    std::filesystem::create_directories(VEXA_TEST_SCREENSHOT_DIR);
    return std::string(VEXA_TEST_SCREENSHOT_DIR) + "/" + name;
}

// Runs `steps` one after the other, `intervalMs` apart, on the wx loop: time for
// the X server to deliver the input of one step before the next.
class Steps {
public:
    // Each timer tick runs the next step. The first step therefore runs intervalMs after
    // construction, not at once. The tick after the last step stops the timer. Steps must outlive
    // the loop that fires it, which is why the tests keep it in a unique_ptr.
    Steps(std::vector<std::function<void()>> steps, int intervalMs) : steps_(std::move(steps)) {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            if (next_ < steps_.size()) {
                steps_[next_++]();
            } else {
                timer_.Stop();
            }
        });
        timer_.Start(intervalMs);
    }

private:
    std::vector<std::function<void()>> steps_;
    size_t next_ = 0;
    // timer_ is declared last, so it is destroyed before steps_, which its handler reads.
    wxTimer timer_;
};

// Returns nullptr when the dialog's peer is not a WxWindow, for example before the window exists.
wxWindow* controlOf(const ui::Dialog& d, int id) {
    auto* window = dynamic_cast<ui::WxWindow*>(d.peer());
    return window != nullptr ? window->control(id) : nullptr;
}

// Works in screen coordinates, because wxUIActionSimulator moves the pointer in those. For
// example, x = 100 and width = 75 give x = 100 + 37 = 137.
wxPoint centreOf(wxWindow* w) {
    const wxRect r = w->GetScreenRect();
    return wxPoint(r.x + r.width / 2, r.y + r.height / 2);
}

class WxBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // created holds the backend until it is moved into the Application. backend_ keeps a raw
        // pointer to it, which stays valid as long as app_ lives.
        auto created = ui::WxBackend::create();
        ASSERT_TRUE(created) << created.error();
        backend_ = created->get();
        app_ = std::make_unique<ui::Application>(std::move(created).value());
    }
    // The application is released first, then the thread's UI language is reset to the
    // environment's default, so a language set by one test does not leak into the next.
    void TearDown() override {
        app_.reset();
        win32::setThreadUiLanguage(0);
    }

    ui::WxBackend* backend_ = nullptr;
    std::unique_ptr<ui::Application> app_;
};

TEST_F(WxBackendTest, ControlsSitAtTheirDialogUnitsInTheLanguagesFont) {
    for (const auto language : {ui::kLangEnglishUs, ui::kLangJapanese}) {
        SCOPED_TRACE(language);
        win32::setThreadUiLanguage(language);
        DemoDialog dialog;
        wxFont font;
        wxSize client;
        wxSize expectedClient;
        wxRect copy;
        wxRect expectedCopy;
        wxString caption;
        std::string clipped;
        wxSize base;
        wxSize windowsBase;
        // All measurements happen inside the hook, while the window is shown. The checks below run
        // only after doModal has returned. Each loop pass installs a new hook that refers to that
        // pass's locals.
        backend_->setShownHook([&](ui::Dialog& d) {
            auto* frame = static_cast<wxDialog*>(ui::WxBackend::windowOf(d));
            font = frame->GetFont();
            client = frame->GetClientSize();
            // The demo template's client area is 260 × 200 dialog units, converted with the
            // frame's own font.
            expectedClient = frame->ConvertDialogToPixels(wxSize(260, 200));
            // The expected Copy rectangle comes from this language's layout, in DLUs, converted to
            // pixels with the frame's font.
            const ui::DluRect r = demoTemplate().layout(language).control(kCopy)->rect;
            expectedCopy = wxRect(frame->ConvertDialogToPixels(wxPoint(r.x, r.y)),
                                  frame->ConvertDialogToPixels(wxSize(r.cx, r.cy)));
            copy = controlOf(d, kCopy)->GetRect();
            caption = frame->GetTitle();
            clipped = clippedTextsOf(frame);
            // Windows' dialog base units: the average width of the 52 letters,
            // rounded, and the character height.
            const wxSize letters =
                frame->GetTextExtent("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
            // letters.x / 26 is twice the average width; adding 1 and halving rounds it. For
            // example, 325 px gives 12, then (12 + 1) / 2 = 6 (average 6.25), and 338 px gives 13,
            // then 7 (average 6.5).
            windowsBase = wxSize((letters.x / 26 + 1) / 2, letters.y);
            // Four DLUs across and eight down make one base unit each way. Converting them
            // therefore yields wx's base units, which must equal the ones computed the Windows
            // way.
            base = frame->ConvertDialogToPixels(wxSize(4, 8));
            ui::saveScreenshot(frame,
                               screenshotPath(language == ui::kLangJapanese ? "ui-demo-ja.png"
                                                                            : "ui-demo-en.png"));
            // Ending the dialog from the hook makes doModal return kIdOk right after the window
            // has been shown and measured.
            d.endDialog(ui::kIdOk);
        });
        EXPECT_EQ(dialog.doModal(), ui::kIdOk);
        const bool ja = language == ui::kLangJapanese;
        EXPECT_EQ(font.GetFaceName(), ja ? "IPAPGothic" : "DejaVu Sans");
        EXPECT_EQ(font.GetPointSize(), ja ? 9 : 8);
        EXPECT_EQ(client, expectedClient);
        EXPECT_EQ(copy, expectedCopy);
        // The Japanese resource places Copy differently: the window follows it.
        EXPECT_EQ(demoTemplate().layout(language).control(kCopy)->rect.cx, ja ? 70 : 60);
        EXPECT_EQ(caption, wxString::FromUTF8(ja ? "デモ" : "Demo"));
        EXPECT_EQ(clipped, "");
        EXPECT_EQ(base, windowsBase);
        EXPECT_TRUE(
            std::filesystem::exists(screenshotPath(ja ? "ui-demo-ja.png" : "ui-demo-en.png")));
    }
}

// The check behind the screenshots finds the texts their controls cut off: a
// label too narrow for one line, a button, a frame title; a label of two lines
// wraps at blanks and between CJK characters as the toolkit does. (A check box is
// held to the toolkit's own width for it; GTK complains while it lays out one too
// narrow, so only one that fits is here.)
TEST_F(WxBackendTest, TextsCutOffByTheirControlsAreFound) {
    struct Case {
        ui::ControlKind kind;
        const char* text;
        ui::DluRect rect;
        bool clipped;
    };
    // Each case's clipped flag says whether the check must report that text. The narrow and wide
    // variants of the same text show where the limit lies.
    const Case cases[] = {
        {ui::ControlKind::kStatic, "Sensing level :", {5, 5, 30, 8}, true},
        {ui::ControlKind::kStatic, "Sensing level :", {5, 15, 30, 16}, false},
        {ui::ControlKind::kStatic, "Sensing level :", {5, 35, 80, 8}, false},
        {ui::ControlKind::kStatic, "Sensing", {5, 45, 12, 24}, true},  // a word never breaks
        {ui::ControlKind::kStatic, "センシングレベル:", {100, 5, 40, 24}, false},
        {ui::ControlKind::kStatic, "センシングレベル:", {100, 35, 40, 8}, true},
        {ui::ControlKind::kPushButton, "Connection devices auto-detection", {5, 75, 80, 14}, true},
        {ui::ControlKind::kPushButton,
         "Connection devices auto-detection",
         {5, 95, 140, 14},
         false},
        {ui::ControlKind::kPushButton, "Exit", {150, 95, 40, 8}, true},
        {ui::ControlKind::kGroupBox, "A title longer than its frame", {150, 50, 30, 20}, true},
        {ui::ControlKind::kGroupBox, "Frame", {150, 75, 60, 15}, false},
        {ui::ControlKind::kCheckBox, "Checked", {50, 114, 60, 12}, false},
    };
    ui::DialogTemplate t;
    t.id = 900;
    t.caption = {"Fit", "Fit"};
    t.cx = 220;
    t.cy = 130;
    std::string expected;
    for (const Case& c : cases) {
        // Every control gets kIdStatic and the same text in both halves of its text pair. expected
        // collects the clipped texts in case order.
        t.controls.push_back({ui::kIdStatic, c.kind, {c.text, c.text}, c.rect, 0});
        if (c.clipped) {
            expected += std::string(c.text) + "\n";
        }
    }
    // create() opens the dialog without a modal loop. It is measured as soon as it exists, and
    // destroyWindow removes it at the end.
    ui::Dialog dialog(t);
    ASSERT_TRUE(dialog.create());
    std::string found;
    for (const ui::ClippedText& c : ui::clippedTexts(ui::WxBackend::windowOf(dialog))) {
        found += c.text + "\n";
        // Each reported entry must need more width or more height than its control has.
        EXPECT_TRUE(c.neededWidth > c.width || c.neededHeight > c.height) << ui::describe(c);
    }
    // An exact comparison requires clippedTexts to report in the order the controls were added,
    // and to report nothing else.
    EXPECT_EQ(found, expected);
    dialog.destroyWindow();
}

// The script moves to Copy and clicks, double-clicks row 1 of the list, then presses Escape.
// Escape must end the dialog with kIdCancel. If input never arrives, the 50 padding steps × 200 ms
// run out, and the final step ends the dialog with 99, which fails the check.
TEST_F(WxBackendTest, MouseAndKeysReachTheMessageMap) {
    DemoDialog dialog;
    std::unique_ptr<Steps> steps;
    wxUIActionSimulator input;
    backend_->setShownHook([&](ui::Dialog& d) {
        wxWindow* copy = controlOf(d, kCopy);
        auto* view = dynamic_cast<wxListCtrl*>(controlOf(d, kView));
        ASSERT_NE(copy, nullptr);
        ASSERT_NE(view, nullptr);
        wxRect row;
        // Row 1's rectangle is in list coordinates. Aiming 10 px in from its left edge and at half
        // its height, then converting to screen coordinates, gives the simulator a point inside
        // the row.
        view->GetItemRect(1, row);
        const wxPoint rowPoint = view->ClientToScreen(wxPoint(row.x + 10, row.y + row.height / 2));
        // copy and rowPoint are captured by value. The hook returns before any step runs, so its
        // locals no longer exist by then.
        std::vector<std::function<void()>> list{
            [&, copy] { input.MouseMove(centreOf(copy)); },
            [&] { input.MouseClick(); },
            [&, rowPoint] { input.MouseMove(rowPoint); },
            [&] { input.MouseDblClick(); },
            [&] { input.Char(WXK_ESCAPE); },
        };
        // Should the input not arrive within 10 s, the test ends instead of hanging.
        list.resize(list.size() + 50, [] {});
        list.push_back([&] { d.endDialog(99); });
        steps = std::make_unique<Steps>(std::move(list), 200);
    });
    EXPECT_EQ(dialog.doModal(), ui::kIdCancel) << dialog.log();
    // The log records that the click reached Copy and that row 1 was both selected and
    // double-clicked.
    EXPECT_EQ(dialog.log(), "copy:hello view-sel:1 view-dbl:1");
}

// With dialog keys off, neither Return nor Escape on OK or on the edit control may end the dialog
// or log anything. Only the last step ends it, with 5.
TEST_F(WxBackendTest, WithoutDialogKeysEnterAndEscapeNeitherClickNorClose) {
    DemoDialog dialog;
    dialog.setDialogKeys(false);
    std::unique_ptr<Steps> steps;
    wxUIActionSimulator input;
    backend_->setShownHook([&](ui::Dialog& d) {
        std::vector<std::function<void()>> list{
            [&] { controlOf(d, ui::kIdOk)->SetFocus(); },
            [&] { input.Char(WXK_RETURN); },
            [&] { input.Char(WXK_ESCAPE); },
            [&] { controlOf(d, kEdit)->SetFocus(); },
            [&] { input.Char(WXK_RETURN); },
            [&] { input.Char(WXK_ESCAPE); },
            [&] { d.endDialog(5); },
        };
        steps = std::make_unique<Steps>(std::move(list), 200);
    });
    EXPECT_EQ(dialog.doModal(), 5) << dialog.log();
    EXPECT_EQ(dialog.log(), "");
}

// The first message is posted through the platform's window services from another thread. That
// thread is joined before kCount is clicked, so error-status:6 is queued ahead of the worker's
// message. The polls wait up to 200 × 50 ms for error-status:7, then end the dialog with 98.
TEST_F(WxBackendTest, WorkerCallsAndPostedMessagesAreServedByTheWxLoop) {
    DemoDialog dialog;
    std::unique_ptr<Steps> steps;
    std::thread poster;
    backend_->setShownHook([&](ui::Dialog& d) {
        // Another thread posts through the platform's window services first.
        VexaWindow handle = d.windowHandle();
        // The handle is copied into the thread. d is not touched off the dialog thread.
        poster = std::thread([handle] { VexaPostMessage(handle, kMsgErrorStatus, 6, 0); });
        poster.join();
        d.userCommand(kCount, ui::Notify::kClicked);  // the worker writes, then posts 0x9001
        std::vector<std::function<void()>> poll;
        for (int i = 0; i < 200; ++i) {
            poll.push_back([&] {
                if (d.itemText(kResult) == "error-status:7") {
                    d.endDialog(ui::kIdOk);
                }
            });
        }
        poll.push_back([&] { d.endDialog(98); });
        steps = std::make_unique<Steps>(std::move(poll), 50);
    });
    EXPECT_EQ(dialog.doModal(), ui::kIdOk) << dialog.log();
    EXPECT_EQ(dialog.log(), "error-status:6 error-status:7");
}

// CallAfter runs the block after the hook returns, inside the dialog's own loop. Everything in it
// happens on the dialog thread while that thread blocks in two joins.
TEST_F(WxBackendTest, AJoinKeepsTheWxLoopRunningAndAWorkersBoxOpensOnTheDialogThread) {
    DemoDialog dialog;
    int ticksDuringJoin = 0;
    std::string lastText;
    int answer = 0;
    std::thread::id boxThread;
    wxUIActionSimulator input;
    std::unique_ptr<Steps> keys;
    backend_->setShownHook([&](ui::Dialog& d) {
        ui::WxBackend::windowOf(d)->CallAfter([&] {
            // 15 updates 40 ms apart while this thread joins: a timer of the wx loop
            // fires meanwhile, so windows repaint as well.
            bool joining = true;
            wxTimer timer;
            timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ticksDuringJoin += joining ? 1 : 0; });
            // The worker's 15 updates take about 15 × 40 ms = 600 ms, enough for roughly 12 ticks
            // at 50 ms. Expecting at least 3 leaves room for slow machines while still proving the
            // wx loop runs during join.
            timer.Start(50);
            {
                ui::WorkerThread worker(app_->ui(), [&] {
                    for (int i = 0; i < 15; ++i) {
                        d.invoke([&, i] { d.setItemText(kResult, std::to_string(i)); });
                        std::this_thread::sleep_for(std::chrono::milliseconds(40));
                    }
                });
                worker.join();
            }
            // Cleared before Stop, so no tick after the join is counted.
            joining = false;
            timer.Stop();
            // Read after the join, so it must show the worker's last value, i = 14.
            lastText = d.itemText(kResult);
            // A worker's box: answered with Enter once it is on the screen.
            std::vector<std::function<void()>> list;
            for (int i = 0; i < 200; ++i) {
                list.push_back([&] {
                    // Return is pressed only after the box has been seen on screen, and only until
                    // an answer arrives. So one keypress answers OK, and nothing reaches the
                    // dialog once the box has closed.
                    if (answer == 0 && boxThread != std::thread::id()) {
                        input.Char(WXK_RETURN);
                    }
                });
            }
            keys = std::make_unique<Steps>(std::move(list), 50);
            // The owner is nullptr, and the call is made from a worker. The box must still open
            // and be answered on the dialog thread while that thread blocks in asker.join().
            ui::WorkerThread asker(app_->ui(), [&] {
                answer = ui::messageBox("From a worker", "", ui::mb::kOkCancel, nullptr);
            });
            wxTimer seen;
            seen.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                if (wxWindow* box = wxWindow::FindWindowByName(ui::kMessageBoxName);
                    box != nullptr && box->IsShownOnScreen() && boxThread == std::thread::id()) {
                    // This records the thread whose loop first saw the box on screen. It must be
                    // the test's thread, the one running doModal.
                    boxThread = std::this_thread::get_id();
                }
            });
            seen.Start(50);
            asker.join();
            seen.Stop();
            d.endDialog(ui::kIdOk);
        });
    });
    EXPECT_EQ(dialog.doModal(), ui::kIdOk);
    EXPECT_EQ(lastText, "14");
    // Ticks counted only while joining show that wx timers fired during the join.
    EXPECT_GE(ticksDuringJoin, 3);
    EXPECT_EQ(answer, ui::kIdOk);
    EXPECT_EQ(boxThread, std::this_thread::get_id());
}

// Both languages are tried with four icon and button combinations. Labels must come out in order,
// with mnemonics where Windows puts them.
TEST_F(WxBackendTest, MessageBoxesShowTheirIconAndButtonsInBothLanguages) {
    struct Case {
        unsigned flags;
        const char* file;
        std::vector<std::string> en;
        std::vector<std::string> ja;
    };
    const Case cases[] = {
        {ui::mb::kOk | ui::mb::kIconError, "error", {"OK"}, {"OK"}},
        {ui::mb::kYesNoCancel | ui::mb::kIconQuestion,
         "question",
         {"&Yes", "&No", "Cancel"},
         {"はい(&Y)", "いいえ(&N)", "キャンセル"}},
        {ui::mb::kOkCancel | ui::mb::kIconWarning,
         "warning",
         {"OK", "Cancel"},
         {"OK", "キャンセル"}},
        {ui::mb::kYesNo | ui::mb::kIconInformation,
         "information",
         {"&Yes", "&No"},
         {"はい(&Y)", "いいえ(&N)"}},
    };
    for (const auto language : {ui::kLangEnglishUs, ui::kLangJapanese}) {
        win32::setThreadUiLanguage(language);
        const bool ja = language == ui::kLangJapanese;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (ja ? " ja" : " en"));
            std::vector<std::string> labels;
            bool hasIcon = false;
            wxRect rect;
            std::string clipped;
            wxTimer timer;
            // The timer polls every 100 ms, because messageBox blocks in its own modal loop, where
            // this timer keeps firing. It stops itself before working, so one box is measured only
            // once.
            timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                auto* box = static_cast<wxDialog*>(wxWindow::FindWindowByName(ui::kMessageBoxName));
                if (box == nullptr || !box->IsShownOnScreen()) {
                    return;
                }
                timer.Stop();
                // Buttons are collected in child order, which is the order the labels must match.
                for (wxWindow* child : box->GetChildren()) {
                    if (auto* b = dynamic_cast<wxButton*>(child)) {
                        labels.push_back(b->GetLabel().utf8_string());
                    }
                    hasIcon = hasIcon || dynamic_cast<wxStaticBitmap*>(child) != nullptr;
                }
                rect = box->GetScreenRect();
                clipped = clippedTextsOf(box);
                ui::saveScreenshot(box, screenshotPath(std::string("ui-box-") + c.file +
                                                       (ja ? "-ja.png" : "-en.png")));
                // Every box is closed with kIdCancel, even an OK-only one. messageBox's return
                // value is not checked here.
                box->EndModal(ui::kIdCancel);
            });
            timer.Start(100);
            ui::messageBox(
                ja ? "スレーブユニット構成を再スキャンします。\n関連するアプリケーションを閉じてく"
                     "ださい。"
                   : "Rescan the slave unit configuration. \nPlease close related application.",
                "Notice", c.flags);
            EXPECT_EQ(labels, ja ? c.ja : c.en);
            EXPECT_TRUE(hasIcon);
            EXPECT_EQ(clipped, "");
            // No owner: centred on the screen.
            const wxSize screen = wxGetDisplaySize();
            // The integer halves allow a two-pixel tolerance for being centred on the display.
            EXPECT_NEAR(rect.x + rect.width / 2, screen.x / 2, 2);
            EXPECT_NEAR(rect.y + rect.height / 2, screen.y / 2, 2);
        }
    }
}

// The shown hook fires twice. For the main dialog, it greys out the system close and creates the
// modeless progress box. For the progress box, it measures the box, then destroys it before ending
// the main dialog.
TEST_F(WxBackendTest, ModelessProgressBoxHasItsStylesAndIsCentredOnTheScreen) {
    DemoDialog dialog;
    ui::Dialog progress(progressTemplate(), &dialog);
    long style = 0;
    bool enabled = true;
    wxRect rect;
    wxRect textRect;
    wxRect expectedText;
    wxSize screen;
    bool ownerClose = true;
    std::string clipped;
    backend_->setShownHook([&](ui::Dialog& d) {
        if (&d == &dialog) {
            dialog.enableSystemClose(false);
            ASSERT_TRUE(progress.create());
            return;
        }
        wxWindow* frame = ui::WxBackend::windowOf(d);
        style = frame->GetWindowStyleFlag();
        // takesInput is false: the progress box is shown as not accepting input.
        enabled = dynamic_cast<ui::WxWindow*>(d.peer())->takesInput();
        rect = frame->GetScreenRect();
        textRect = controlOf(d, kProgressText)->GetRect();
        // The expected text rectangle is 17, 20, 154 × 27 dialog units, in the box's font.
        expectedText = wxRect(frame->ConvertDialogToPixels(wxPoint(17, 20)),
                              frame->ConvertDialogToPixels(wxSize(154, 27)));
        screen = wxGetDisplaySize();
        // Reads the owner dialog's close state after enableSystemClose(false).
        ownerClose = ui::frameCloseEnabled(ui::WxBackend::windowOf(dialog));
        clipped = clippedTextsOf(frame);
        ui::saveScreenshot(frame, screenshotPath("ui-progress.png"));
        ui::saveScreenshot(ui::WxBackend::windowOf(dialog), screenshotPath("ui-close-grayed.png"));
        progress.destroyWindow();
        dialog.endDialog(ui::kIdOk);
    });
    EXPECT_EQ(dialog.doModal(), ui::kIdOk);
    EXPECT_FALSE(style & wxCAPTION);
    EXPECT_FALSE(style & wxSYSTEM_MENU);
    EXPECT_TRUE(style & wxSTAY_ON_TOP);
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(ownerClose);
    // The text is the box's only control, and it keeps the rectangle its template gives it.
    EXPECT_EQ(textRect, expectedText);  // a sole control keeps its rectangle
    EXPECT_EQ(clipped, "");
    EXPECT_NEAR(rect.x + rect.width / 2, screen.x / 2, 2);
    EXPECT_NEAR(rect.y + rect.height / 2, screen.y / 2, 2);
}

TEST_F(WxBackendTest, WorkerCallsAreServedWhileAMessageBoxIsOpen) {
    DemoDialog dialog;
    std::unique_ptr<Steps> steps;
    std::unique_ptr<ui::WorkerThread> worker;
    std::atomic<int> written{0};
    int answer = 0;
    wxUIActionSimulator input;
    backend_->setShownHook([&](ui::Dialog& d) {
        std::vector<std::function<void()>> list;
        // The box opens outside the steps' timer (which cannot fire again while one
        // of its steps runs); the later steps run inside the box's loop.
        list.push_back([&] {
            // CallAfter moves the box out of the timer's handler. While a step runs, the timer
            // cannot fire again, so no later step could press Return.
            ui::WxBackend::windowOf(d)->CallAfter([&] {
                worker = std::make_unique<ui::WorkerThread>(app_->ui(), [&] {
                    for (int i = 0; i < 20; ++i) {
                        if (d.invoke([&, i] { d.setItemText(kResult, std::to_string(i)); })) {
                            ++written;
                        }
                    }
                });
                // While this box is open, its loop must serve the worker's 20 invokes. Only after
                // all 20 have run does a step press Return.
                answer = ui::messageBox("Wait", "", ui::mb::kOkCancel, &d);
                // Joined after the box has closed. By then every invoke has been served, so the
                // join returns.
                worker->join();
                d.endDialog(ui::kIdOk);
            });
        });
        // 400 steps × 50 ms give the writes and the box up to 20 s before the steps run out.
        for (int i = 0; i < 400; ++i) {
            list.push_back([&] {
                if (written.load() == 20 && answer == 0) {
                    input.Char(WXK_RETURN);
                }
            });
        }
        steps = std::make_unique<Steps>(std::move(list), 50);
    });
    EXPECT_EQ(dialog.doModal(), ui::kIdOk);
    EXPECT_EQ(written.load(), 20);
    EXPECT_EQ(answer, ui::kIdOk);
}

}  // namespace
}  // namespace vexa::test
