// Both dialogs in real windows under an X server of this test's own, in English
// and Japanese, saved as screenshots (build/screenshots) for people to look at:
// in this process with a library stand-in, and VexaInitSet as its own process
// against vexa-devhost with a simulated board.
#include <gtest/gtest.h>

#include <wx/timer.h>
#include <wx/wx.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "VexaInitSet/init_set_dlg.h"
#include "VexaInitSet/resources.h"
#include "devselect/dlg_dev_select.h"
#include "platform/ui/application.h"
#include "platform/ui/wx/screenshot.h"
#include "platform/ui/wx/wx_backend.h"
#include "tests/support/host_fixture.h"
#include "tests/tools/fake_library.h"
#include "tests/ui/clipped_texts.h"
#include "tests/ui/headless_session.h"
#include "tests/ui/xvfb.h"

namespace vexa::test {
namespace {

// Registers an Xvfb environment with gtest, which sets it up before the first test, tears it down
// after the last, and owns the object.
XvfbEnvironment* const g_display =
    static_cast<XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

std::string screenshotPath(const std::string& name) {
    std::filesystem::create_directories(VEXA_TEST_SCREENSHOT_DIR);
    return std::string(VEXA_TEST_SCREENSHOT_DIR) + "/" + name;
}

// What a tool started with VEXA_UI_SCREENSHOT=PREFIX lists beside the picture
// PREFIX-N.png: the texts window N clips ("" when none, or no list).
std::string clippedTextsBeside(const std::string& shot) {
    // Removes the four characters of ".png" and reads the list beside the picture, e.g.
    // "/r/shot-102.png" becomes "/r/shot-102.txt". A missing list produces a non-empty text, so
    // the EXPECT_EQ against "" fails and names the picture.
    std::ifstream in(shot.substr(0, shot.size() - 4) + ".txt");
    if (!in) {
        return "(no list beside " + shot + ")";
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ToolsInWindows, BothDialogsInBothLanguages) {
    for (const char* locale : {"C", "ja_JP.UTF-8"}) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(locale);
        const std::string suffix = std::string(locale) == "C" ? "en" : "ja";
        FakeLibrary& fake = FakeLibrary::instance();
        fake.reset();
        // Two boards give the selection dialog a real choice. The mode values 2, 16 and 1 are the
        // same ones whose combo texts the headless tests check.
        fake.boards = {{"QOR000", "Q4M6-R03"}, {"QOR001", "Q4M6-R03"}};
        fake.boardIds = {{"QOR000", "3"}, {"QOR001", "5"}};
        fake.mode[0] = 2;
        fake.mode[2] = 16;
        fake.mode[4] = 1;

        auto backend = ui::WxBackend::create();
        ASSERT_TRUE(backend) << backend.error();
        // The raw pointer is taken before the result is moved into app. The backend object itself
        // moves with it, so the hook can still be set through this pointer.
        ui::WxBackend* wx = backend->get();
        ui::Application app(std::move(backend).value());
        std::vector<int> shown;
        // Called for each window the backend shows. It records the id, checks for clipped texts,
        // saves the picture, and then presses the button that closes the window, so tool.run
        // finishes without any user.
        wx->setShownHook([&](ui::Dialog& d) {
            const int id = d.dialogTemplate().id;
            shown.push_back(id);
            const std::string name =
                id == devselect::kIdDevSelectDialog ? "devselect-" : "initset-";
            EXPECT_EQ(clippedTextsOf(ui::WxBackend::windowOf(d)), "") << name;
            EXPECT_TRUE(ui::saveScreenshot(ui::WxBackend::windowOf(d),
                                           screenshotPath(name + suffix + ".png")));
            if (id == devselect::kIdDevSelectDialog) {
                d.userCommand(ui::kIdOk, ui::Notify::kClicked);  // the first board
            } else {
                d.userCommand(initset::kIdExit, ui::Notify::kClicked);
            }
        });
        initset::CVexaInitSetApp tool(FakeLibrary::api(), {}, FakeLibrary::boardIdLookup());
        EXPECT_EQ(tool.run(app), 0);
        // Exactly two windows are shown, in this order: the selection dialog first, then the main
        // dialog.
        EXPECT_EQ(shown,
                  (std::vector<int>{devselect::kIdDevSelectDialog, initset::kIdInitSetDialog}));
        // QorInit gives board index 0 the id 1. This expectation holds only if nothing the fake
        // logs, such as QorExit, follows the settings read.
        EXPECT_EQ(fake.calls.back(), "QorGetInitMode 1");
        for (const char* name : {"devselect-", "initset-"}) {
            EXPECT_TRUE(std::filesystem::exists(screenshotPath(name + suffix + ".png")));
        }
    }
}

TEST(ToolsInWindows, VexaInitSetAgainstTheSimulatedBoard) {
    TempRoot root;
    // Same registry cleanup as in the fixture, so the host starts without state from the copied
    // root.
    for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
        std::filesystem::remove(root.path() + "/" + file);
    }
    auto host = HostProcess::start(root.path(), {"--board", "sim"});
    ASSERT_TRUE(host) << host.error();
    const std::string prefix = root.path() + "/shot";
    // VEXA_UI_SCREENSHOT makes the tool write PREFIX-N.png for window N, with the clipped-text
    // list beside it. Window 102 is the main dialog in the headless dumps.
    auto tool = spawnProgram("/usr/bin/env",
                             {"VEXA_ROOT=" + root.path(), "LC_ALL=C", "VEXA_UI=wx",
                              "VEXA_UI_SCREENSHOT=" + prefix, binDir() + "/VexaInitSet", "QOR000"},
                             root.path() + "/initset-stderr.txt");
    ASSERT_TRUE(tool) << tool.error();
    const std::string shot = prefix + "-102.png";
    // Polls every 20 ms until the picture exists or kProcessTimeout has passed.
    const auto deadline = std::chrono::steady_clock::now() + kProcessTimeout;
    while (!std::filesystem::exists(shot) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(shot));
    EXPECT_EQ(clippedTextsBeside(shot), "");
    (*tool)->kill(SIGKILL);
    (*tool)->wait();
    // Overwriting is needed because the screenshot directory keeps pictures from earlier runs.
    std::filesystem::copy_file(shot, screenshotPath("initset-sim.png"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ((*host)->stop(), 0);
}

// The device manager and a board's property sheet (vexapp32's page) as their own
// processes: the manager in the user's language, the page in the system's.
TEST(ToolsInWindows, DeviceManagerAndPropertySheetInBothLanguages) {
    TempRoot root;
    for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
        std::filesystem::remove(root.path() + "/" + file);
    }
    auto host = HostProcess::start(root.path(), {"--board", "sim"});
    ASSERT_TRUE(host) << host.error();
    // Same pattern as the VexaInitSet test, but for vexa-devmgr. A failed ASSERT inside this
    // lambda ends only the lambda, and the next shot still runs.
    auto shoot = [&](const std::string& locale, const std::vector<std::string>& arguments,
                     int window, const std::string& name) {
        const std::string prefix = root.path() + "/" + name;
        std::vector<std::string> args = {"VEXA_ROOT=" + root.path(), "LC_ALL=" + locale,
                                         "VEXA_UI=wx", "VEXA_UI_SCREENSHOT=" + prefix,
                                         binDir() + "/vexa-devmgr"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        auto tool = spawnProgram("/usr/bin/env", args, root.path() + "/devmgr-stderr.txt");
        ASSERT_TRUE(tool) << tool.error();
        const std::string shot = prefix + "-" + std::to_string(window) + ".png";
        const auto deadline = std::chrono::steady_clock::now() + kProcessTimeout;
        while (!std::filesystem::exists(shot) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(std::filesystem::exists(shot)) << name;
        EXPECT_EQ(clippedTextsBeside(shot), "") << name;
        (*tool)->kill(SIGKILL);
        (*tool)->wait();
        std::filesystem::copy_file(shot, screenshotPath(name + ".png"),
                                   std::filesystem::copy_options::overwrite_existing);
    };
    shoot("C", {}, 100, "devmgr-en");
    shoot("C", {"--properties", "QOR000"}, 1020, "sheet-en");
    // Writes the system language value through vexa-reg before the Japanese runs. The property
    // sheet follows this value, and the window number expected for the sheet is 1000 here, not
    // 1020.
    ProgramResult set = runProgram(
        binDir() + "/vexa-reg",
        {"--root", root.path(), "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
         "InstallLanguage", "sz", "0411"});
    ASSERT_EQ(set.status, 0);
    shoot("ja_JP.UTF-8", {}, 100, "devmgr-ja");
    shoot("ja_JP.UTF-8", {"--properties", "QOR000"}, 1000, "sheet-ja");
    EXPECT_EQ((*host)->stop(), 0);
}

}  // namespace
}  // namespace vexa::test
