// qor: a command-line client of the board library, built on its public exports only.
//
//   qor devices                      boards with device and model name
//   qor open NAME                    QorInit then QorExit; prints "<code> <text>"
//   qor hold NAME                    QorInit, prints the device id, keeps the board open
//                                    until standard input closes, then QorExit
//   qor error-text CODE [--lang ja|en]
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
                 "       qor error-text CODE [--lang ja|en]\n");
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

struct Command {
    const char* name;
    int (*run)(const Args&);
};

constexpr Command kCommands[] = {
    {"devices", devicesCommand},
    {"open", openCommand},
    {"hold", holdCommand},
    {"error-text", errorTextCommand},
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
