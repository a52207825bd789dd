#include "platform/win32/internal/shared_object.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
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

// The directory of this user's objects, opened and checked; -1 with the error.
Result<int, Error> openDirectory() {
    const fs::path dir = SharedObject::directory();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Err{Error::kAccessDenied};
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Err{Error::kAccessDenied};  // not a directory, or a link to one
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0027) != 0) {
        ::close(fd);
        return Err{Error::kAccessDenied};
    }
    return fd;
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
    fs::path base;
    if (const char* v = std::getenv("VEXA_OBJECT_DIR"); v != nullptr && v[0] == '/') {
        base = v;
    } else {
        std::error_code ec;
        base = fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    }
    return base / ("vexa-objects-" + std::to_string(::geteuid()));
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
