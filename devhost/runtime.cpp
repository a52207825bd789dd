#include "devhost/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/ipc/paths.h"

namespace vexa::host {
namespace {

constexpr const char* kLockName = "host.lock";

// The command name of a process, or empty.
std::string processName(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool processExists(int pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// What to say when the lock is held: who holds it, and whether that is the
// host the lock file names.
std::string describeHolder(int fd, const std::string& lockPath) {
    char text[32] = {};
    (void)!::pread(fd, text, sizeof text - 1, 0);
    const int recorded = std::atoi(text);
    const int holder = lockHolder(fd);
    auto named = [](int pid) {
        const std::string name = processName(pid);
        return "pid " + std::to_string(pid) + (name.empty() ? "" : ", " + name);
    };
    if (holder > 0 && (holder == recorded || recorded <= 0)) {
        return "another vexa-devhost (" + named(holder) + ") is already serving this root";
    }
    if (holder > 0) {
        return "another vexa-devhost (" + named(holder) +
               ") is already serving this root; the pid recorded in " + lockPath + " (" +
               std::to_string(recorded) + ") is " +
               (processExists(recorded) ? "another process" : "gone");
    }
    if (recorded > 0 && processExists(recorded)) {
        return "another vexa-devhost (" + named(recorded) + ") is already serving this root";
    }
    return "another process holds " + lockPath + " of this root (it cannot be named here); " +
           (recorded > 0 ? "the pid recorded there (" + std::to_string(recorded) + ") is gone"
                         : std::string("no pid is recorded there"));
}

}  // namespace

int lockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) < 0) {
        return 0;
    }
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF" ("->" marks a waiter).
        std::istringstream fields(line);
        std::string n, kind, mode, access, pid, id;
        fields >> n >> kind;
        if (kind == "->") {
            continue;
        }
        fields >> mode >> access >> pid >> id;
        if (kind == "FLOCK" && id == want) {
            return std::atoi(pid.c_str());
        }
    }
    return 0;
}

Result<std::unique_ptr<RuntimeLock>, std::string> RuntimeLock::acquire(
    const std::string& runtimeDir, std::optional<gid_t> group, bool othersPass) {
    const mode_t mode = !group ? 0700 : othersPass ? 0711 : 0710;
    auto refuse = [&runtimeDir](const std::string& why) {
        return Err{"refusing runtime directory " + runtimeDir + ": " + why};
    };
    const std::string lockPath = ipc::lockFilePath(runtimeDir);
    // A host that stops removes the lock file and the directory while a starting
    // one may have opened them: the lock is good only on the file the path still
    // names.
    for (int attempt = 0;; ++attempt) {
        if (::mkdir(runtimeDir.c_str(), 0700) < 0 && errno != EEXIST) {
            return Err{"cannot create runtime directory " + runtimeDir + ": " +
                       std::strerror(errno)};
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
            return refuse("it belongs to user " + ipc::userName(st.st_uid) + ", not to " +
                          ipc::userName(::geteuid()));
        }
        if ((group && ::fchown(dir, static_cast<uid_t>(-1), *group) < 0) ||
            ::fchmod(dir, mode) < 0 || ::fstat(dir, &st) < 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            ::close(dir);
            return refuse(std::string("cannot close it to others: ") + std::strerror(errno));
        }
        if (ipc::parentReplaceableByOthers(runtimeDir)) {
            ::close(dir);
            return refuse("others may replace it (its parent is writable by all)");
        }
        const int fd = ::openat(dir, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int e = errno;
            ::close(dir);
            if (e == ENOENT && attempt < 3) {
                continue;  // the directory went with a host that stopped
            }
            return Err{"cannot open lock file " + lockPath + ": " + std::strerror(e)};
        }
        // A lock file of an older host may still be open to others: from now on
        // nobody but this user may open it.
        if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_nlink != 1 || ::fchmod(fd, 0600) < 0) {
            ::close(fd);
            ::close(dir);
            return Err{"refusing lock file " + lockPath +
                       ": not a regular file of this user with one link"};
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int e = errno;
            std::string why = e == EWOULDBLOCK
                                  ? describeHolder(fd, lockPath)
                                  : "cannot lock " + lockPath + ": " + std::strerror(e);
            ::close(fd);
            ::close(dir);
            return Err{why};
        }
        struct stat named {};
        if (::fstatat(dir, kLockName, &named, AT_SYMLINK_NOFOLLOW) < 0 ||
            named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
            ::close(fd);
            ::close(dir);
            if (attempt < 3) {
                continue;
            }
            return Err{"the lock file " + lockPath + " keeps being replaced"};
        }
        std::string me = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) < 0 || ::pwrite(fd, me.data(), me.size(), 0) < 0) {
            // The pid is only informative; the lock itself is held.
        }
        return std::unique_ptr<RuntimeLock>(new RuntimeLock(dir, fd, runtimeDir));
    }
}

RuntimeLock::~RuntimeLock() {
    // Still holding the lock: a host starting now either finds the file gone or
    // sees, after it gets the lock, that the path names another file.
    (void)::unlinkat(dirFd_, kLockName, 0);
    (void)::rmdir(dir_.c_str());  // fails, and stays, when anything else is in it
    ::close(fd_);
    ::close(dirFd_);
}

}  // namespace vexa::host
