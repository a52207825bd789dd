// The application object of a program with dialogs: the backend that makes its
// windows, the dialog thread's call queue, the windows open, icons and the title.
//
// One Application exists at a time; the thread that makes it is the dialog
// thread, and everything here except ui() is used on that thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/resources.h"
#include "platform/ui/ui_thread.h"

namespace vexa::ui {

class Dialog;

// Message box flags: one button set and one icon.
namespace mb {
inline constexpr unsigned kOk = 0x0;
inline constexpr unsigned kOkCancel = 0x1;
inline constexpr unsigned kYesNoCancel = 0x3;
inline constexpr unsigned kYesNo = 0x4;
inline constexpr unsigned kButtonsMask = 0xF;
inline constexpr unsigned kIconError = 0x10;
inline constexpr unsigned kIconQuestion = 0x20;
inline constexpr unsigned kIconWarning = 0x30;  // the exclamation mark
inline constexpr unsigned kIconInformation = 0x40;
inline constexpr unsigned kIconMask = 0xF0;
}  // namespace mb

class Application {
public:
    explicit Application(std::unique_ptr<Backend> backend);
    ~Application();  // shuts the call queue down, then the backend
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The Application alive (null when none).
    static Application* current();

    Backend& backend() { return *backend_; }
    // Any thread may use the call queue.
    UiThread& ui() { return ui_; }

    // The title message boxes carry when no caption is given: the program's file
    // name without extension.
    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }

    void addIcon(int id, IconImage image) { icons_[id] = image; }
    const IconImage* icon(int id) const;

    // Windows open, oldest first; the last one is the active window.
    const std::vector<Dialog*>& windows() const { return windows_; }
    Dialog* activeWindow() const { return windows_.empty() ? nullptr : windows_.back(); }

    // Every modal loop ends (-1) and no dialog runs any more; the program is to end
    // with `code`.
    void postQuit(int code);
    bool quitPosted() const { return quitCode_.has_value(); }
    int quitCode() const { return quitCode_.value_or(0); }

private:
    friend class Dialog;
    // Dialog thread: dispatches the window messages of the thread's queue to the
    // windows' procedures; a quit message posts the quit.
    void dispatchMessages();
    void addWindow(Dialog* dialog) { windows_.push_back(dialog); }
    void removeWindow(Dialog* dialog);

    UiThread ui_;
    std::unique_ptr<Backend> backend_;
    std::string title_;
    std::map<int, IconImage> icons_;
    std::vector<Dialog*> windows_;
    std::optional<int> quitCode_;
};

// Message box over `owner` (or the active window); caption empty: the title.
// Returns kIdOk, kIdCancel, kIdYes or kIdNo. These four may be called from any
// thread: a worker's call runs on the dialog thread (which must be serving calls:
// a modal loop, a box, WorkerThread::join) and the worker waits for its answer;
// kIdCancel / nothing / false when the Application is gone.
int messageBox(const std::string& text, const std::string& caption, unsigned flags,
               Dialog* owner = nullptr);
std::optional<std::string> saveFileDialog(const SaveFileRequest& request, Dialog* owner = nullptr);
// Opens a file with its associated program (win32::findExecutable: a text file
// in the text viewer); false when there is none or it cannot be started.
// Headless: prints `open "PATH"` and succeeds.
bool shellOpen(const std::string& path);
// Starts a program found by win32::findProgram (<root>/Windows/System32, .exe
// names, "notepad.exe" as the text viewer) with one argument, never through a
// shell; false when it is not found or cannot be started. Headless: prints
// `start "PROGRAM" "ARGUMENT"` and succeeds.
bool shellStart(const std::string& program, const std::string& argument);

// The program's file name without extension ("VexaInitSet" for
// .../VexaInitSet.exe and .../VexaInitSet).
std::string programTitle();

}  // namespace vexa::ui
