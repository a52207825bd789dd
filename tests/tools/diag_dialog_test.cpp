// VexaDiag's dialogs in-process on the headless backend with a library stand-in:
// the monitor thread started and stopped while it writes the controls, the quit
// message during the report, and the parameter reader stopping at the first failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "VexaDiag/diag_app.h"
#include "VexaDiag/diag_dlg.h"
#include "VexaDiag/resources.h"
#include "tests/tools/diag_fake_library.h"
#include "tests/ui/headless_session.h"

namespace vexa::test {
namespace {

using diag::CVexaDiagDlg;

// Each test starts from a reset fake, because its state is static. The fake board's id lookup
// always gives "3", and "QOR000" is the one board the fake reports.
class DiagDialog : public ::testing::Test {
protected:
    void SetUp() override {
        DiagFake::instance().reset();
        ctx_.binder = DiagFake::binder();
        ctx_.findBoardId = [](const char*, std::string& id) { id = "3"; };
        ctx_.arguments = {"QOR000"};
        ctx_.timing = {std::chrono::milliseconds(0), std::chrono::milliseconds(1),
                       std::chrono::milliseconds(1), std::chrono::milliseconds(0)};
    }
    diag::DiagContext ctx_;
};

// Serves the dialog thread until `done` holds (at most 20 s); false on time-out.
bool serveUntil(ui::Application& app, const std::function<bool()>& done) {
    return app.ui().serveUntil(done, std::chrono::seconds(20));
}

// Takes the first open window as the main dialog; the dynamic_cast to a reference throws
// std::bad_cast if that window is another dialog.
CVexaDiagDlg& mainDialog(ui::Application& app) {
    return dynamic_cast<CVexaDiagDlg&>(*app.windows().front());
}

// Until the monitor thread has built the list and reads the slave of row 0.
bool monitoring(ui::Application& app) {
    // The text is set to "-" first, so the wait sees a fresh write by the monitor thread and not a
    // value left from before. 388 is what the fake's QorGetSlaveNetInfo puts in info[1].
    CVexaDiagDlg& dlg = mainDialog(app);
    dlg.setItemText(diag::kIdSensingLevel, "-");
    return serveUntil(app, [&] { return dlg.itemText(diag::kIdSensingLevel) == "388"; });
}

TEST_F(DiagDialog, MonitorRestartedTwoHundredTimesWhileItWritesControls) {
    HeadlessSession s("", true);
    s.steps->pushCall([](ui::Application& app) {
        CVexaDiagDlg& dlg = mainDialog(app);
        DiagFake& fake = DiagFake::instance();
        // Each restart must stop the running monitor thread before starting another. Every fourth
        // one waits for two more reads, so that thread has got into its loop and is writing the
        // controls when the next restart comes.
        for (int i = 0; i < 200; ++i) {
            dlg.restartMonitorThread(diag::kMonitorUpdate);
            if (i % 4 == 0) {
                // Let this one reach its loop and write the monitor area.
                const int before = fake.reads;
                EXPECT_TRUE(serveUntil(app, [&] { return fake.reads > before + 1; })) << i;
            }
        }
        // After the last restart, two more reads and the sensing level show that a monitor thread
        // is still running.
        const int before = fake.reads;
        ASSERT_TRUE(serveUntil(app, [&] {
            return fake.reads > before + 1 && dlg.itemText(diag::kIdSensingLevel) == "388";
        }));
        ui::ListView list = dlg.listView(diag::kIdSlaveList);
        ASSERT_EQ(list.itemCount(), 3);
        EXPECT_EQ(list.nextSelected(), 0);
        // Row 0 is slave 0x010, shown as "10". Row 2 is 0x200, the slave QorGetErrorStatus
        // reports, hence "NG". The output value "f" is the fake's echo-back value 0xF.
        EXPECT_EQ(list.itemText(0, 3), "VXQ-DO16-A2");
        EXPECT_EQ(list.itemText(2, 7), "NG");
        EXPECT_EQ(dlg.itemText(diag::kIdMonitoredId), "10");
        EXPECT_EQ(dlg.itemText(diag::kIdOutputValue), "f");
        EXPECT_TRUE(dlg.isItemEnabled(diag::kIdExit));
        dlg.userCommand(diag::kIdExit, ui::Notify::kClicked);
    });
    s.steps->close();
    s.app->setTitle("VexaDiag");
    diag::CVexaDiagApp app(ctx_);
    EXPECT_EQ(app.run(*s.app), 0);
    EXPECT_EQ(s.failure(), "");
    // maxInside counts only calls wrapped in MonitorCall, so 1 means two of those calls never
    // overlapped.
    EXPECT_EQ(DiagFake::instance().maxInside, 1) << "two monitor threads at once";
}

TEST_F(DiagDialog, ParameterReaderStopsAtTheFirstFailureAndWritesOnlyInRange) {
    HeadlessSession s("", true);
    s.steps->pushCall([](ui::Application& app) {
        CVexaDiagDlg& dlg = mainDialog(app);
        ASSERT_TRUE(monitoring(app));
        // The parameter dialog is modal, so the second pushed step runs inside it while this call
        // waits.
        dlg.userCommand(diag::kIdSlaveParams, ui::Notify::kClicked);  // returns when it ends
        EXPECT_FALSE(dlg.isItemEnabled(diag::kIdSlaveParams)) << "until the monitor restarts";
        ASSERT_TRUE(serveUntil(app, [&] { return dlg.isItemEnabled(diag::kIdSlaveParams); }));
        dlg.userCommand(diag::kIdExit, ui::Notify::kClicked);
    });
    s.steps->pushCall([](ui::Application& app) {
        ui::Dialog* params = nullptr;
        for (ui::Dialog* d : app.windows()) {
            if (d->dialogTemplate().id == diag::kIdParamDialog) {
                params = d;
            }
        }
        ASSERT_NE(params, nullptr);
        EXPECT_FALSE(params->isItemEnabled(diag::kIdParamExit)) << "while reading";
        ASSERT_TRUE(serveUntil(app, [&] { return params->isItemEnabled(diag::kIdParamExit); }));
        EXPECT_EQ(app.activeWindow(), params) << "box 140 is gone";
        ui::ListView list = params->listView(diag::kIdParamList);
        // The fake reads parameters 1 to 3 and fails at 4, so the list stops at three rows; row 2
        // holds parameter 3 with 3 × 10 = 30.
        ASSERT_EQ(list.itemCount(), 3);
        EXPECT_EQ(list.itemText(2, 0), "3");
        EXPECT_EQ(list.itemText(2, 1), "30");
        EXPECT_EQ(params->itemText(diag::kIdParamNumber), "1");
        EXPECT_EQ(params->itemText(diag::kIdParamValue), "10");
        params->setItemText(diag::kIdParamValue, "70000");
        params->userCommand(diag::kIdParamWrite, ui::Notify::kClicked);
        EXPECT_EQ(list.itemText(0, 1), "10") << "refused, not written";
        params->setItemText(diag::kIdParamValue, " 12abc");
        params->userCommand(diag::kIdParamWrite, ui::Notify::kClicked);
        EXPECT_EQ(list.itemText(0, 1), " 12abc") << "the text as typed";
        // Neither Escape on the write button nor Enter on the list may close the dialog; only the
        // exit button ends it.
        params->userKey(ui::Key::kEscape, diag::kIdParamWrite);
        params->userKey(ui::Key::kEnter, diag::kIdParamList);
        EXPECT_TRUE(params->hasWindow());
        params->userCommand(diag::kIdParamExit, ui::Notify::kClicked);
    });
    // Answers the one message box of the run, the error that the output check below expects.
    s.steps->pushLine("answer ok");
    s.steps->close();
    s.app->setTitle("VexaDiag");
    DiagFake::instance().params = 3;
    diag::CVexaDiagApp app(ctx_);
    EXPECT_EQ(app.run(*s.app), 0);
    EXPECT_EQ(s.failure(), "");
    EXPECT_EQ(s.out.str(),
              "box error \"Diagnosis Program\" \"Parameters is outside the set range\"\n");
}

TEST_F(DiagDialog, QuitDuringTheReportEndsTheFileAfterTheRule) {
    const std::string path = testing::TempDir() + "/diag_quit_report.txt";
    std::filesystem::remove(path);
    HeadlessSession s("", true);
    s.steps->pushCall([](ui::Application& app) {
        ASSERT_TRUE(monitoring(app));
        mainDialog(app).userCommand(diag::kIdReport, ui::Notify::kClicked);
    });
    // Answers the save dialog of the report with the file path; the next line answers a message
    // box.
    s.steps->pushLine("save " + path);
    s.steps->pushLine("answer ok");
    s.steps->close();
    s.app->setTitle("VexaDiag");
    // A raw pointer is captured; the session owns the application and outlives the run in which
    // the hook fires.
    ui::Application* uiApp = s.app.get();
    // GlobalMemoryStatusEx runs during the report, so the quit is posted to the dialog thread
    // partway through writing the file.
    DiagFake::instance().memoryHook = [uiApp] {
        uiApp->ui().invoke([uiApp] { uiApp->postQuit(0); });
        // Served only after the dialog thread has seen the quit.
        uiApp->ui().invoke([] {});
    };
    diag::CVexaDiagApp app(ctx_);
    app.run(*s.app);
    EXPECT_EQ(s.failure(), "");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string file = text.str();
    // The file must still end with the 60-dash rule and CRLF after the quit. 4096 MByte is the
    // fake's total of 4 << 30 = 4294967296 bytes divided by 1 << 20.
    const std::string rule = std::string(60, '-') + "\r\n";
    ASSERT_GE(file.size(), rule.size()) << file;
    EXPECT_EQ(file.substr(file.size() - rule.size()), rule) << file;
    EXPECT_NE(file.find("Memory : 4096 MByte\r\n\r\n"), std::string::npos) << file;
    EXPECT_NE(s.out.str().find("box none \"End Diagnosis\" \"Diagnosis had completed.\""),
              std::string::npos)
        << s.out.str();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace vexa::test
