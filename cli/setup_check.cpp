// What keeps the library from the device host or from the user's own objects,
// said in qor's words after a failing QorInit or QorQueryDeviceName: the
// library's result codes and texts stay as they are; qor looks at the places
// they come from (the runtime directory, the interface sockets, the named-object
// directory, the registry file) and says which one refused and whose it is.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/ipc/paths.h"
#include "platform/registry/registry_store.h"
#include "platform/win32/internal/shared_object.h"
#include "platform/win32/root.h"

namespace qor {
namespace {

constexpr const char* kClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{672377F8-A62F-4ED1-A715-A9DF12816CB3}";

// The interface links the registry names, read without creating anything.
std::vector<std::string> interfaceLinks(const std::string& root) {
    std::vector<std::string> links;
    if (::access((root + "/" + vexa::registry::kDatabaseName).c_str(), R_OK) != 0) {
        return links;
    }
    auto store = vexa::registry::Store::open(root);
    if (!store) {
        return links;
    }
    auto boards = store->listSubkeys(kClassKey);
    if (!boards) {
        return links;
    }
    for (const std::string& b : *boards) {
        auto link = store->queryValue(std::string(kClassKey) + "\\" + b, "SymbolicName");
        if (link && !link->text.empty()) {
            links.push_back(link->text);
        }
    }
    return links;
}

// Whether a connection to the socket is refused for permission.
bool refused(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool denied =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        (errno == EACCES || errno == EPERM);
    ::close(fd);
    return denied;
}

}  // namespace

std::string setupProblem(QorResult code) {
    std::string found;
    auto say = [&found](const std::string& text) { found += (found.empty() ? "" : "; ") + text; };
    const std::string root = vexa::win32::systemRoot().string();
    if (code == QOR_ERR_RESOURCE) {
        const std::string problem = vexa::win32::internal::SharedObject::directoryProblem();
        if (!problem.empty()) {
            say(problem);
        }
    }
    const std::string db = root + "/" + vexa::registry::kDatabaseName;
    struct stat st {};
    if (::stat(db.c_str(), &st) == 0 && ::access(db.c_str(), R_OK) != 0) {
        say("permission denied: the registry " + db + " belongs to user " +
            vexa::ipc::userName(st.st_uid) + " and group " + vexa::ipc::groupName(st.st_gid) +
            "; you are " + vexa::ipc::userName(::geteuid()));
    }
    bool untrusted = false;
    auto dir = vexa::ipc::findRuntimeDir(root, &untrusted);
    if (!dir) {
        if (untrusted) {
            say(dir.error() + " (the device host's sockets are not used)");
        }
        return found;
    }
    if (const std::string problem = vexa::ipc::accessProblem(root); !problem.empty()) {
        say("cannot reach the device host: " + problem);
        return found;
    }
    for (const std::string& link : interfaceLinks(root)) {
        const std::string socket = vexa::ipc::interfaceSocketPath(*dir, link);
        if (refused(socket)) {
            say("cannot reach the device host: " + vexa::ipc::describeRefusedSocket(socket));
            break;
        }
    }
    return found;
}

}  // namespace qor
