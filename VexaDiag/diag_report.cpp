/*
 * Writes the diagnostic report. run disables the main dialog's buttons, opens a progress window,
 * starts a worker and serves the dialog thread until the worker is done or a quit is posted. It
 * then shows the outcome and opens the file. The worker asks for a path through the dialog thread,
 * opens the file, and writes the header, the file check, the selected board, the file details,
 * each listed board and the master and slave status, checking reportQuit_ between the first
 * sections. ReportFile converts each line to the report encoding with CRLF line ends and mirrors
 * it to the progress list. outcome_, reportDone_ and reportQuit_ are shared by the two threads.
 */
#include "VexaDiag/diag_report.h"

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <thread>

#include "VexaDiag/board_reads.h"
#include "VexaDiag/diag_dlg.h"
#include "VexaDiag/resources.h"
#include "VexaDiag/status_text.h"
#include "VexaDiag/system_info.h"
#include "platform/win32/files.h"
#include "platform/win32/language.h"
#include "platform/win32/root.h"

namespace vexa::diag {
namespace {

// This is the number of processor entries writeHeader looks at; it stops earlier at an entry
// without a vendor value.
constexpr int kProcessorKeys = 4;

// The files the report checks: names relative to their list's base directory.
constexpr const char* kCoreFiles[] = {"vexadiag.exe", "vexa.dll"};        // system directory
constexpr const char* kDriverFiles[] = {"System32\\Drivers\\vexa.sys"};   // Windows directory
constexpr const char* kPropertyPageFiles[] = {"System32\\vexapp32.dll"};  // Windows directory
constexpr const char* kWow64Files[] = {"SysWOW64\\vexa.dll"};             // Windows directory

// The attribute lets the compiler check the arguments against the pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list copy;
    va_copy(copy, args);
    // The first pass measures with a copy, because a va_list cannot be reused after vsnprintf
    // consumes it. The second pass writes size characters plus the terminator into the string's
    // size+1 buffer. A negative size gives an empty string.
    const int size = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    std::vsnprintf(text.data(), text.size() + 1, pattern, args);
    va_end(args);
    return text;
}

std::string str(int number) {
    return diagStrings().load(number);
}

// The encoding the report file is written in: the user's narrow encoding, or for a
// Japanese user whose encoding holds no Japanese the Japanese code page.
std::string reportEncoding(bool japanese) {
    const std::string narrow = win32::narrowEncoding();
    // UTF-8, EUC-JP and Shift_JIS already hold Japanese, so they are kept. A Japanese user on,
    // say, ISO-8859-1 gets CP932.
    if (!japanese || narrow == "UTF-8" || narrow == "EUC-JP" || narrow == "SHIFT_JIS") {
        return narrow;
    }
    return "CP932";
}

std::filesystem::path linuxPath(const std::string& path) {
    // Only a drive path such as "C:\..." or "C:/..." is translated. Other paths, and translations
    // that fail, are used as given.
    const bool platformForm =
        path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    if (platformForm) {
        auto translated = win32::toLinuxPath(path);
        if (translated) {
            return *translated;
        }
    }
    return path;
}

struct CheckedFile {
    std::string platformPath;
    std::filesystem::path path;
    bool counts;  // a missing one turns the file check to "Not installed."
};

std::vector<CheckedFile> checkedFiles() {
    std::vector<CheckedFile> files;
    auto add = [&files](const std::string& base, const char* name, bool counts) {
        const std::string full = base + "\\" + name;
        auto path = win32::toLinuxPath(full);
        // Each entry keeps the platform form for the report text and the translated path for
        // reading. A name that cannot be translated gets an empty path.
        files.push_back({full, path ? *path : std::filesystem::path(), counts});
    };
    for (const char* name : kCoreFiles) {
        add(win32::systemDirectory(), name, true);
    }
    for (const char* name : kDriverFiles) {
        add(win32::windowsDirectory(), name, true);
    }
    // The system is always of the NT family: the property page is looked at.
    for (const char* name : kPropertyPageFiles) {
        add(win32::windowsDirectory(), name, false);
    }
    // The WOW64 copy is checked only on an x64 machine, and a missing one counts toward "Not
    // installed."
    if (isX64Machine()) {
        for (const char* name : kWow64Files) {
            add(win32::windowsDirectory(), name, true);
        }
    }
    return files;
}

}  // namespace

// The open report file and the progress window that shows its lines (worker thread).
class DiagReport::ReportFile {
public:
    ReportFile(std::FILE* file, CQorDiagReport& window, bool japanese)
        : file_(file), window_(window), encoding_(reportEncoding(japanese)) {}
    ~ReportFile() { close(); }

