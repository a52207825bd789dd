// Boards: listing, opening, holding, the model name and result texts.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cli/cli.h"
#include "cli/output.h"
#include "platform/ipc/paths.h"
#include "platform/win32/root.h"

namespace qor {
namespace {

// Whether a device host serves the system root the library uses: its control
// socket, where the library would look for it, accepts a connection. `refused`:
// there is one, but it refuses this user.
bool deviceHostRunning(bool* refused) {
    *refused = false;
    bool untrusted = false;
    const auto dir = vexa::ipc::findRuntimeDir(vexa::win32::systemRoot().string(), &untrusted);
    // Without a runtime directory for the system root no host can be reached, so the answer is
    // false and `refused` stays false.
    if (!dir) {
        return false;
    }
    const std::string path = vexa::ipc::controlSocketPath(*dir);
    sockaddr_un address{};
    // sun_path must hold the path and its terminating NUL, so a path of sun_path's size or longer
    // cannot be addressed; it counts as no host rather than being cut short.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    // size() + 1 copies the NUL as well, which the length check above leaves room for.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_CLOEXEC keeps this probe descriptor from being inherited across an exec.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // errno is read straight after connect, before close can change it; EACCES or EPERM means a
    // socket is there but this user may not use it.
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    *refused = !connected && (errno == EACCES || errno == EPERM);
    ::close(fd);
    // Only reachability is tested: the connection is closed without a word sent to the host.
    return connected;
}

// Asks QorQueryDeviceName for index 0, 1, 2 and so on until QOR_ERR_NO_MORE_DEVICE, printing one
// line per board and adding one entry to the "devices" array.
int devicesCommand(const Args& args) {
    if (!args.empty()) {
        return usage("devices takes no arguments");
    }
    // The array is bound before the loop, so the JSON document carries an empty list even when no
    // board answers or a later call fails.
    Json& list = document()["devices"] = Json::array();
    for (int32_t index = 0;; ++index) {
        char name[QOR_DEVICE_NAME_SIZE] = {};
        char model[QOR_DEVICE_NAME_SIZE] = {};
        const QorResult result = QorQueryDeviceName(index, name, model);
        if (result == QOR_ERR_NO_MORE_DEVICE) {
            // Any board already listed makes the end of the list a success; with two boards,
            // indexes 0 and 1 answer and index 2 ends with kOk.
            if (index > 0) {
                return kOk;
            }
            // No board at all: say so only when a device host is there to serve one.
            bool refused = false;
            // An empty list counts as a failure only when no host is reachable; with a host
            // running it is the plain "no boards" success below.
            if (!deviceHostRunning(&refused)) {
                // failed() says what keeps this user out, when anything does.
                const bool blocked =
                    refused ||
                    !vexa::ipc::accessProblem(vexa::win32::systemRoot().string()).empty();
                // When `blocked`, the detail is left empty and the explanation comes from
                // setupProblem inside failed(); otherwise the detail points at the missing host
                // for this root.
                return failed("QorQueryDeviceName", result,
                              blocked ? std::string()
                                      : "no device host (vexa-devhost) serves the system root " +
                                            vexa::win32::systemRoot().string());
            }
            text("no boards\n");
            return kOk;
        }
        // A board held elsewhere is still listed by name; its model is written as JSON null and
        // "held" as true.
        if (result == QOR_ERR_IN_USE) {
            text("%s\t(held by another process)\n", name);
            list.push_back({{"name", name}, {"model", nullptr}, {"held", true}});
        } else if (result == QOR_OK) {
            text("%s\t%s\n", name, model);
            list.push_back({{"name", name}, {"model", model}, {"held", false}});
        } else {
            // Any other result ends the listing at once, after the boards already printed.
            return failed("QorQueryDeviceName", result);
        }
    }
}

// Opens the board and closes it again; a failure of either call is reported, so the code printed
// below is always that of a successful QorInit.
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
    text("%u %s\n", opened, errorText(opened).c_str());
    document()["code"] = opened;
    document()["text"] = errorText(opened);
    return kOk;
}

// After the id is printed, the board stays open until standard input reaches end of file or a read
// error, and only then is it closed.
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
    text("%d\n", id);
    // Both the text and the JSON output go out before the wait, so a reader of standard output
    // gets the id while the board is still held.
    std::fflush(stdout);
    document()["device_id"] = id;
    emitDocument();
    char buffer[256];
    // What is read is thrown away; only the end of input matters.
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    const QorResult closed = QorExit(id);
    if (closed != QOR_OK) {
        return failed("QorExit", closed);
    }
    return kOk;
}

