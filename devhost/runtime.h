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
    // Creates the runtime directory when missing, without following a link
    // (mode 0755, or 0750 with the group set when `group` is given; checked on
    // the directory itself after creation), and takes the lock. Refuses a
    // directory that is a symbolic link, not owned by this user, writable by
    // others, or in a parent where others may replace it.
    static Result<std::unique_ptr<RuntimeLock>, std::string> acquire(const std::string& runtimeDir,
                                                                     std::optional<gid_t> group);
    ~RuntimeLock();
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;

private:
    explicit RuntimeLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vexa::host
