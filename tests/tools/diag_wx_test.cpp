// VexaDiag's windows under an X server of this test's own, in English and Japanese,
// with a library stand-in, saved as screenshots (build/screenshots) for people to
// look at: the main dialog with its list and monitor area, the slave parameter
// dialog, and the progress box shown while the list is built; and every window of
// the tool showing its texts whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "VexaDiag/diag_app.h"
#include "VexaDiag/diag_dlg.h"
#include "VexaDiag/progress_box.h"
#include "VexaDiag/resources.h"

#include "platform/ui/application.h"
#include "platform/ui/wx/screenshot.h"
#include "platform/ui/wx/wx_backend.h"
#include "tests/tools/diag_fake_library.h"
#include "tests/ui/clipped_texts.h"
#include "tests/ui/headless_session.h"
#include "tests/ui/xvfb.h"

namespace vexa::test {
namespace {

XvfbEnvironment* const g_display =
    static_cast<XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

std::string screenshotPath(const std::string& name) {
    std::filesystem::create_directories(VEXA_TEST_SCREENSHOT_DIR);
    return std::string(VEXA_TEST_SCREENSHOT_DIR) + "/" + name;
}

ui::Dialog* window(ui::Application& app, int id) {
    for (ui::Dialog* d : app.windows()) {
        if (d->dialogTemplate().id == id) {
            return d;
        }
    }
    return nullptr;
}

// Polls `done` on the dialog thread every 20 ms, at most 30 s.
bool waitOnDialogThread(ui::Application& app, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        bool holds = false;
        if (!app.ui().invoke([&] { holds = done(); })) {
            return false;
        }
        if (holds) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The toolkit paints the last changes (enabled buttons, new rows) on its frame
// clock, not at once: the dialog thread runs the wx loop for 300 ms before a
// picture is taken, as the backend does before a shown window's picture. Only the
// pictures depend on it; the assertions wait for the state itself.
void letToolkitPaint(ui::Application& app) {
    app.ui().invoke(
        [&app] { app.ui().serveUntil([] { return false; }, std::chrono::milliseconds(300)); });
}

TEST(DiagInWindows, MainDialogParameterDialogAndProgressBoxInBothLanguages) {
    for (const char* locale : {"C", "ja_JP.UTF-8"}) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(locale);
        const std::string suffix = std::string(locale) == "C" ? "en" : "ja";
        DiagFake& fake = DiagFake::instance();
        fake.reset();
        fake.params = 19;

        auto backend = ui::WxBackend::create();
        ASSERT_TRUE(backend) << backend.error();
        ui::Application app(std::move(backend).value());
        app.setTitle("VexaDiag");

        std::atomic<bool> boxShot{false};
        fake.slaveInfoHook = [&] {
            if (boxShot.exchange(true)) {
                return;
            }
            letToolkitPaint(app);
            app.ui().invoke([&] {
                ui::Dialog* box = window(app, diag::kIdUpdateListBox);
                ASSERT_NE(box, nullptr);
                EXPECT_EQ(clippedTextsOf(ui::WxBackend::windowOf(*box)), "");
                EXPECT_TRUE(
                    ui::saveScreenshot(ui::WxBackend::windowOf(*box),
                                       screenshotPath("vexadiag-progress-" + suffix + ".png")));
            });
        };
        // The user's part, from a thread of its own: the dialog thread runs the loops.
        std::thread user([&] {
            auto shoot = [&](int id, const std::string& name) {
                letToolkitPaint(app);
                app.ui().invoke([&] {
                    ui::Dialog* d = window(app, id);
                    ASSERT_NE(d, nullptr);
                    EXPECT_EQ(clippedTextsOf(ui::WxBackend::windowOf(*d)), "") << name;
                    EXPECT_TRUE(ui::saveScreenshot(ui::WxBackend::windowOf(*d),
                                                   screenshotPath(name + suffix + ".png")));
                });
            };
            auto main = [&]() -> ui::Dialog& { return *window(app, diag::kIdMainDialog); };
            ASSERT_TRUE(waitOnDialogThread(app, [&] {
                ui::Dialog* d = window(app, diag::kIdMainDialog);
                return d != nullptr && d->isItemEnabled(diag::kIdSlaveParams) &&
                       d->itemText(diag::kIdSensingLevel) == "388" && window(app, 139) == nullptr;
            }));
            app.ui().invoke([&] { main().listView(diag::kIdSlaveList).setItemState(2, 3, 3); });
            ASSERT_TRUE(waitOnDialogThread(app, [&] {
                return main().itemText(diag::kIdExtendedStatus) == "20001" &&
                       main().itemText(diag::kIdSensingLevel) == "388";
            }));
            shoot(diag::kIdMainDialog, "vexadiag-main-");
            // Posted calls run after this thread may have moved on: they capture nothing of it.
            ui::Application* a = &app;
            a->ui().post([a] {
                window(*a, diag::kIdMainDialog)
                    ->userCommand(diag::kIdSlaveParams, ui::Notify::kClicked);
            });
            ASSERT_TRUE(waitOnDialogThread(app, [&] {
                ui::Dialog* d = window(app, diag::kIdParamDialog);
                return d != nullptr && d->isItemEnabled(diag::kIdParamExit) &&
                       window(app, diag::kIdReadParamBox) == nullptr;
            }));
            shoot(diag::kIdParamDialog, "vexadiag-params-");
            a->ui().post([a] {
                window(*a, diag::kIdParamDialog)
                    ->userCommand(diag::kIdParamExit, ui::Notify::kClicked);
            });
            ASSERT_TRUE(waitOnDialogThread(app, [&] {
                return window(app, diag::kIdParamDialog) == nullptr &&
                       main().isItemEnabled(diag::kIdExit);
            }));
            a->ui().post([a] {
                window(*a, diag::kIdMainDialog)->userCommand(diag::kIdExit, ui::Notify::kClicked);
            });
        });

        diag::DiagContext ctx;
        ctx.binder = DiagFake::binder();
        ctx.findBoardId = [](const char*, std::string& id) { id = "3"; };
        ctx.arguments = {"QOR000"};
        diag::CVexaDiagApp tool(ctx);
        EXPECT_EQ(tool.run(app), 0);
        user.join();
        for (const char* name : {"vexadiag-main-", "vexadiag-params-", "vexadiag-progress-"}) {
            EXPECT_TRUE(std::filesystem::exists(screenshotPath(name + suffix + ".png"))) << name;
        }
        fake.slaveInfoHook = nullptr;
    }
}

// Every window of the tool as its template makes it, in both languages: no label,
// button or frame title is cut off at the fonts the backend uses.
TEST(DiagInWindows, EveryWindowShowsItsTextsWhole) {
    for (const char* locale : {"C", "ja_JP.UTF-8"}) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(locale);
        auto backend = ui::WxBackend::create();
        ASSERT_TRUE(backend) << backend.error();
        ui::Application app(std::move(backend).value());
        std::vector<std::unique_ptr<ui::Dialog>> windows;
        windows.push_back(std::make_unique<ui::Dialog>(diag::mainTemplate()));
        windows.push_back(std::make_unique<ui::Dialog>(diag::paramTemplate()));
        windows.push_back(std::make_unique<ui::Dialog>(diag::reportTemplate()));
        for (int id : {diag::kIdAutoRecBox, diag::kIdUpdateListBox, diag::kIdReadParamBox}) {
            windows.push_back(std::make_unique<diag::CProgressBox>(id));
        }
        for (auto& w : windows) {
            ASSERT_TRUE(w->create());
            EXPECT_EQ(clippedTextsOf(ui::WxBackend::windowOf(*w)), "")
                << "window " << w->dialogTemplate().id;
            w->destroyWindow();
        }
    }
}

}  // namespace
}  // namespace vexa::test
