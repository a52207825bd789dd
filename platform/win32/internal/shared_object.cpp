#include "platform/win32/internal/shared_object.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vexa::win32::internal {
namespace fs = std::filesystem;

namespace {

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// The places the user's object directory may be, in order of preference (see
// the header).
std::vector<fs::path> candidates() {
    const std::string uid = std::to_string(::geteuid());
    if (const char* v = std::getenv("VEXA_OBJECT_DIR"); v != nullptr && v[0] == '/') {
        return {fs::path(v) / ("vexa-objects-" + uid)};
    }
    std::vector<fs::path> dirs;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && x[0] == '/') {
        struct stat st {};
        if (::lstat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 0022) == 0) {
            dirs.push_back(fs::path(x) / "vexa-objects");
        }
    }
    if (::geteuid() == 0) {
        dirs.push_back("/run/vexa-objects-0");  // only root creates names in /run
        return dirs;
    }
    std::error_code ec;
    dirs.push_back(fs::path(fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp") /
                   ("vexa-objects-" + uid));
    // Where another user has taken that name: the user's own home.
    char buf[4096];
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        struct stat st {};
        if (::stat(found->pw_dir, &st) == 0 && st.st_uid == ::geteuid() &&
            (st.st_mode & 0022) == 0) {
            dirs.push_back(fs::path(found->pw_dir) / ".vexa-objects");
        }
    }
    return dirs;
}

std::string ownerText(uid_t uid) {
    char buf[1024];
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        return std::string("user ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

// The directory of this user's objects, opened and checked. A candidate another
// user has taken (a directory or link of theirs) is passed over: it must not
// keep the user from their objects. `problems` (may be null) collects what was
// found wrong with each candidate refused or passed over.
Result<int, Error> openDirectory(std::string* problems = nullptr) {
    auto note = [problems](const fs::path& dir, const std::string& what) {
        if (problems != nullptr) {
            *problems += (problems->empty() ? "" : "; ") +
                         ("the named-object directory " + dir.string() + " " + what);
        }
    };
    for (const fs::path& dir : candidates()) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            note(dir, std::string("cannot be made: ") + std::strerror(errno));
            continue;
        }
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
            note(dir, std::string("cannot be examined: ") + std::strerror(errno));
            continue;
        }
        if (st.st_uid != ::geteuid()) {
            note(dir, "belongs to " + ownerText(st.st_uid) + ", not to you");
            continue;  // another user's squat: the next place
        }
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            note(dir, "is not a directory (a link?)");
            return Err{Error::kAccessDenied};  // the user's own doing: not passed over
        }
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 0027) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            note(dir, std::string("is open to others (mode ") + mode + ")");
            ::close(fd);
            return Err{Error::kAccessDenied};
        }
        return fd;
    }
    return Err{Error::kAccessDenied};
}

// Holds the exclusive lock on the objects directory for one scope.
class DirectoryLock {
public:
    explicit DirectoryLock(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~DirectoryLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_;
};

// The object file is the user's own: a regular file with one link, no access for
// others.
bool ownFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           (st.st_mode & 0077) == 0;
}

// Removes the files that no process has open: those left by processes that
// ended without closing them. Runs under the directory lock, so no other process
// is between creating a file and taking its shared lock.
void removeUnused(int dirFd, const std::string& keep) {
    int scan = ::dup(dirFd);
    if (scan < 0)
        return;
    DIR* dir = ::fdopendir(scan);
    if (dir == nullptr) {
        ::close(scan);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || keep == entry->d_name)
            continue;
        int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(dirFd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

fs::path SharedObject::directory() {
    const std::vector<fs::path> dirs = candidates();
    for (const fs::path& dir : dirs) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || st.st_uid == ::geteuid()) {
            return dir;
        }
    }
    return dirs.back();
}

