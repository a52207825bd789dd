/*
 * Derives every runtime path of a host from the resolved path of its system root, so host and
 * clients agree. The root is resolved with realpath and hashed, the base directory is chosen from
 * VEXA_RUNTIME_DIR, the effective user, XDG_RUNTIME_DIR or the root itself, and socket and lock
 * names are appended to it. findRuntimeDir walks the candidates through checkRuntimeDir, while
 * accessProblem and describeRefusedSocket turn a refused directory or socket into text naming its
 * owner, group and mode.
 */
#include "platform/ipc/paths.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexa::ipc {
namespace {

std::string hex16(uint64_t v) {
    char buf[17];
    // Zero-padded to 16 lower-case hex digits, so every hashed name has the fixed length the
    // constants below count.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

const char* envOrNull(const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty or relative values count as unset.
    return (v != nullptr && v[0] == '/') ? v : nullptr;
}

// Longest file name placed in a runtime directory: "i-" + 16 hex + ".sock".
constexpr size_t kLongestEntry = 2 + 16 + 5;
// "vexa-" + 16 hex.
constexpr size_t kDirNameLength = 5 + 16;

bool fits(const std::string& base) {
    // Room for base, '/', "vexa-<hash>", '/', the longest entry and the NUL: 1 + 21 + 1 + 23 + 1 =
    // 47 bytes, so a base of at most 61 bytes fits 108; trailing slashes are counted before they
    // are trimmed.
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
            // Only the first matching prefix is removed; the match ignores case.
            break;
        }
    }
    for (char& c : s) {
        // Only ASCII letters are folded; other bytes stay as they are.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

namespace {

Result<std::string, std::string> realRoot(const std::string& root) {
    char real[PATH_MAX];
    // realpath follows links, so every spelling of one root hashes to the same directory; a
    // missing root is an error.
    if (::realpath(root.c_str(), real) == nullptr) {
        return Err{std::string("cannot resolve root '") + root + "': " + std::strerror(errno)};
    }
    return std::string(real);
}

std::string trimmed(std::string base) {
    // A lone "/" is kept.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

constexpr const char* kRootHostBase = "/run/vexa";
constexpr const char* kInsideRootName = "/vexa-run";

// The root's own runtime directory, `real` being the root's resolved path.
Result<std::string, std::string> runtimeDirOfRealRoot(const std::string& real) {
    const std::string hashed = "/vexa-" + hex16(hash64(real));
    if (const char* v = envOrNull("VEXA_RUNTIME_DIR")) {
        // A VEXA_RUNTIME_DIR that is too long is an error, while a too long XDG_RUNTIME_DIR below
        // is passed over.
        if (!fits(v)) {
            return Err{std::string("VEXA_RUNTIME_DIR is too long for socket paths: ") + v};
        }
        return trimmed(v) + hashed;
    }
    // Root always uses /run/vexa, ahead of XDG_RUNTIME_DIR.
    if (::geteuid() == 0) {
        return std::string(kRootHostBase) + hashed;
    }
    if (const char* x = envOrNull("XDG_RUNTIME_DIR"); x != nullptr && fits(x)) {
        return trimmed(x) + hashed;
    }
    const std::string inside = real + kInsideRootName;
    // Inside the root the name carries no hash, so only '/', the longest entry and the NUL are
    // added.
    if (inside.size() + 1 + kLongestEntry + 1 > kMaxSocketPath) {
        return Err{"the system root's path is too long for sockets inside it (" + real +
                   "); set XDG_RUNTIME_DIR or VEXA_RUNTIME_DIR"};
    }
    return inside;
}

}  // namespace

Result<std::string, std::string> runtimeDirFor(const std::string& root) {
    auto real = realRoot(root);
    if (!real) {
        return Err{real.error()};
    }
    return runtimeDirOfRealRoot(*real);
}

std::string accessProblem(const std::string& root) {
    auto dirs = runtimeDirCandidates(root);
    if (!dirs) {
        // An unresolvable root reports nothing here.
        return {};
    }
    for (const std::string& dir : *dirs) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        // The control socket is the host owner's alone: only the directory tells
        // whether the host's sockets are open to this user at all.
        if (::access(dir.c_str(), X_OK) == 0 || errno != EACCES) {
            // Only EACCES on search permission is reported; an enterable directory or another
            // error moves on to the next candidate.
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        std::string text = dir + ": permission denied (it belongs to user " + userName(st.st_uid) +
                           " and group " + groupName(st.st_gid) + ", mode " + mode + "; you are " +
                           userName(::geteuid());
        // The group hint is added only for a named group other than gid 0.
        if (const group* g = ::getgrgid(st.st_gid); g != nullptr && st.st_gid != 0) {
            text += std::string("; the boards are for the members of group '") + g->gr_name + "'";
        }
        return text + ")";
    }
    return {};
}

Result<bool, std::string> prepareRuntimeParent(const std::string& runtimeDir) {
    const std::string base = kRootHostBase;
    // Matches "/run/vexa/" with its slash, so a sibling such as /run/vexa2 is not taken for it.
    if (runtimeDir.compare(0, base.size() + 1, base + "/") != 0) {
        return false;
    }
    if (::mkdir(base.c_str(), 0755) < 0) {
        // An existing /run/vexa gives false, as does a directory outside it; true means this call
        // created it.
        if (errno == EEXIST) {
            return false;
        }
        return Err{"cannot create " + base + ": " + std::strerror(errno)};
    }
    return true;
}

Result<std::vector<std::string>, std::string> runtimeDirCandidates(const std::string& root) {
    // The root is resolved once: both candidates are named after its real path.
    auto real = realRoot(root);
    if (!real) {
        return Err{real.error()};
    }
    auto own = runtimeDirOfRealRoot(*real);
    if (!own) {
        return Err{own.error()};
    }
    std::vector<std::string> dirs = {*own};
    // A non-root user's own directory never lies under /run/vexa, so adding the root-run host's
    // directory cannot duplicate it; VEXA_RUNTIME_DIR suppresses it.
    if (::geteuid() != 0 && envOrNull("VEXA_RUNTIME_DIR") == nullptr) {
        dirs.push_back(std::string(kRootHostBase) + "/vexa-" + hex16(hash64(*real)));
    }
    return dirs;
}

DirTrust checkRuntimeDir(const std::string& dir, const std::string& root, std::string* why) {
    struct stat d {};
    // lstat, so a symbolic link is reported as not a directory rather than followed.
    if (::lstat(dir.c_str(), &d) < 0) {
        if (errno == ENOENT) {
            return DirTrust::Absent;
        }
        *why = dir + ": " + std::strerror(errno);
        return DirTrust::Untrusted;
    }
    if (!S_ISDIR(d.st_mode)) {
        *why = dir + " is not a directory" + (S_ISLNK(d.st_mode) ? " (a symbolic link)" : "");
        return DirTrust::Untrusted;
    }
    struct stat r {};
    // The system root is examined through links; when that fails, only root and the caller may own
    // the directory.
    const bool rootOwner = ::stat(root.c_str(), &r) == 0 && r.st_uid == d.st_uid;
    if (d.st_uid != 0 && d.st_uid != ::geteuid() && !rootOwner) {
        *why = dir + " belongs to user " + std::to_string(d.st_uid);
        return DirTrust::Untrusted;
    }
    // Group or other write permission is refused even for an accepted owner.
    if ((d.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = dir + " is writable by others";
        return DirTrust::Untrusted;
    }
    if (parentReplaceableByOthers(dir)) {
        *why = "others may replace " + dir + " (its parent is writable by all)";
        return DirTrust::Untrusted;
    }
    return DirTrust::Trusted;
}

bool parentReplaceableByOthers(const std::string& dir) {
    // The parent is everything before the last '/'; "/x" gives "", examined as "/".
    const std::string parent = dir.substr(0, dir.find_last_of('/'));
    struct stat p {};
    // A parent that cannot be examined counts as replaceable.
    return ::stat(parent.empty() ? "/" : parent.c_str(), &p) < 0 ||
           ((p.st_mode & S_IWOTH) != 0 && (p.st_mode & S_ISVTX) == 0);
}

Result<std::string, std::string> findRuntimeDir(const std::string& root, bool* untrusted) {
    *untrusted = false;
    auto dirs = runtimeDirCandidates(root);
    if (!dirs) {
        return Err{dirs.error()};
    }
    for (const std::string& dir : *dirs) {
        std::string why;
        switch (checkRuntimeDir(dir, root, &why)) {
            case DirTrust::Trusted:
                return dir;
            case DirTrust::Untrusted:
                *untrusted = true;
                return Err{"refusing runtime directory: " + why};
            case DirTrust::Absent:
                break;
        }
    }
    // When none exists, the message names the first candidate, this user's own directory.
    return Err{"no host is running for this root (no " + dirs->front() + ")"};
}

std::string userName(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    // A failed lookup, including one whose entry does not fit the buffer, falls back to the
    // number.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
    group gr{};
    group* found = nullptr;
    char buf[4096];
    if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) {
        return std::string(found->gr_name) + " (gid " + std::to_string(gid) + ")";
    }
    return "gid " + std::to_string(gid);
}

std::string describeRefusedSocket(const std::string& socketPath) {
    auto describe = [](const std::string& path, const struct stat& st) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " belongs to user " + userName(st.st_uid) + " and group " +
               groupName(st.st_gid) + ", mode " + mode;
    };
    const std::string you = "; you are " + userName(::geteuid());
    const std::string dir = socketPath.substr(0, socketPath.find_last_of('/'));
    struct stat st {};
    // A directory that may not be entered is blamed first; otherwise the socket itself when it can
    // be examined, else only its path.
    if (::access(dir.c_str(), X_OK) != 0 && ::stat(dir.c_str(), &st) == 0) {
        return "permission denied: the host's runtime directory " + describe(dir, st) + you;
    }
    if (::stat(socketPath.c_str(), &st) == 0) {
        return "permission denied: the host's socket " + describe(socketPath, st) + you;
    }
    return "permission denied: " + socketPath + you;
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