    // WriteReportLine: the text and a line end to the file (each line feed as
    // carriage return and line feed), and every piece before a line feed to the
    // list box as an item of its own, the last one selected.
    void WriteReportLine(const std::string& text) {
        // A line feed is always appended, so a text that ends in "\n" leaves an empty line after
        // it.
        const std::string line = text + "\n";
        if (!failed_) {
            // If the conversion fails, the UTF-8 bytes are written as they are. After the first
            // failed write nothing more goes to the file, but the window still gets every line.
            auto narrow = win32::utf8ToNarrow(line, encoding_);
            std::string bytes;
            for (char c : narrow ? *narrow : line) {
                // A CR is added before each LF after conversion, so "a\nb\n" becomes "a\r\nb\r\n".
                // The file is binary, so nothing else translates these.
                if (c == '\n') {
                    bytes += '\r';
                }
                bytes += c;
            }
            if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
                failed_ = true;
            }
        }
        // Each piece up to a line feed becomes its own item, written on the dialog thread. "x\n"
        // adds "x", and "x\n\n" adds "x" and an empty item.
        window_.invoke([&] {
            ui::ListBox list = window_.listBox(kIdReportList);
            std::size_t start = 0;
            for (std::size_t end = line.find('\n'); end != std::string::npos;
                 end = line.find('\n', start)) {
                list.addString(line.substr(start, end - start));
                start = end + 1;
            }
            list.setCurSel(list.count() - 1);
            list.ensureVisible(list.count() - 1);
        });
    }

    // False when a write failed (also one the close brings to light).
    bool close() {
        if (file_ != nullptr) {
            // fflush and ferror catch buffered write errors that fwrite did not report. Because
            // file_ is nulled, a second close only returns the stored state, as the destructor's
            // call does after finish.
            if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
                failed_ = true;
            }
            if (std::fclose(file_) != 0) {
                failed_ = true;
            }
            file_ = nullptr;
        }
        return !failed_;
    }

private:
    std::FILE* file_;
    CQorDiagReport& window_;
    std::string encoding_;
    bool failed_ = false;
};

CQorDiagReport::CQorDiagReport() : Dialog(reportTemplate()) {
    setDialogKeys(false);
}

DiagReport::DiagReport(CVexaDiagDlg& dialog) : dialog_(dialog), ctx_(dialog.context()) {}

DiagReport::~DiagReport() {
    // A worker still present, left by a quit, is joined so it does not outlive this object.
    if (worker_) {
        worker_->join();
    }
}

void DiagReport::run() {
    ui::Application* app = ui::Application::current();
    if (worker_) {
        worker_->join();  // a worker left by a quit
        worker_.reset();
    }
    // The buttons are disabled while the report runs and enabled again at the end, whatever the
    // outcome.
    for (int id : kSixButtons) {
        dialog_.enableItem(id, false);
    }
    // The progress window lives in this frame. In every path the worker is joined before run
    // returns.
    CQorDiagReport window;
    window.create();
    // The shared flags are reset before the worker starts, so values from a previous run cannot
    // end this wait early.
    reportDone_ = false;
    reportQuit_ = false;
    outcome_ = Outcome::kNone;
    worker_ = std::make_unique<ui::WorkerThread>(app->ui(),
                                                 [this, &window] { ReportThreadProc(window); });
    // The dialog thread serves the worker's invokes until the worker sets reportDone_ or finishes,
    // or until a quit is posted. A quit sets reportQuit_, which the worker reads between sections.
    app->ui().serveUntil([&] {
        if (app->quitPosted()) {
            reportQuit_ = true;
            return true;
        }
        return reportDone_.load() || worker_->finished();
    });
    // Without a quit the worker is joined here; with one it is joined only after the window is
    // destroyed.
    if (!reportQuit_) {
        worker_->join();
        worker_.reset();
    }
    // kNone takes the same path as kWritten: the done message and then the viewer.
    switch (outcome_.load()) {
        case Outcome::kCancelled:
        case Outcome::kCannotOpen:
            break;
        case Outcome::kWriteFailed:
            ui::messageBox(str(kStrReportWriteFailed), str(kStrReportDoneCaption),
                           ui::mb::kOk | ui::mb::kIconError, &dialog_);
            break;
        case Outcome::kNone:
        case Outcome::kWritten:
            ui::messageBox(str(kStrReportDone), str(kStrReportDoneCaption), ui::mb::kOk, &dialog_);
            viewReport();
            break;
    }
    window.destroyWindow();
    if (worker_) {
        // Quit: the worker stops at its next check and gets no window any more.
        worker_->join();
        worker_.reset();
    }
    for (int id : kSixButtons) {
        dialog_.enableItem(id, true);
    }
}

