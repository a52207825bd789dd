// qor: a command-line client of the board library, built on its public exports only.
//
//   qor devices                      boards with device and model name
//   qor open NAME                    QorInit then QorExit; prints "<code> <text>"
//   qor hold NAME                    QorInit, prints the device id, keeps the board open
//                                    until standard input closes, then QorExit
//   qor error-text CODE [--lang ja|en]
//   qor read NAME ID...              input points of input slaves: "ID VALUE" per line
//   qor write NAME ID=VALUE...       output points of output slaves
//   qor echo NAME ID...              output points as last written: "ID VALUE" per line
//   qor raw NAME [--echo]            the 16 words of the input (output) image, one line
//   qor model NAME                   the board's model name
//   qor settings NAME [POINTS STARTUP CHECK RECOVERY WDT]
//   qor wdt NAME on TIME|off   qor cpu-reset NAME   qor reset-device NAME
//   qor firmware NAME FILE [--mode 0|1]   qor firmware-version NAME
//                                    maintenance (commands_maintenance.h)
//
// Slave IDs, values and words are hexadecimal, with or without 0x. One ID uses the
// single-slave export, several the multi-slave one. The board commands open the board
// with QorInit, run their call and close it with QorExit.
//
// Exit status 0 on success, 1 when a library call fails (the call, its code and text on
// standard error), 2 on a usage error.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "commands_maintenance.h"
#include "vexa.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

using Args = std::vector<std::string_view>;

std::string errorText(QorResult code) {
    char text[QOR_ERROR_TEXT_SIZE] = {};
    if (QorGetErrorString(static_cast<int32_t>(code), text) != QOR_OK) {
        return "?";
    }
    return text;
}

int failed(const char* call, QorResult code) {
    std::fprintf(stderr, "%s : %u : %s\n", call, code, errorText(code).c_str());
    return kFailed;
}

int usage(const char* message) {
    std::fprintf(stderr, "qor: %s\n", message);
    std::fprintf(stderr,
                 "usage: qor devices\n"
                 "       qor open NAME\n"
                 "       qor hold NAME\n"
                 "       qor error-text CODE [--lang ja|en]\n"
                 "       qor read NAME ID...\n"
                 "       qor write NAME ID=VALUE...\n"
                 "       qor echo NAME ID...\n"
                 "       qor raw NAME [--echo]\n"
                 "       qor model NAME\n"
                 "       qor settings NAME [POINTS STARTUP CHECK RECOVERY WDT]\n"
                 "       qor wdt NAME on TIME|off\n"
                 "       qor cpu-reset NAME\n"
                 "       qor reset-device NAME\n"
                 "       qor firmware NAME FILE [--mode 0|1]\n"
                 "       qor firmware-version NAME\n");
    return kUsage;
}

bool parseInteger(std::string_view text, long long& value) {
    if (text.empty()) {
        return false;
    }
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(copy.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
}

int devicesCommand(const Args& args) {
    if (!args.empty()) {
        return usage("devices takes no arguments");
    }
    for (int32_t index = 0;; ++index) {
        char name[QOR_DEVICE_NAME_SIZE] = {};
        char model[QOR_DEVICE_NAME_SIZE] = {};
        const QorResult result = QorQueryDeviceName(index, name, model);
        if (result == QOR_ERR_NO_MORE_DEVICE) {
            if (index == 0) {
                std::printf("no boards\n");
            }
            return 0;
        }
        if (result == QOR_ERR_IN_USE) {
            std::printf("%s\t(held by another process)\n", name);
        } else if (result == QOR_OK) {
            std::printf("%s\t%s\n", name, model);
        } else {
            return failed("QorQueryDeviceName", result);
        }
    }
}

int openCommand(const Args& args) {
    if (args.size() != 1) {
        return usage("open takes one device name");
    }
    const std::string name(args[0]);
    int16_t id = -1;
    const QorResult opened = QorInit(name.c_str(), &id);
    if (opened != QOR_OK) {
        return failed("QorInit", opened);
    }
    const QorResult closed = QorExit(id);
    if (closed != QOR_OK) {
        return failed("QorExit", closed);
    }
    std::printf("%u %s\n", opened, errorText(opened).c_str());
    return 0;
}

int holdCommand(const Args& args) {
    if (args.size() != 1) {
        return usage("hold takes one device name");
    }
    const std::string name(args[0]);
    int16_t id = -1;
    const QorResult opened = QorInit(name.c_str(), &id);
    if (opened != QOR_OK) {
        return failed("QorInit", opened);
    }
    std::printf("%d\n", id);
    std::fflush(stdout);
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    const QorResult closed = QorExit(id);
    if (closed != QOR_OK) {
        return failed("QorExit", closed);
    }
    return 0;
}

const char* firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return nullptr;
}

