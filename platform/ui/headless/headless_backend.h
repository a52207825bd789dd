// The headless backend: every window in memory (HeadlessWindow), no display.
// Its modal loops serve the dialog thread's calls and let a driver act on the
// windows: a ScriptRunner, in tools and in tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/backend.h"
#include "platform/ui/headless/headless_window.h"

namespace vexa::ui {

// Who plays the user of a headless backend. Dialog thread only.
class HeadlessDriver {
public:
    virtual ~HeadlessDriver() = default;
    virtual void attach(Application& app) = 0;
    virtual void detach() = 0;
    // The modal loop of `dialog` has nothing to do: take the next action, waiting
    // for one while serving calls; return after it, or as soon as the dialog ended
    // or a quit was posted.
    virtual void act(Dialog& dialog) = 0;
    // After a failure the backend stops running windows: modal loops return
    // kIdCancel, boxes kIdCancel, save dialogs nothing.
    virtual bool failed() const = 0;
    virtual int messageBox(const std::string& text, const std::string& caption, unsigned flags) = 0;
    virtual std::optional<std::string> saveFileDialog(const SaveFileRequest& request) = 0;
    virtual void opened(const std::string& path) = 0;
    virtual void started(const std::string& program, const std::string& argument) = 0;
};

class HeadlessBackend final : public Backend {
public:
    // `driver` may be null: then modal loops only serve calls until their dialog
    // ends, and boxes answer at once (OK when it is the only button, else Cancel).
    explicit HeadlessBackend(std::unique_ptr<HeadlessDriver> driver = nullptr);
    ~HeadlessBackend() override;

    HeadlessDriver* driver() const { return driver_.get(); }
    // The window of a dialog of this backend, or null.
    static HeadlessWindow* windowOf(const Dialog& dialog);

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

private:
    Application* app_ = nullptr;
    std::unique_ptr<HeadlessDriver> driver_;
};

}  // namespace vexa::ui