void DiagReport::viewReport() {
    // The file's shell association is tried first and Notepad second. A message is shown only when
    // both fail.
    if (ui::shellOpen(reportPath_)) {
        return;
    }
    if (!ui::shellStart("notepad.exe", reportPath_)) {
        ui::messageBox(str(kStrNoViewer), "", ui::mb::kOk, &dialog_);
    }
}

void DiagReport::ReportThreadProc(CQorDiagReport& window) {
    ui::SaveFileRequest request;
    request.title = str(kStrSaveTitle);
    // The last chosen path is the default, so a second report suggests the first one's file.
    request.defaultName = reportPath_;
    request.filter = "text(*.txt)|*.txt";
    request.defaultExtension = "txt";
    std::optional<std::string> chosen;
    // The save dialog runs on the dialog thread. A failed invoke is treated like a cancel.
    if (!dialog_.invoke([&] { chosen = ui::saveFileDialog(request); }) || !chosen) {
        outcome_ = Outcome::kCancelled;
        return;
    }
    // reportPath_ is written on the dialog thread, which is where viewReport reads it.
    dialog_.invoke([&] { reportPath_ = *chosen; });
    // The file is opened in binary mode because ReportFile already writes CRLF.
    std::FILE* opened = std::fopen(linuxPath(*chosen).c_str(), "wb");
    if (opened == nullptr) {
        dialog_.invoke([] { ui::messageBox(str(kStrCannotOpenReport), "", ui::mb::kOk); });
        outcome_ = Outcome::kCannotOpen;
        return;
    }
    ReportFile file(opened, window, ctx_.japanese);
    // finish closes the file to learn whether every write succeeded and sets the outcome before
    // reportDone_, so the dialog thread reads the final outcome. notify then wakes its serve loop.
    auto finish = [&] {
        const bool written = file.close();
        outcome_ = written ? Outcome::kWritten : Outcome::kWriteFailed;
        reportDone_ = true;
        ui::Application::current()->ui().notify();
    };

    writeHeader(file);
    // A quit is noticed only at these checks, so a section that has started is written whole.
    std::this_thread::yield();
    file.WriteReportLine(std::string(60, '-'));
    if (reportQuit_) {
        return finish();
    }
    writeFileCheck(file);
    file.WriteReportLine("");
    std::this_thread::yield();
    if (reportQuit_) {
        return finish();
    }
    file.WriteReportLine(str(kStrConfiguration));
    writeDeviceBlock(file, -1);
    file.WriteReportLine("");
    std::this_thread::yield();
    if (reportQuit_) {
        return finish();
    }
    file.WriteReportLine(str(kStrDetails));
    writeFileDetails(file);
    file.WriteReportLine(str(kStrSettings));
    // The selected board was written above as index -1; these calls write every board found at
    // start-up.
    for (std::uint32_t i = 0; i < ctx_.deviceList.count; ++i) {
        writeDeviceBlock(file, static_cast<int>(i));
    }
    writeStatusSection(file);
    finish();
}

