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
    mode_t mode = group ? 0750 : 0755;
    if (::mkdir(runtimeDir.c_str(), mode) == 0) {
        if ((group && ::chown(runtimeDir.c_str(), static_cast<uid_t>(-1), *group) < 0) ||
            ::chmod(runtimeDir.c_str(), mode) < 0) {
            return Err{"cannot set up runtime directory " + runtimeDir + ": " +
                       std::strerror(errno)};
        }
    } else if (errno != EEXIST) {
        return Err{"cannot create runtime directory " + runtimeDir + ": " + std::strerror(errno)};
    }
    struct stat st {};
    if (::lstat(runtimeDir.c_str(), &st) < 0) {
        return Err{"cannot examine runtime directory " + runtimeDir + ": " + std::strerror(errno)};
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) {
        return Err{"refusing runtime directory " + runtimeDir +
                   ": not a directory owned by this user and closed to others"};
    }
    std::string lockPath = ipc::lockFilePath(runtimeDir);
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return Err{"cannot open lock file " + lockPath + ": " + std::strerror(errno)};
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
