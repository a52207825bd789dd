#include "platform/ipc/paths.h"

#include <strings.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexa::ipc {
namespace {

std::string hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

const char* envOrNull(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && v[0] == '/') ? v : nullptr;
}

// Longest file name placed in a runtime directory: "i-" + 16 hex + ".sock".
constexpr size_t kLongestEntry = 2 + 16 + 5;
// "vexa-" + 16 hex.
constexpr size_t kDirNameLength = 5 + 16;

bool fits(const std::string& base) {
    return base.size() + 1 + kDirNameLength + 1 + kLongestEntry + 1 <= kMaxSocketPath;
}

}  // namespace

uint64_t hash64(const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string normalizeLinkName(const std::string& linkOrPath) {
    std::string s = linkOrPath;
    for (const char* prefix : {"\\??\\", "\\\\?\\", "\\\\.\\", "\\DosDevices\\"}) {
        size_t n = std::strlen(prefix);
        if (s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0) {
            s.erase(0, n);
            break;
        }
    }
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

Result<std::string, std::string> runtimeDirFor(const std::string& root) {
    char real[PATH_MAX];
    if (::realpath(root.c_str(), real) == nullptr) {
        return Err{std::string("cannot resolve root '") + root + "': " + std::strerror(errno)};
    }
    std::string base = "/tmp";
    if (const char* v = envOrNull("VEXA_RUNTIME_DIR")) {
        base = v;
        if (!fits(base)) {
            return Err{std::string("VEXA_RUNTIME_DIR is too long for socket paths: ") + v};
        }
    } else if (const char* x = envOrNull("XDG_RUNTIME_DIR"); x != nullptr && fits(x)) {
        base = x;
    }
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base + "/vexa-" + hex16(hash64(real));
}

std::string interfaceSocketPath(const std::string& runtimeDir, const std::string& linkName) {
    return runtimeDir + "/i-" + hex16(hash64(normalizeLinkName(linkName))) + ".sock";
}

std::string controlSocketPath(const std::string& runtimeDir) {
    return runtimeDir + "/control.sock";
}

std::string lockFilePath(const std::string& runtimeDir) {
    return runtimeDir + "/host.lock";
}

Result<std::string, std::string> interfaceSocketFor(const std::string& root,
                                                    const std::string& linkName) {
    auto dir = runtimeDirFor(root);
    if (!dir) {
        return Err{dir.error()};
    }
    return interfaceSocketPath(*dir, linkName);
}

}  // namespace vexa::ipc
