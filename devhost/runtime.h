// The host's runtime directory and its single-instance lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace vexa::host {

// Holds the lock file of a root's runtime directory for its lifetime: while one
// exists, no second host serves the same root. The lock is an flock, so it goes
// away with the process however the process ends.
class RuntimeLock {
public:
    // Creates the runtime directory when missing, without following a link, and
    // takes the lock. The directory is the host user's: mode 0700; 0710 with
    // `group` set as its group (its members pass through to the sockets, whose
    // own modes decide); 0711 when `othersPass` too (everybody passes through;
    // nobody else lists or writes it). The lock file is 0600, so no other user
    // can open it, let alone hold it. Refuses a directory that is a symbolic
    // link, not owned by this user, writable by others, or in a parent where
    // others may replace it. When the lock is held, the error names the holder
    // (or says that the process recorded is gone).
    static Result<std::unique_ptr<RuntimeLock>, std::string> acquire(const std::string& runtimeDir,
                                                                     std::optional<gid_t> group,
                                                                     bool othersPass = false);
    // Removes the lock file and then the directory (when nothing else is left in
    // it), and releases the lock. A host that ends otherwise leaves them to the
    // next host of the root.
    ~RuntimeLock();
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;

private:
    RuntimeLock(int dirFd, int fd, std::string dir)
        : dirFd_(dirFd), fd_(fd), dir_(std::move(dir)) {}
    int dirFd_;
    int fd_;
    std::string dir_;
};

// Who holds the lock file `fd` (its inode) according to the kernel's table of
// locks: the pid, or 0 when none can be named (another pid namespace).
int lockHolder(int fd);

}  // namespace vexa::host