std::string SharedObject::directoryProblem() {
    std::string problems;
    auto dir = openDirectory(&problems);
    if (dir) {
        ::close(*dir);
        return {};
    }
    return problems.empty() ? "no place for the named-object directory" : problems;
}

std::optional<std::string> SharedObject::fileName(std::string_view kind, std::string_view name,
                                                  const fs::path& root) {
    if (name.empty())
        return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec)
        canonical = root;
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(fnv1a(canonical.lexically_normal().string())));
    std::string out = std::string(hash) + "-" + std::string(kind) + "-";
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > 250)
        return std::nullopt;
    return out;
}

Result<std::unique_ptr<SharedObject>, Error> SharedObject::open(
    std::string_view kind, std::string_view name, const fs::path& root, std::size_t size,
    const std::function<void(void*)>& initialize, const std::function<bool(const void*)>& valid,
    bool* created) {
    auto file = fileName(kind, name, root);
    if (!file)
        return Err{Error::kInvalidName};
    auto dir = openDirectory();
    if (!dir)
        return Err{dir.error()};
    DirectoryLock locked(*dir);
    int fd = ::openat(*dir, file->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Err{Error::kAccessDenied};
    auto fail = [fd](Error e) -> Result<std::unique_ptr<SharedObject>, Error> {
        ::close(fd);
        return Err{e};
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !ownFile(st))
        return fail(Error::kAccessDenied);
    const bool fresh = st.st_size == 0;
    if (fresh)
        removeUnused(*dir, *file);
    if (fresh && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return fail(Error::kNotEnoughMemory);
    if (!fresh && static_cast<std::size_t>(st.st_size) != size)
        return fail(Error::kInvalidHandle);
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED)
        return fail(Error::kNotEnoughMemory);
    // A file whose creator died before it was set up is set up now: nobody uses
    // an object before its creator has finished under the directory lock.
    const bool setUp = fresh || std::all_of(static_cast<const unsigned char*>(data),
                                            static_cast<const unsigned char*>(data) + size,
                                            [](unsigned char b) { return b == 0; });
    if (setUp) {
        initialize(data);
    } else if (!valid(data)) {
        ::munmap(data, size);
        return fail(Error::kInvalidHandle);
    }
    // Held while this process has the object open; the kernel drops it when the
    // process ends.
    if (::flock(fd, LOCK_SH) != 0) {
        ::munmap(data, size);
        return fail(Error::kAccessDenied);
    }
    if (created != nullptr)
        *created = setUp;
    return std::unique_ptr<SharedObject>(new SharedObject(fd, std::move(*file), data, size));
}

SharedObject::~SharedObject() {
    ::munmap(data_, size_);
    auto dir = openDirectory();
    if (dir) {
        DirectoryLock locked(*dir);
        // No other process holds its shared lock: nobody else has it open.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(*dir, file_.c_str(), 0);
        ::close(fd_);
        return;
    }
    ::close(fd_);
}

void SharedObject::remove(std::string_view kind, std::string_view name, const fs::path& root) {
    auto file = fileName(kind, name, root);
    if (!file)
        return;
    auto dir = openDirectory();
    if (!dir)
        return;
    DirectoryLock locked(*dir);
    ::unlinkat(*dir, file->c_str(), 0);
}

void futexWait(std::uint32_t* word, std::uint32_t expected,
               std::optional<std::chrono::nanoseconds> timeout) {
    struct timespec ts {};
    if (timeout) {
        const auto ns = std::max<std::chrono::nanoseconds::rep>(timeout->count(), 0);
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout ? &ts : nullptr, nullptr, 0);
}

void futexWake(std::uint32_t* word, int count) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

std::uint32_t kernelThreadId() {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

bool threadRuns(std::uint32_t tid) {
    // /proc/<tid> also names threads that lead no process; the state follows the
    // command name, which ends with the last ')'.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT && errno != ESRCH;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;  // gone while being read
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ')
        return true;
    const char state = close[2];
    return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace vexa::win32::internal
