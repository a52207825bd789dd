// The wx backend: real windows with wxWidgets 3.2 (GTK), laid out in dialog units
// of the template's font; a Japanese font when the texts are Japanese.
//
// wx is initialised once per process by the first create() and stays so for the
// life of the process. Windows belong to the thread that made the Application.
// Environment: VEXA_UI_SCREENSHOT=PREFIX saves every dialog, once it is shown and
// drawn, as PREFIX-<dialog number>.png (with a drawn title bar; see screenshot.h),
// and beside it PREFIX-<dialog number>.txt, the texts the window clips (one a line,
// see text_fit.h; empty when every text fits).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/base/result.h"
#include "platform/ui/backend.h"

class wxWindow;
class wxEvtHandler;

namespace vexa::ui {

class WxBackend final : public Backend {
public:
    // Initialises wx on the calling thread (the dialog thread) when not done yet;
    // an error text when no display can be opened.
    static Result<std::unique_ptr<WxBackend>, std::string> create();
    ~WxBackend() override;

    // Called once for every window, shortly after it is shown and drawn; the
    // handler may take a screenshot and end the dialog.
    void setShownHook(std::function<void(Dialog&)> hook) { shownHook_ = std::move(hook); }
    // The wx window of a dialog of this backend, or null.
    static wxWindow* windowOf(const Dialog& dialog);
    // The face name the backend uses for a template's font in `language`.
    static std::string resolveFace(const DialogFont& font, LangId language);

    void attach(Application& app) override;
    std::unique_ptr<WindowPeer> createWindow(Dialog& dialog, const DialogTemplate& tmpl,
                                             LangId language, WindowPeer* owner) override;
    int runModal(Dialog& dialog) override;
    void endModal(Dialog& dialog) override;
    void showModeless(Dialog& dialog) override;
    void quit() override;
    int messageBox(Dialog* owner, const std::string& text, const std::string& caption,
                   unsigned flags) override;
    std::optional<std::string> saveFileDialog(Dialog* owner,
                                              const SaveFileRequest& request) override;
    bool shellOpen(const std::string& path) override;
    bool shellStart(const std::string& program, const std::string& argument) override;

    // The window was shown and drawn (called by the window).
    void shown(Dialog& dialog);

private:
    WxBackend();
    struct Waker;

    Application* app_ = nullptr;
    std::unique_ptr<wxEvtHandler> server_;  // serves the dialog thread's calls
    std::shared_ptr<Waker> waker_;
    std::function<void(Dialog&)> shownHook_;
    std::string screenshotPrefix_;
    std::set<int> screenshotsTaken_;
    bool quit_ = false;
};

}  // namespace vexa::ui
