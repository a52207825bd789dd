// Boards: listing, opening, holding, the model name and result texts.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
    if (!dir) {
        return false;
    }
    const std::string path = vexa::ipc::controlSocketPath(*dir);
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    *refused = !connected && (errno == EACCES || errno == EPERM);
    ::close(fd);
    return connected;
}

// One board as QorQueryDeviceName gave it.
struct QueriedBoard {
    QorResult result = QOR_ERR_NO_MORE_DEVICE;
    char name[QOR_DEVICE_NAME_SIZE] = {};
    char model[QOR_DEVICE_NAME_SIZE] = {};
};

// Whether the list goes on after a board queried with `result`.
bool listGoesOn(QorResult result) {
    return result == QOR_OK || result == QOR_ERR_IN_USE;
}

// The boards from index 0 up to and including the first whose result ends the list,
// as one thread querying index after index would get them. Index 0 is queried first
// (its call loads the library's table for the others); the rest by up to
// kQueryThreads threads at once, each taking the next index, since a query spends
// its time waiting for the board's answers (more threads cost the processor more
// without listing faster: the host's side of each open is the bound). A thread stops
// at an index past one that ended the list; boards queried past that end are not
// listed.
std::vector<QueriedBoard> queryBoards() {
    constexpr unsigned kQueryThreads = 4;
    std::vector<QueriedBoard> boards(1);
    boards[0].result = QorQueryDeviceName(0, boards[0].name, boards[0].model);
    if (!listGoesOn(boards[0].result)) {
        return boards;
    }
    // Indexes run to 0x7FFF at most: the library compares them as 16-bit numbers.
    constexpr std::int32_t kIndexes = 0x8000;
    std::mutex lock;  // guards `found`; a leaf, held to store one board
    std::map<std::int32_t, QueriedBoard> found;
    std::atomic<std::int32_t> next{1};
    std::atomic<std::int32_t> end{kIndexes};  // the lowest index that ended the list
    auto worker = [&] {
        for (std::int32_t index = next.fetch_add(1); index < end.load();
             index = next.fetch_add(1)) {
            QueriedBoard board;
            board.result = QorQueryDeviceName(index, board.name, board.model);
            if (!listGoesOn(board.result)) {
                std::int32_t current = end.load();
                while (index < current && !end.compare_exchange_weak(current, index)) {
                }
            }
            std::lock_guard<std::mutex> guard(lock);
            found.emplace(index, board);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < kQueryThreads; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // the threads there are (and this one) query the rest
        }
    }
    worker();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::int32_t index = 1; index <= end.load() && index < kIndexes; ++index) {
        boards.push_back(found.at(index));
    }
    return boards;
}

int devicesCommand(const Args& args) {
    if (!args.empty()) {
        return usage("devices takes no arguments");
    }
    Json& list = document()["devices"] = Json::array();
    const std::vector<QueriedBoard> boards = queryBoards();
    for (std::size_t index = 0; index < boards.size(); ++index) {
        const QueriedBoard& board = boards[index];
        const QorResult result = board.result;
        if (result == QOR_ERR_NO_MORE_DEVICE) {
            if (index > 0) {
                return kOk;
            }
            // No board at all: say so only when a device host is there to serve one.
            bool refused = false;
            if (!deviceHostRunning(&refused)) {
                // failed() says what keeps this user out, when anything does.
                const bool blocked =
                    refused ||
                    !vexa::ipc::accessProblem(vexa::win32::systemRoot().string()).empty();
                return failed("QorQueryDeviceName", result,
                              blocked ? std::string()
                                      : "no device host (vexa-devhost) serves the system root " +
                                            vexa::win32::systemRoot().string());
            }
            text("no boards\n");
            return kOk;
        }
        if (result == QOR_ERR_IN_USE) {
            text("%s\t(held by another process)\n", board.name);
            list.push_back({{"name", board.name}, {"model", nullptr}, {"held", true}});
        } else if (result == QOR_OK) {
            text("%s\t%s\n", board.name, board.model);
            list.push_back({{"name", board.name}, {"model", board.model}, {"held", false}});
        } else {
            return failed("QorQueryDeviceName", result);
        }
    }
    return kOk;  // indexes up to 0x7FFF, all boards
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
    text("%u %s\n", opened, errorText(opened).c_str());
    document()["code"] = opened;
    document()["text"] = errorText(opened);
    return kOk;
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
    text("%d\n", id);
    std::fflush(stdout);
    document()["device_id"] = id;
    emitDocument();
    char buffer[256];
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
    return withBoard(args[0], [&](int16_t) {
        for (int32_t index = 0;; ++index) {
            char name[QOR_DEVICE_NAME_SIZE] = {};
            char model[QOR_DEVICE_NAME_SIZE] = {};
            const QorResult result = QorQueryDeviceName(index, name, model);
            if (result == QOR_OK && args[0] == name) {
                text("%s\n", model);
                document()["model"] = model;
                return kOk;
            }
            if (result == QOR_ERR_NO_MORE_DEVICE || result == QOR_ERR_DRIVER_CALL) {
                return failed("QorQueryDeviceName", result);
            }
        }
    });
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
    if (!parseDecimal(args[0], INT32_MIN, UINT32_MAX, code)) {
        return usage("error-text: CODE must be a decimal 32-bit number");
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
    qor::text("%s\n", text);
    document()["code"] = code;
    document()["text"] = text;
    return kOk;
}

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