// The library takes the text language from the locale named in the environment
// (LC_ALL, else LC_MESSAGES, else LANG) and the narrow encoding from LC_ALL, else
// LC_CTYPE, else LANG: pick the language and keep the encoding.
void selectLanguage(bool japanese) {
    if (const char* ctype = firstSet({"LC_ALL", "LC_CTYPE", "LANG"})) {
        const std::string keep(ctype);
        setenv("LC_CTYPE", keep.c_str(), 1);
    }
    unsetenv("LC_ALL");
    setenv("LC_MESSAGES", japanese ? "ja_JP" : "C", 1);
}

int errorTextCommand(const Args& args) {
    if (args.empty()) {
        return usage("error-text takes a code");
    }
    long long code = 0;
    if (!parseInteger(args[0], code) || code < INT32_MIN || code > UINT32_MAX) {
        return usage("error-text: CODE must be a 32-bit number");
    }
    if (args.size() == 3 && args[1] == "--lang") {
        if (args[2] != "ja" && args[2] != "en") {
            return usage("error-text: --lang takes ja or en");
        }
        selectLanguage(args[2] == "ja");
    } else if (args.size() != 1) {
        return usage("error-text: unexpected arguments");
    }
    char text[QOR_ERROR_TEXT_SIZE] = {};
    const QorResult result = QorGetErrorString(static_cast<int32_t>(code), text);
    if (result != QOR_OK) {
        return failed("QorGetErrorString", result);
    }
    std::printf("%s\n", text);
    return 0;
}

// Hexadecimal, with or without 0x, at most `max`.
bool parseHex(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 16) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value <= max;
}

bool parseSlaveIds(const Args& texts, std::vector<int16_t>& ids) {
    for (const std::string_view text : texts) {
        std::uint64_t id = 0;
        if (!parseHex(text, 0xFFFF, id)) {
            return false;
        }
        ids.push_back(static_cast<int16_t>(id));
    }
    return true;
}

void printSlaveValues(const std::vector<int16_t>& ids, const std::vector<std::uint64_t>& values) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::printf("0x%03x 0x%llx\n", static_cast<unsigned>(static_cast<uint16_t>(ids[i])),
                    static_cast<unsigned long long>(values[i]));
    }
}

// QorInit on `name`, `run(id)`, QorExit. A failure of `run` is reported before that
// of QorExit, which runs in every case.
template <typename Run>
int withBoard(std::string_view name, Run&& run) {
    const std::string board(name);
    int16_t id = -1;
    const QorResult opened = QorInit(board.c_str(), &id);
    if (opened != QOR_OK) {
        return failed("QorInit", opened);
    }
    const int status = run(id);
    const QorResult closed = QorExit(id);
    if (status == 0 && closed != QOR_OK) {
        return failed("QorExit", closed);
    }
    return status;
}

// read and echo: one ID through the single-slave export, several through the
// multi-slave one.
int readSlaves(const Args& args, bool echo) {
    std::vector<int16_t> ids;
    if (args.size() < 2 || !parseSlaveIds(Args(args.begin() + 1, args.end()), ids)) {
        return usage("read and echo take a device name and slave IDs (hexadecimal, up to ffff)");
    }
    return withBoard(args[0], [&](int16_t id) {
        std::vector<std::uint64_t> values(ids.size(), 0);
        QorResult result = QOR_OK;
        if (ids.size() == 1) {
            result = echo ? QorEchoBackData(id, ids[0], values.data())
                          : QorReadData(id, ids[0], values.data());
            if (result != QOR_OK) {
                return failed(echo ? "QorEchoBackData" : "QorReadData", result);
            }
        } else {
            const auto count = static_cast<int32_t>(ids.size());
            result = echo ? QorEchoBackMultiData(id, count, ids.data(), values.data())
                          : QorReadMultiData(id, count, ids.data(), values.data());
            if (result != QOR_OK) {
                return failed(echo ? "QorEchoBackMultiData" : "QorReadMultiData", result);
            }
        }
        printSlaveValues(ids, values);
        return 0;
    });
}

