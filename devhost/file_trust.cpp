/*
 * Resolves the path with realpath, then walks from the file up through every parent to "/",
 * lstat-ing each and refusing the first one owned by neither the effective user nor root, or
 * writable by its group or by others. The first refusal or lstat failure becomes a one-line error
 * naming the path.
 */
#include "devhost/file_trust.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/paths.h"

namespace vexa::host {

Status<std::string> checkTrustedPath(const std::string& path, const std::string& what) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) {
        return Err{"cannot use " + what + " " + path + ": " + std::strerror(errno)};
    }
    const uid_t me = ::geteuid();
    // The file itself, then each directory up to "/".
    std::string p = real;
    for (;;) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) < 0) {
            return Err{"cannot use " + what + " " + path + ": " + p + ": " + std::strerror(errno)};
        }
        auto refuse = [&](const std::string& why) {
            return Err{"refusing " + what + " " + path + ": " + (p == real ? "it" : p) + " " + why};
        };
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (st.st_uid != me && st.st_uid != 0) {
            return refuse("belongs to user " + ipc::userName(st.st_uid) + ", who may replace it");
        }
        // Only a sticky directory above the file is exempt: /tmp at mode 1777 passes as a parent,
        // but the resolved path itself never does.
        const bool shared = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && p != real;
        if ((st.st_mode & S_IWOTH) != 0 && !shared) {
            return refuse(std::string("is writable by every user (mode ") + mode + ")");
        }
        if ((st.st_mode & S_IWGRP) != 0 && !shared) {
            return refuse("is writable by group " + ipc::groupName(st.st_gid) + " (mode " + mode +
                          ")");
        }
        if (p == "/") {
            return {};
        }
        const size_t slash = p.find_last_of('/');
        // "/opt/vexa/drv.so" climbs to "/opt/vexa", then "/opt"; a slash at index 0 yields "/",
        // which ends the loop.
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
}

}  // namespace vexa::host