// The model name comes with the device name from QorQueryDeviceName, by list position.
int modelCommand(const Args& args) {
    if (args.size() != 1) {
        return usage("model takes one device name");
    }
    // withBoard opens the board first, so a name that cannot be opened fails at QorInit before the
    // list is searched.
    return withBoard(args[0], [&](int16_t) {
        for (int32_t index = 0;; ++index) {
            char name[QOR_DEVICE_NAME_SIZE] = {};
            char model[QOR_DEVICE_NAME_SIZE] = {};
            const QorResult result = QorQueryDeviceName(index, name, model);
            // Entries with another name, or with any other result such as QOR_ERR_IN_USE, are
            // passed over and the search goes on with the next index.
            if (result == QOR_OK && args[0] == name) {
                text("%s\n", model);
                document()["model"] = model;
                return kOk;
            }
            // These two results are the only ones that end the search without a match.
            if (result == QOR_ERR_NO_MORE_DEVICE || result == QOR_ERR_DRIVER_CALL) {
                return failed("QorQueryDeviceName", result);
            }
        }
    });
}

// The value of the first variable in `names` that is set and not empty; an empty variable counts
// as unset, and nullptr means none qualifies.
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
    // The encoding is worked out with the library's own precedence before LC_ALL is removed, then
    // fixed in LC_CTYPE so removing LC_ALL does not change it.
    if (const char* ctype = firstSet({"LC_ALL", "LC_CTYPE", "LANG"})) {
        const std::string keep(ctype);
        setenv("LC_CTYPE", keep.c_str(), 1);
    }
    // LC_ALL would override LC_MESSAGES, so it has to go for the chosen language to take effect.
    unsetenv("LC_ALL");
    // English is asked for through the C locale.
    setenv("LC_MESSAGES", japanese ? "ja_JP" : "C", 1);
}

int errorTextCommand(const Args& args) {
    if (args.empty()) {
        return usage("error-text takes a code");
    }
    long long code = 0;
    // The range takes both the signed and the unsigned form of a 32-bit code; the cast below folds
    // 4294967295 and -1 into the same int32 value.
    if (!parseDecimal(args[0], INT32_MIN, UINT32_MAX, code)) {
        return usage("error-text: CODE must be a decimal 32-bit number");
    }
    // --lang is accepted only after CODE, in exactly this three-argument form.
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
    // Qualified, because the local array `text` hides the output function.
    qor::text("%s\n", text);
    document()["code"] = code;
    document()["text"] = text;
    return kOk;
}

// The group's usage table; each run function gets the arguments that follow the command name, so
// args[0] is the device name.
constexpr Command kCommands[] = {
    {"devices", "", "boards with device and model name", devicesCommand},
    {"open", "NAME", "opens and closes a board; prints \"<code> <text>\"", openCommand},
    {"hold", "NAME", "keeps a board open until standard input closes; prints the device id",
     holdCommand},
    {"model", "NAME", "the board's model name", modelCommand},
    {"error-text", "CODE [--lang ja|en]", "the text of a result code", errorTextCommand},
};

}  // namespace

const CommandGroup kBoardCommands{"Boards", kCommands};

}  // namespace qor
