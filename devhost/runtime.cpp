#include "devhost/runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/ipc/paths.h"

namespace vexa::host {

Result<std::unique_ptr<RuntimeLock>, std::string> RuntimeLock::acquire(
    const std::string& runtimeDir, std::optional<gid_t> group) {
    const mode_t mode = group ? 0750 : 0755;
    auto refuse = [&runtimeDir](const std::string& why) {
        return Err{"refusing runtime directory " + runtimeDir + ": " + why};
    };
    if (::mkdir(runtimeDir.c_str(), 0700) < 0 && errno != EEXIST) {
        return Err{"cannot create runtime directory " + runtimeDir + ": " + std::strerror(errno)};
    }
    // Whatever is there now is examined without following a link, through the
    // descriptor that is used from here on.
    const int dir = ::open(runtimeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return refuse(errno == ELOOP || errno == ENOTDIR ? "not a directory (a link?)"
                                                         : std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(dir, &st) < 0 || st.st_uid != ::geteuid()) {
        ::close(dir);
        return refuse("not owned by this user (uid " + std::to_string(st.st_uid) + ")");
    }
    if ((group && ::fchown(dir, static_cast<uid_t>(-1), *group) < 0) || ::fchmod(dir, mode) < 0 ||
        ::fstat(dir, &st) < 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(dir);
        return refuse(std::string("cannot close it to others: ") + std::strerror(errno));
    }
    if (ipc::parentReplaceableByOthers(runtimeDir)) {
        ::close(dir);
        return refuse("others may replace it (its parent is writable by all)");
    }
    const int fd = ::openat(dir, "host.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    const int openErrno = errno;
    ::close(dir);
    const std::string lockPath = ipc::lockFilePath(runtimeDir);
    if (fd < 0) {
        return Err{"cannot open lock file " + lockPath + ": " + std::strerror(openErrno)};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int e = errno;
        char pid[32] = {};
        (void)!::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (e == EWOULDBLOCK) {
            std::string who = pid[0] != '\0' ? std::string(" (pid ") + std::strtok(pid, "\n") + ")"
                                             : std::string();
            return Err{"another vexa-devhost" + who + " is already serving this root"};
        }
        return Err{"cannot lock " + lockPath + ": " + std::strerror(e)};
    }
    std::string me = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) < 0 || ::pwrite(fd, me.data(), me.size(), 0) < 0) {
        // The pid is only informative; the lock itself is held.
    }
    return std::unique_ptr<RuntimeLock>(new RuntimeLock(fd));
}

RuntimeLock::~RuntimeLock() {
    ::close(fd_);
}

}  // namespace vexa::host
