// Maintenance: the board's start-up settings, its watchdog, the reset of its bus
// processor and of the device, and firmware update.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/output.h"

namespace qor {
namespace {

// A line goes to the board with its line feed: at most 1023 bytes.
constexpr std::size_t kMaxLineChars = QOR_FIRM_LINE_SIZE - 2;

// ---- settings ----

std::string pointsMeaning(int16_t code) {
    // Codes outside 0-3 are described rather than refused, so showSettings can display whatever
    // the board reports.
    switch (code) {
        case 0:
            return "32 input and 32 output points";
        case 1:
            return "64 input and 64 output points";
        case 2:
            return "128 input and 128 output points";
        case 3:
            return "256 input and 256 output points";
        default:
            return "not a transmission points code (0-3)";
    }
}

std::string checkMeaning(int16_t mode) {
    if (mode == 0) {
        return "every point double-checked bit by bit";
    }
    // Mode 4, for example, reads "words 1-4 double-checked word by word, the rest bit by bit".
    if (mode >= 1 && mode <= 15) {
        return "words 1-" + std::to_string(mode) +
               " double-checked word by word, the rest bit by bit";
    }
    if (mode == 16) {
        return "every point double-checked word by word";
    }
    return "not a data check mode (0-16)";
}

std::string recoveryMeaning(int16_t mode) {
    switch (mode) {
        case 0:
            return "off: slave errors stay until they are reset";
        case 1:
            return "on: slave errors clear when their cause ends";
        default:
            return "not a recovery mode (0-1)";
    }
}

std::string wdtMeaning(int16_t mode) {
    switch (mode) {
        case 0:
            return "outputs cleared to 0 when the watchdog expires";
        case 1:
            return "outputs kept when the watchdog expires";
        default:
            return "not a watchdog output mode (0-1)";
    }
}

std::string startupMeaning(int16_t mode) {
    return mode == 0 || mode == 1 ? "start-up operating mode " + std::to_string(mode)
                                  : "not a start-up mode (0-1)";
}

// Reads the five start-up settings into s[0]..s[4] and prints each with its meaning; the two
// remaining out-parameters are passed as nullptr.
int showSettings(int16_t id) {
    int16_t s[5] = {};
    const QorResult result =
        QorGetInitMode(id, &s[0], &s[1], &s[2], &s[3], &s[4], nullptr, nullptr);
    if (result != QOR_OK) {
        return failed("QorGetInitMode", result);
    }
    // The rows follow the order of s[], so rows[k] describes s[k].
    const struct {
        const char* name;
        const char* field;
        std::string meaning;
    } rows[] = {
        {"transmission points", "transmission_points", pointsMeaning(s[0])},
        {"start-up mode", "startup_mode", startupMeaning(s[1])},
        {"data check", "data_check", checkMeaning(s[2])},
        {"error recovery", "error_recovery", recoveryMeaning(s[3])},
        {"watchdog output", "watchdog_output", wdtMeaning(s[4])},
    };
    // Settings are keyed by field name in the JSON document, each holding its raw value and its
    // meaning.
    Json& settings = document()["settings"] = Json::object();
    for (int k = 0; k < 5; ++k) {
        text("%-20s %3d  %s\n", rows[k].name, s[k], rows[k].meaning.c_str());
        settings[rows[k].field] = {{"value", s[k]}, {"meaning", rows[k].meaning}};
    }
    // 0 is kOk, which withBoard passes through.
    return 0;
}

// ---- firmware ----

struct FirmwareLine {
    // Blank lines are counted too, so messages name the line as it stands in the file.
    int number = 0;  // line number in the file, from 1
    std::string text;
};

// The file's lines without their line ends (a CR before the LF is dropped); blank lines
// carry no record and are left out. False, with `problem` set, when the file cannot be
// read or a line is too long to send.
bool readFirmwareFile(const std::string& path, std::vector<FirmwareLine>& lines,
                      std::string& problem) {
    // In binary mode getline splits only at LF, and a CR before it is removed by hand below.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // Lines made only of spaces and tabs are skipped, but `number` has already advanced past
        // them.
        if (text.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        // The length is checked after the CR is dropped, so a CRLF file may use the full limit.
        if (text.size() > kMaxLineChars) {
            problem = path + ": line " + std::to_string(number) + " is longer than " +
                      std::to_string(kMaxLineChars) + " characters";
            return false;
        }
        // The line is later handed to the board as a C string, where a NUL would cut it short.
        if (text.find('\0') != std::string::npos) {
            problem = path + ": line " + std::to_string(number) + " holds a NUL byte";
            return false;
        }
        lines.push_back({number, text});
    }
    // getline stopping at end of file sets failbit, which is normal; only badbit marks a read
    // error.
    if (in.bad()) {
        problem = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (lines.empty()) {
        problem = path + ": no firmware lines";
        return false;
    }
    return true;
}

// `text` with every byte outside printable ASCII, and the backslash, written as a C
// escape, so a line from a file cannot steer the terminal.
std::string escaped(std::string_view text) {
    // An ESC byte, for example, becomes "\x1B", and each byte of a multi-byte UTF-8 character is
    // escaped on its own.
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string minutesSeconds(double seconds) {
    // Rounds to the nearest second: 89.6 s becomes 90 and prints as "1:30".
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// The progress of a firmware update: a bar redrawn in place on a terminal, otherwise a
// line at every tenth of the file.
class Progress {
public:
    // `total` must not be zero, since update divides by it; readFirmwareFile ensures at least one
    // line.
    explicit Progress(std::size_t total)
        : total_(total), tty_(isatty(STDOUT_FILENO) != 0), start_(Clock::now()) {}

    void update(std::size_t sent) {
        if (jsonOutput()) {
            return;
        }
        // With 250 lines and 30 sent, the tenth is 30 * 10 / 250 = 1.
        const int tenth = static_cast<int>(sent * 10 / total_);
        // Away from a terminal a line is printed only when the tenth changes, and always at the
        // end; lastTenth_ starts at -1 so the first call prints.
        if (!tty_ && tenth == lastTenth_ && sent != total_) {
            return;
        }
        lastTenth_ = tenth;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string left = "estimating the time left";
        if (sent == total_) {
            left = "done";
        } else if (sent > 0) {
            // The time left assumes every remaining line takes as long as the average line so far.
            const double perLine = elapsed / static_cast<double>(sent);
            left = minutesSeconds(perLine * static_cast<double>(total_ - sent)) + " left";
        }
        constexpr int kWidth = 30;
        // With 30 lines sent out of 120, 30 * 30 / 120 = 7 marks are filled.
        const int filled = static_cast<int>(sent * kWidth / total_);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(kWidth - filled), '.');
        // On a terminal the line begins with CR and ends with two spaces and no LF, so the next
        // update overwrites it.
        std::printf("%s[%s] %3zu%%  %zu/%zu lines  %s%s", tty_ ? "\r" : "", bar.c_str(),
                    sent * 100 / total_, sent, total_, left.c_str(), tty_ ? "  " : "\n");
        std::fflush(stdout);
    }
    // Ends the bar's line on a terminal.
    void finish() {
        if (tty_ && !jsonOutput()) {
            std::printf("\n");
        }
    }
    // Time since construction, used for the summary once all lines are sent.
    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    std::size_t total_;
    bool tty_;
    Clock::time_point start_;
    int lastTenth_ = -1;
};

// SIGINT or SIGTERM during an update: the first is noted (the line in flight finishes,
// then the update stops and the bus processor is reset, so the board leaves update
// mode); a second ends qor at once, leaving the board in update mode.
volatile std::sig_atomic_t stopSignal = 0;

// Only the first signal is stored; both handlers are then set back to their default actions, so a
// second signal ends the process.
void onStopSignal(int signal) {
    if (stopSignal == 0) {
        stopSignal = signal;
    }
    struct sigaction fallBack {};
    fallBack.sa_handler = SIG_DFL;
    sigaction(SIGINT, &fallBack, nullptr);
    sigaction(SIGTERM, &fallBack, nullptr);
    // Written with write(), which may be called from a signal handler, where printf may not.
    static constexpr char kText[] =
        "\nqor firmware: stopping after the line in flight, then resetting the bus processor "
        "(interrupt again to end at once, leaving the board in update mode)\n";
    (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
}

// Catches both signals for its lifetime.
class StopSignals {
public:
    // SA_RESTART lets interrupted system calls resume, and the mask keeps the other signal from
    // interrupting the handler while it runs.
    StopSignals() {
        struct sigaction action {};
        action.sa_handler = &onStopSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        // The previous handlers are saved here and put back by the destructor.
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    // Runs when the firmware lambda returns, on every path, before withBoard calls QorExit.
    ~StopSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

int settingsCommand(const Args& args) {
    if (args.size() != 1 && args.size() != 6) {
        return usage(
            "settings takes a device name, and to change them the five settings "
            "POINTS STARTUP CHECK RECOVERY WDT");
    }
    // showSettings serves directly as the run function of withBoard.
    if (args.size() == 1) {
        return withBoard(args[0], showSettings);
    }
    // The range the driver accepts for each setting; the library passes on only the
    // low 16 bits, so a value outside it is refused here rather than cut.
    constexpr struct {
        const char* name;
        long long max;
        const char* values;
    } kRanges[5] = {
        {"POINTS", 3, "0: 32, 1: 64, 2: 128, 3: 256 points"},
        {"STARTUP", 1, "the start-up operating mode"},
        {"CHECK", 16, "0 bit by bit, 1-15 that many words word by word, 16 all words"},
        {"RECOVERY", 1, "0 off, 1 on"},
        {"WDT", 1, "0 clears the outputs, 1 keeps them"},
    };
    long long v[5] = {};
    for (int k = 0; k < 5; ++k) {
        const std::string_view text = args[static_cast<std::size_t>(k) + 1];
        // Each value must lie within 0 and its maximum; for example, CHECK 17 is refused with the
        // list of values CHECK accepts.
        if (!parseDecimal(text, 0, kRanges[k].max, v[k])) {
            return usage("settings: " + std::string(kRanges[k].name) + " is 0-" +
                         std::to_string(kRanges[k].max) + " (" + kRanges[k].values + "), not " +
                         std::string(text));
        }
    }
    return withBoard(args[0], [&](int16_t id) {
        // The two trailing arguments are passed as 0.
        const QorResult result = QorSetInitMode(
            id, static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
            static_cast<int32_t>(v[3]), static_cast<int32_t>(v[4]), 0, 0);
        if (result != QOR_OK) {
            return failed("QorSetInitMode", result);
        }
        text("settings stored; the bus processor was reset and runs with them\n");
        document()["stored"] = true;
        // Reads the settings back, so what is shown is what the board reports after storing them.
        return showSettings(id);
    });
}

int wdtCommand(const Args& args) {
    long long time = 0;
    // "on" needs exactly one TIME and "off" takes none; any other shape is a usage error.
    const bool on = args.size() == 3 && args[1] == "on";
    const bool off = args.size() == 2 && args[1] == "off";
    if (!on && !off) {
        return usage("wdt takes a device name and \"on TIME\" or \"off\"");
    }
    if (on && !parseDecimal(args[2], 1, 65535, time)) {
        return usage("wdt: TIME is 1-65535 milliseconds");
    }
    return withBoard(args[0], [&](int16_t id) {
        // When stopping the watchdog, the time stays 0 and is passed as such.
        const QorResult result = QorWdtEnable(id, on ? 1 : 0, static_cast<int32_t>(time));
        if (result != QOR_OK) {
            return failed("QorWdtEnable", result);
        }
        if (on) {
            text("watchdog on, %lld ms\n", time);
        } else {
            text("watchdog off\n");
        }
        document()["watchdog"] = on ? "on" : "off";
        if (on) {
            document()["time_ms"] = time;
        }
        return 0;
    });
}

int cpuResetCommand(const Args& args) {
    if (args.size() != 1) {
        return usage("cpu-reset takes one device name");
    }
    return withBoard(args[0], [](int16_t id) {
        const QorResult result = QorCpuReset(id);
        if (result != QOR_OK) {
            return failed("QorCpuReset", result);
        }
        text("bus processor reset\n");
        document()["reset"] = "bus processor";
        return 0;
    });
}

int resetDeviceCommand(const Args& args) {
    if (args.size() != 1) {
        return usage("reset-device takes one device name");
    }
    return withBoard(args[0], [](int16_t id) {
        const QorResult result = QorResetDevice(id);
        if (result != QOR_OK) {
            return failed("QorResetDevice", result);
        }
        text("device reset\n");
        document()["reset"] = "device";
        return 0;
    });
}

int firmwareVersionCommand(const Args& args) {
    if (args.size() != 1) {
        return usage("firmware-version takes one device name");
    }
    return withBoard(args[0], [](int16_t id) {
        uint16_t version = 0;
        const QorResult result = QorGetFirmVersion(id, &version);
        if (result != QOR_OK) {
            return failed("QorGetFirmVersion", result);
        }
        text("0x%04x\n", version);
        document()["version"] = version;
        return 0;
    });
}

int firmwareCommand(const Args& args) {
    long long mode = 0;
    // --mode is accepted only as the third and fourth arguments; without it mode 0, programming,
    // is used.
    if (args.size() == 4 && args[2] == "--mode") {
        if (!parseDecimal(args[3], 0, 1, mode)) {
            return usage("firmware: --mode takes 0 (program) or 1 (verify)");
        }
    } else if (args.size() != 2) {
        return usage("firmware takes a device name, a firmware file and optionally --mode 0|1");
    }
    const std::string path(args[1]);
    std::vector<FirmwareLine> lines;
    std::string problem;
    // The whole file is read and checked before the board is opened, so a bad file never touches
    // the board.
    if (!readFirmwareFile(path, lines, problem)) {
        if (jsonOutput()) {
            reportProblem(problem, {{"file", path}});
        } else {
            std::fprintf(stderr, "qor firmware: %s\n", problem.c_str());
        }
        return kFailed;
    }
    return withBoard(args[0], [&](int16_t id) {
        // Signals are caught only while the board is open, and the old handlers are restored when
        // the lambda returns.
        const StopSignals signals;
        uint16_t before = 0;
        // The version before the update, both for the report and for the "(unchanged)" comparison
        // after the reset.
        QorResult result = QorGetFirmVersion(id, &before);
        if (result != QOR_OK) {
            return failed("QorGetFirmVersion", result);
        }
        // A signal that arrives before update mode just ends with 128 + the signal, and no reset
        // is needed.
        if (stopSignal != 0) {
            return 128 + stopSignal;  // not in update mode yet
        }
        result = QorSetFirmUpdateMode(id);
        if (result != QOR_OK) {
            return failed("QorSetFirmUpdateMode", result);
        }
        text("%s %zu lines of %s (firmware version now 0x%04x)\n",
             mode == 0 ? "writing" : "verifying", lines.size(), path.c_str(), before);
        Json& doc = document();
        doc["mode"] = mode == 0 ? "write" : "verify";
        doc["file"] = path;
        doc["lines"] = lines.size();
        doc["version_before"] = before;
        Progress progress(lines.size());
        // Draws the empty bar before the first line is sent.
        progress.update(0);
        int status = 0;
        int stoppedBy = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The flag is checked only between lines, so the line in flight always completes
            // before the loop stops.
            if (stopSignal != 0) {
                stoppedBy = stopSignal;
                progress.finish();
                if (jsonOutput()) {
                    reportProblem("interrupted after " + std::to_string(i) + " of " +
                                      std::to_string(lines.size()) +
                                      " lines; the bus processor is reset so that it leaves "
                                      "update mode",
                                  {{"signal", stopSignal}});
                    break;
                }
                std::fprintf(stderr,
                             "qor firmware: interrupted after %zu of %zu lines; resetting the "
                             "bus processor so that it leaves update mode\n",
                             i, lines.size());
                break;
            }
            // The buffer is zeroed and the text is at most QOR_FIRM_LINE_SIZE - 2 bytes, so after
            // the LF at least one NUL byte remains to end the string.
            char buffer[QOR_FIRM_LINE_SIZE] = {};
            std::memcpy(buffer, lines[i].text.data(), lines[i].text.size());
            buffer[lines[i].text.size()] = '\n';
            result = QorFirmWrite(id, static_cast<int32_t>(mode), buffer);
            if (result != QOR_OK) {
                progress.finish();
                // With JSON the refused line goes into failed()'s detail; in text mode it is
                // printed first, followed by the plain report.
                if (jsonOutput()) {
                    status = failed(
                        "QorFirmWrite", result,
                        "line " + std::to_string(lines[i].number) + " of " + path +
                            " was refused; nothing after it was sent: " + escaped(lines[i].text));
                    break;
                }
                std::fprintf(stderr,
                             "qor firmware: line %d of %s was refused; nothing after it was "
                             "sent:\n  %s\n",
                             lines[i].number, path.c_str(), escaped(lines[i].text).c_str());
                status = failed("QorFirmWrite", result);
                break;
            }
            progress.update(i + 1);
        }
        // The summary is printed only when every line was sent without a refusal or a signal.
        if (status == 0 && stoppedBy == 0) {
            progress.finish();
            text("%zu lines %s in %.1f s\n", lines.size(), mode == 0 ? "written" : "verified",
                 progress.seconds());
            doc["seconds"] = progress.seconds();
        }
        // An interrupted update ends with 128 + the signal, whatever follows.
        const auto ended = [stoppedBy](int otherwise) {
            // After SIGINT (2) the exit status is 130 even when the reset or the version read also
            // fails.
            return stoppedBy != 0 ? 128 + stoppedBy : otherwise;
        };
        // The bus processor leaves update mode with its reset: with the new firmware when
        // the image is complete, else with the one it had.
        result = QorCpuReset(id);
        if (result != QOR_OK) {
            return ended(failed("QorCpuReset", result));
        }
        uint16_t after = 0;
        result = QorGetFirmVersion(id, &after);
        if (result != QOR_OK) {
            return ended(failed("QorGetFirmVersion", result));
        }
        text("bus processor reset; firmware version 0x%04x%s\n", after,
             after == before ? " (unchanged)" : "");
        doc["version_after"] = after;
        return ended(status);
    });
}

// The usage's exit statuses 130 and 143 are 128 plus SIGINT and SIGTERM, as set by `ended`.
constexpr Command kCommands[] = {
    {"settings", "NAME [POINTS STARTUP CHECK RECOVERY WDT]",
     "the board's five start-up settings with what they mean; with five values, stores them "
     "(the bus processor is reset with them)",
     settingsCommand},
    {"wdt", "NAME on TIME|off", "starts the board watchdog with TIME milliseconds, or stops it",
     wdtCommand},
    {"cpu-reset", "NAME", "resets the board's bus processor", cpuResetCommand},
    {"reset-device", "NAME",
     "takes the device back to a clean state (also after a wake from standby)", resetDeviceCommand},
    {"firmware", "NAME FILE [--mode 0|1]",
     "sends the firmware file line by line (mode 0 programs, 1 verifies) with a progress bar, "
     "stops at the first refused line or at Ctrl-C or SIGTERM (after the line in flight; exit "
     "status 130 or 143), then resets the bus processor",
     firmwareCommand},
    {"firmware-version", "NAME", "the bus processor's firmware version", firmwareVersionCommand},
};

}  // namespace

const CommandGroup kMaintenanceCommands{"Maintenance", kCommands};

}  // namespace qor