void DiagReport::writeHeader(ReportFile& file) {
    file.WriteReportLine(str(kStrReportTitle));
    std::string version;
    // This is the running program's own version; the return value is not checked.
    GetFileVersionText(win32::executablePath(), version);
    file.WriteReportLine(format("%sVer%s", str(kStrReportProgram).c_str(), version.c_str()));
    char when[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
    // A pattern ending in "\n" leaves an empty line after its line.
    file.WriteReportLine(format("%s%s\n", str(kStrReportDate).c_str(), when));
    file.WriteReportLine(format("OS     : %s\n", GetOsDisplayName().c_str()));

    static const char* const kValues[] = {"ProcessorNameString", "Identifier", "VendorIdentifier"};
    static const char* const kLabels[] = {"CPU ", "    ", "    "};
    // Each entry writes its non-empty values with leading spaces trimmed. After the inner loop,
    // value holds VendorIdentifier: an empty one ends the loop, and otherwise a blank line
    // separates entries.
    for (int n = 0; n < kProcessorKeys; ++n) {
        std::string value;
        for (int v = 0; v < 3; ++v) {
            value = processorValue(n, kValues[v]);
            if (!value.empty()) {
                // A value made only of spaces writes nothing after the label.
                const std::size_t start = value.find_first_not_of(' ');
                file.WriteReportLine(
                    format("%s   : %s", kLabels[v],
                           start == std::string::npos ? "" : value.c_str() + start));
            }
        }
        if (value.empty()) {
            break;
        }
        file.WriteReportLine("");
    }
    if (ctx_.system.GlobalMemoryStatusEx != nullptr) {
        MemoryStatusEx status{};
        status.dwLength = sizeof status;
        // Shifting by 20 gives MiB, so 8589934592 bytes shows 8192 MByte.
        if (ctx_.system.GlobalMemoryStatusEx(&status) != 0) {
            file.WriteReportLine(
                format("Memory : %d MByte\n", static_cast<int>(status.ullTotalPhys >> 20)));
        }
    }
}

void DiagReport::writeFileCheck(ReportFile& file) {
    file.WriteReportLine(str(kStrCheckFiles));
    bool installed = true;
    for (const CheckedFile& f : checkedFiles()) {
        std::string version;
        // A version read of -1 on a counting file marks the whole check "Not installed." The
        // property page, with counts false, never does.
        if (GetFileVersionText(f.path, version) == -1 && f.counts) {
            installed = false;
        }
    }
    file.WriteReportLine(str(kStrDriverFiles) + str(installed ? kStrInstalled : kStrNotInstalled));
}

void DiagReport::writeDeviceBlock(ReportFile& file, int index) {
    const devselect::DeviceListEntry& entry =
        index < 0 ? ctx_.selectedDevice : ctx_.deviceList.entries[static_cast<std::size_t>(index)];
    file.WriteReportLine("    " + std::string(34, '-'));
    file.WriteReportLine(str(kStrDeviceNameLine) + win32::narrowToUtf8(entry.deviceName));
    file.WriteReportLine(str(kStrBoardNameLine) + win32::narrowToUtf8(entry.boardName));
    file.WriteReportLine(str(kStrBoardIdLine) + win32::narrowToUtf8(entry.boardIdText));
}

void DiagReport::writeFileDetails(ReportFile& file) {
    file.WriteReportLine(str(kStrFiles));
    for (const CheckedFile& f : checkedFiles()) {
        std::string version;
        GetFileVersionText(f.path, version);
        const bool marked = HasProductMark(f.path);
        FileDateTime when;
        std::string value;
        // A nonzero date read writes "Not installed" for that file. Otherwise the version is
        // padded to 15 characters and followed by the date, with a suffix when HasProductMark
        // holds.
        if (GetFileDateTime(f.path, when) != 0) {
            value = str(kStrNotInstalled);
        } else {
            value = format(marked ? "Ver%-15s %04d/%02d/%02d %02d:%02d:%02d(for Morvane)"
                                  : "Ver%-15s %04d/%02d/%02d %02d:%02d:%02d",
                           version.c_str(), when.year, when.month, when.day, when.hour, when.minute,
                           when.second);
        }
        // The platform path is left-aligned in 30 columns.
        file.WriteReportLine(format("        %-30s : %s", f.platformPath.c_str(), value.c_str()));
    }
}

void DiagReport::writeStatusSection(ReportFile& file) {
    const DiagLibrary& lib = ctx_.library;
    ErrorStatus errors;
    // A failed error read leaves the whole section out. A failed slave read below leaves only the
    // master part.
    if (readErrorStatus(ctx_, errors) != QOR_OK) {
        return;
    }
    file.WriteReportLine("\n");
    file.WriteReportLine(format("    [Master]\n    Status    : 0x%08x\n", errors.masterFlags));
    SlaveInfo info;
    if (readSlaveInfo(ctx_, 0, info) != QOR_OK) {
        return;
    }
    const std::int16_t* const ids = info.ids;
    file.WriteReportLine("    [Slave]");
    // The counts are clamped as in the slave list.
    const int slaves = clampCount(info.count);
    const int inError = clampCount(errors.count);
    for (int i = 0; i < slaves; ++i) {
        const auto id = static_cast<std::uint16_t>(ids[i]);
        file.WriteReportLine(format("    <%d>", i));
        file.WriteReportLine(format("    Slave Id  : %x", id));
        std::string model = "-";
        std::uint16_t netInfo[kNetInfoWords] = {};
        if (lib.QorGetSlaveNetInfo(ctx_.deviceId, ids[i], netInfo) == QOR_OK) {
            model = lookupModelText(netInfo[kNetInfoModelCode]);
        }
        file.WriteReportLine(format("    Model     : %s", model.c_str()));
        // Point counts are written in hex here, unlike the decimal used in the slave list.
        file.WriteReportLine(format("    Input num : %x", info.inputs[i]));
        file.WriteReportLine(format("    Output num: %x", info.outputs[i]));
        std::uint64_t input = 0;
        // The input data line is written only when QorReadData succeeds.
        if (lib.QorReadData(ctx_.deviceId, ids[i], &input) == QOR_OK) {
            file.WriteReportLine(
                format("    Input data: %llx", static_cast<unsigned long long>(input)));
        }
        std::uint32_t word = 0;
        // Status is the word of the last matching error entry, or 0 for a slave that is not in
        // error.
        for (int k = 0; k < inError; ++k) {
            if (errors.ids[k] == ids[i]) {
                word = errors.words[k];
            }
        }
        file.WriteReportLine(format("    Status    : 0x%08x", word));
        file.WriteReportLine("");
    }
}

}  // namespace vexa::diag