int readCommand(const Args& args) {
    return readSlaves(args, false);
}

int echoCommand(const Args& args) {
    return readSlaves(args, true);
}

int writeCommand(const Args& args) {
    if (args.size() < 2) {
        return usage("write takes a device name and ID=VALUE pairs");
    }
    std::vector<int16_t> ids;
    std::vector<std::uint64_t> values;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::size_t eq = args[i].find('=');
        std::uint64_t id = 0, value = 0;
        if (eq == std::string_view::npos || !parseHex(args[i].substr(0, eq), 0xFFFF, id) ||
            !parseHex(args[i].substr(eq + 1), UINT64_MAX, value)) {
            return usage("write: each pair is ID=VALUE, both hexadecimal");
        }
        ids.push_back(static_cast<int16_t>(id));
        values.push_back(value);
    }
    return withBoard(args[0], [&](int16_t id) {
        if (ids.size() == 1) {
            const QorResult result = QorWriteData(id, ids[0], values.data());
            return result == QOR_OK ? 0 : failed("QorWriteData", result);
        }
        const QorResult result =
            QorWriteMultiData(id, static_cast<int32_t>(ids.size()), ids.data(), values.data());
        return result == QOR_OK ? 0 : failed("QorWriteMultiData", result);
    });
}

int rawCommand(const Args& args) {
    const bool echo = args.size() == 2 && args[1] == "--echo";
    if (args.empty() || (args.size() == 2 && !echo) || args.size() > 2) {
        return usage("raw takes a device name and optionally --echo");
    }
    return withBoard(args[0], [&](int16_t id) {
        uint16_t words[16] = {};
        const QorResult result = echo ? QorEchoBackRawData(id, words) : QorReadRawData(id, words);
        if (result != QOR_OK) {
            return failed(echo ? "QorEchoBackRawData" : "QorReadRawData", result);
        }
        for (int w = 0; w < 16; ++w) {
            std::printf(w == 0 ? "%04x" : " %04x", words[w]);
        }
        std::printf("\n");
        return 0;
    });
}

// The model name comes with the device name from QorQueryDeviceName, by list position.
int modelCommand(const Args& args) {
    if (args.size() != 1) {
        return usage("model takes one device name");
    }
    return withBoard(args[0], [&](int16_t) {
        for (int32_t index = 0;; ++index) {
            char name[QOR_DEVICE_NAME_SIZE] = {};
            char model[QOR_DEVICE_NAME_SIZE] = {};
            const QorResult result = QorQueryDeviceName(index, name, model);
            if (result == QOR_OK && args[0] == name) {
                std::printf("%s\n", model);
                return 0;
            }
            if (result == QOR_ERR_NO_MORE_DEVICE || result == QOR_ERR_DRIVER_CALL) {
                return failed("QorQueryDeviceName", result);
            }
        }
    });
}

struct Command {
    const char* name;
    int (*run)(const Args&);
};

constexpr Command kCommands[] = {
    {"devices", devicesCommand},
    {"open", openCommand},
    {"hold", holdCommand},
    {"error-text", errorTextCommand},
    {"read", readCommand},
    {"write", writeCommand},
    {"echo", echoCommand},
    {"raw", rawCommand},
    {"model", modelCommand},
    {"settings", qor::settingsCommand},
    {"wdt", qor::wdtCommand},
    {"cpu-reset", qor::cpuResetCommand},
    {"reset-device", qor::resetDeviceCommand},
    {"firmware", qor::firmwareCommand},
    {"firmware-version", qor::firmwareVersionCommand},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage("missing command");
    }
    const std::string_view name = argv[1];
    const Args args(argv + 2, argv + argc);
    for (const Command& command : kCommands) {
        if (name == command.name) {
            return command.run(args);
        }
    }
    return usage("unknown command");
}
