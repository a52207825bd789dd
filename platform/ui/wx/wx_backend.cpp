/*
 * Connects the toolkit-neutral dialog layer to wxWidgets. create() sets wx up once per process and
 * builds the backend. attach() ties the backend to an Application: it binds a thread-event handler
 * and installs the wait and wake hooks. The Backend overrides run, end and show dialogs through
 * each dialog's WxWindow peer. Other threads wake the dialog thread by queueing a wxThreadEvent to
 * the handler held in the shared Waker, and the destructor clears that handler under the Waker's
 * mutex before anything else is torn down. resolveFace maps template fonts to installed faces.
 * When a prefix is set, shown() writes a clipped-text report and a screenshot once per template.
 */
#include "platform/ui/wx/wx_backend.h"

#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/fontenum.h>
#include <wx/utils.h>
#include <wx/wx.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>

#include "platform/ui/application.h"
#include "platform/ui/dialog.h"
#include "platform/ui/wx/message_box.h"
#include "platform/ui/wx/screenshot.h"
#include "platform/ui/wx/text_fit.h"
#include "platform/ui/wx/wx_text.h"
#include "platform/ui/wx/wx_window.h"
#include "platform/win32/shell.h"

namespace vexa::ui {

// Where other threads send their wake-ups: the handler that serves the dialog
// thread's calls, while the backend exists.
struct WxBackend::Waker {
    std::mutex mu;  // guards handler; taken alone
    // Null before attach() and again once the destructor has started. The wake hook holds its own
    // shared_ptr to this struct, so the struct stays valid even when the hook is called after the
    // backend is gone.
    wxEvtHandler* handler = nullptr;
};

namespace {

// wx is set up once per process, on the first dialog thread, and stays.
bool initialiseWx(std::string& error) {
    // The first call's outcome is kept in failure and handed to every later call, where an empty
    // failure means success. So a create() after a display error fails again without retrying
    // wxEntryStart.
    static bool done = false;
    static std::string failure;
    if (done) {
        error = failure;
        return failure.empty();
    }
    done = true;
    wxApp::SetInstance(new wxApp());
    // Static so that the arguments handed to wxEntryStart outlive this call.
    static char name[] = "vexa";
    static char* argv[] = {name, nullptr};
    static int argc = 1;
    if (!wxEntryStart(argc, argv)) {
        // The error names the DISPLAY value that was tried, for example "cannot open the display
        // :0", or says that it is unset.
        const char* display = std::getenv("DISPLAY");
        failure = std::string("cannot open the display") +
                  (display != nullptr ? std::string(" ") + display
                                      : std::string(" (DISPLAY is not set)"));
        error = failure;
        return false;
    }
    // Registers wx's image format handlers, which image loading and saving go through, including
    // the PNG screenshots.
    wxInitAllImageHandlers();
    return true;
}

// The Windows faces a template may name, by the installed faces that stand in for
// them. A face made for Japanese keeps a Japanese stand-in whatever the language
// of the texts, as its Latin letters (narrower than DejaVu Sans's) are what the
// template's layout was made with; the others take a Western face for English.
enum class FaceKind { kNone, kWestern, kJapanese, kJapaneseFixed };

// Exact, case-sensitive match on the template's face name. Anything not in the table, an empty
// name included, gives kNone.
FaceKind windowsFaceKind(const std::string& face) {
    static const struct {
        const char* face;
        FaceKind kind;
    } kFaces[] = {
        {"MS Shell Dlg", FaceKind::kWestern},
        {"MS Shell Dlg 2", FaceKind::kWestern},
        {"MS Sans Serif", FaceKind::kWestern},
        {"Microsoft Sans Serif", FaceKind::kWestern},
        {"Tahoma", FaceKind::kWestern},
        {"Segoe UI", FaceKind::kWestern},
        {"MS UI Gothic", FaceKind::kJapanese},
        {"MS PGothic", FaceKind::kJapanese},
        {"ＭＳ Ｐゴシック", FaceKind::kJapanese},
        {"Meiryo", FaceKind::kJapanese},
        {"Meiryo UI", FaceKind::kJapanese},
        {"MS Gothic", FaceKind::kJapaneseFixed},
        {"ＭＳ ゴシック", FaceKind::kJapaneseFixed},
    };
    for (const auto& f : kFaces) {
        if (face == f.face) {
            return f.kind;
        }
    }
    return FaceKind::kNone;
}

// The order of the list is the preference: the first name the font enumerator knows wins, and null
// comes back when none is installed.
const char* firstInstalled(std::initializer_list<const char*> faces) {
    for (const char* face : faces) {
        if (wxFontEnumerator::IsValidFacename(face)) {
            return face;
        }
    }
    return nullptr;
}

}  // namespace

// The server handler is made now but is bound to wxEVT_THREAD only in attach(). The screenshot
// prefix is read once per backend.
WxBackend::WxBackend()
    : server_(std::make_unique<wxEvtHandler>()), waker_(std::make_shared<Waker>()) {
    if (const char* prefix = std::getenv("VEXA_UI_SCREENSHOT")) {
        screenshotPrefix_ = prefix;
    }
}

Result<std::unique_ptr<WxBackend>, std::string> WxBackend::create() {
    std::string error;
    if (!initialiseWx(error)) {
        return Err{error};
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<WxBackend>(new WxBackend());
}

WxBackend::~WxBackend() {
    {
        // Cleared first, under the lock. A wake-up racing with destruction then either queues to
        // the still-live handler or sees null, never a freed one.
        std::lock_guard<std::mutex> l(waker_->mu);
        waker_->handler = nullptr;
    }
    // Removes the hooks, so the Application no longer calls into this backend.
    if (app_ != nullptr) {
        app_->ui().setWakeHook(nullptr);
        app_->ui().setWaitHook(nullptr);
    }
    server_.reset();
    if (wxTheApp != nullptr) {
        wxTheApp->ProcessIdle();  // windows destroyed but not yet deleted go now
    }
}

wxWindow* WxBackend::windowOf(const Dialog& dialog) {
    // Null for a dialog without a peer and for a dialog whose peer is not a WxWindow.
    auto* window = dynamic_cast<WxWindow*>(dialog.peer());
    return window != nullptr ? window->frame() : nullptr;
}

std::string WxBackend::resolveFace(const DialogFont& font, LangId language) {
    // A face outside the table that is installed is used as named. For example, "MS Gothic" takes
    // IPAGothic when installed, else the first Japanese proportional face, else a Western face.
    // "Tahoma" takes a Japanese face only when the language is Japanese.
    const FaceKind kind = windowsFaceKind(font.face);
    if (kind == FaceKind::kNone && wxFontEnumerator::IsValidFacename(fromUtf8(font.face))) {
        return font.face;
    }
    const char* face = nullptr;
    if (kind == FaceKind::kJapaneseFixed) {
        face = firstInstalled({"IPAGothic", "Noto Sans Mono CJK JP", "TakaoGothic"});
    }
    if (face == nullptr && (language == kLangJapanese || kind == FaceKind::kJapanese ||
                            kind == FaceKind::kJapaneseFixed)) {
        face = firstInstalled(
            {"IPAPGothic", "IPAGothic", "IPAexGothic", "Noto Sans CJK JP", "TakaoPGothic"});
    }
    if (face == nullptr) {
        face = firstInstalled({"DejaVu Sans", "Liberation Sans", "Noto Sans"});
    }
    // Empty when none of the listed faces is installed.
    return face != nullptr ? face : std::string();
}

void WxBackend::attach(Application& app) {
    app_ = &app;
    // Runs the calls that other threads queued for the dialog thread, once for each wake-up event
    // the wx loop delivers.
    server_->Bind(wxEVT_THREAD, [this](wxThreadEvent&) {
        if (app_ != nullptr) {
            app_->ui().serve();
        }
    });
    {
        std::lock_guard<std::mutex> l(waker_->mu);
        waker_->handler = server_.get();
    }
    // Every wait of the dialog thread runs the wx loop: windows repaint, timers
    // fire and the toolkit's input is handled while a worker is joined.
    app.ui().setWaitHook([](std::chrono::milliseconds limit) {
        // When no loop is active (no modal dialog running), a temporary loop is made active for
        // this one dispatch and torn down on return.
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        std::unique_ptr<wxGUIEventLoop> own;
        std::unique_ptr<wxEventLoopActivator> active;
        if (loop == nullptr) {
            own = std::make_unique<wxGUIEventLoop>();
            active = std::make_unique<wxEventLoopActivator>(own.get());
            loop = own.get();
        }
        // Waits up to limit for one event. Pending and idle events are then processed, so
        // CallAfter calls, deferred deletions and the frames' idle handlers also run during the
        // wait.
        loop->DispatchTimeout(static_cast<unsigned long>(limit.count()));
        if (wxTheApp != nullptr) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();
        }
    });
    // Captured by value rather than through this, so the hook stays usable after the backend is
    // destroyed.
    std::shared_ptr<Waker> waker = waker_;
    app.ui().setWakeHook([waker] {
        std::lock_guard<std::mutex> l(waker->mu);
        if (waker->handler != nullptr) {
            wxQueueEvent(waker->handler, new wxThreadEvent());
        }
    });
}

std::unique_ptr<WindowPeer> WxBackend::createWindow(Dialog& dialog, const DialogTemplate& tmpl,
                                                    LangId language, WindowPeer* owner) {
    auto* ownerWindow = dynamic_cast<WxWindow*>(owner);
    return std::make_unique<WxWindow>(*this, dialog, tmpl, language,
                                      ownerWindow != nullptr ? ownerWindow->frame() : nullptr);
}

int WxBackend::runModal(Dialog& dialog) {
    auto* window = dynamic_cast<WxWindow*>(dialog.peer());
    // After quit(), no new modal loop starts and the result is -1.
    if (window == nullptr || quit_) {
        return -1;
    }
    window->centre();
    // Returns once EndModal is called, from endModal() or from quit().
    window->frame()->ShowModal();
    if (dialog.ended()) {
        return dialog.result();
    }
    // The window closed without the dialog ending: the result is -1 after quit(), otherwise
    // Cancel.
    return quit_ ? -1 : kIdCancel;
}

void WxBackend::endModal(Dialog& dialog) {
    auto* window = dynamic_cast<WxWindow*>(dialog.peer());
    // Only a frame inside ShowModal can be ended; a modeless dialog is left alone. runModal reads
    // the result from the dialog itself.
    if (window != nullptr && window->frame()->IsModal()) {
        window->frame()->EndModal(dialog.result());
    }
}

void WxBackend::showModeless(Dialog& dialog) {
    if (auto* window = dynamic_cast<WxWindow*>(dialog.peer())) {
        window->centre();
        window->frame()->Show();
    }
}

void WxBackend::quit() {
    // Set before the loops end, so each runModal that returns now, and any later one, gives -1.
    quit_ = true;
    for (Dialog* d : app_->windows()) {
        auto* window = dynamic_cast<WxWindow*>(d->peer());
        if (window != nullptr && window->frame()->IsModal()) {
            window->frame()->EndModal(-1);
        }
    }
}

int WxBackend::messageBox(Dialog* owner, const std::string& text, const std::string& caption,
                          unsigned flags) {
    return runMessageBox(owner != nullptr ? windowOf(*owner) : nullptr, text, caption, flags,
                         resourceLanguage());
}

std::optional<std::string> WxBackend::saveFileDialog(Dialog* owner,
                                                     const SaveFileRequest& request) {
    wxFileDialog dialog(
        owner != nullptr ? windowOf(*owner) : nullptr,
        request.title.empty() ? wxString(wxFileSelectorPromptStr) : fromUtf8(request.title),
        wxEmptyString, fromUtf8(request.defaultName),
        request.filter.empty() ? wxString("*") : fromUtf8(request.filter),
        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) {
        return std::nullopt;
    }
    std::string path = toUtf8(dialog.GetPath());
    // For example, "report" with defaultExtension "csv" becomes "report.csv", while "report.txt"
    // keeps its own extension.
    if (!request.defaultExtension.empty() && std::filesystem::path(path).extension().empty()) {
        path += "." + request.defaultExtension;
    }
    return path;
}

bool WxBackend::shellOpen(const std::string& path) {
    // Opens the file with the program found for it. The result is false when no program is found
    // or the program fails to start.
    const auto program = win32::findExecutable(path);
    return program && win32::startProgram(*program, {path}).ok();
}

bool WxBackend::shellStart(const std::string& program, const std::string& argument) {
    const auto file = win32::findProgram(program);
    return file && win32::startProgram(*file, {argument}).ok();
}

void WxBackend::shown(Dialog& dialog) {
    // insert().second is true only the first time a template id is seen, so each template is
    // captured once per backend even when its dialog is shown again. For example, prefix "/tmp/s"
    // and id 101 give /tmp/s-101.txt and /tmp/s-101.png.
    if (!screenshotPrefix_.empty() && screenshotsTaken_.insert(dialog.dialogTemplate().id).second) {
        const std::string path =
            screenshotPrefix_ + "-" + std::to_string(dialog.dialogTemplate().id);
        // The texts the window clips go beside the picture, the file before it,
        // so that whoever waits for the picture finds the list complete.
        {
            // The inner block closes the stream, flushing the list, before the picture is written.
            std::ofstream clipped(path + ".txt", std::ios::trunc);
            for (const ClippedText& c : clippedTexts(windowOf(dialog))) {
                clipped << describe(c) << "\n";
            }
        }
        saveScreenshot(windowOf(dialog), path + ".png");
    }
    // Runs after both files are written, so the hook may end the dialog.
    if (shownHook_) {
        shownHook_(dialog);
    }
}

}  // namespace vexa::ui
