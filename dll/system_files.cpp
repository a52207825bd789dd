// File services of the version check on the user-mode layer, with what it learns
// about each file kept for the life of the process.
//
// A version check runs at every first open of a board: QorQueryDeviceName opens
// every board in turn. Each file it looks at is remembered by its platform path
// with the Linux path it translated to and its identity (device, inode, size,
// modification time) and the thread's view of the file system (an emulated 32-bit
// process sees the system directory redirected unless the thread switched that off);
// while a file keeps its identity, neither the path is translated nor the version
// resource read again. A name that was not found is
// remembered with the identity of its directory: until that directory changes
// (an entry added, removed or renamed changes its modification time), the name
// is still not there.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "dll/system_parts.h"
#include "platform/win32/files.h"
#include "platform/win32/version.h"
#include "platform/win32/wow64.h"

namespace vexa::dll {
namespace {

namespace fs = std::filesystem;

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const Identity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::optional<Identity> identityOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

FileServices::VersionText readVersion(const fs::path& path) {
    FileServices::VersionText version;
    auto info = win32::readVersionInfo(path);
    if (!info) {
        return version;
    }
    version.readable = true;
    if (info->translations().empty()) {
        return version;
    }
    const win32::Translation first = info->translations().front();
    char subBlock[64];
    std::snprintf(subBlock, sizeof subBlock, "\\StringFileInfo\\%04x%04x\\FileVersion",
                  first.language, first.codePage);
    version.text = info->queryString(subBlock).value_or(std::string());
    return version;
}

class SystemFiles final : public FileServices {
public:
    std::optional<std::string> systemDirectory() override { return win32::systemDirectory(); }

    std::optional<std::string> currentDirectory() override {
        auto current = win32::currentDirectory();
        if (!current) {
            return std::nullopt;
        }
        return std::move(current).value();
    }

    bool isWow64Process() override { return win32::isWow64Process(); }
    bool disableRedirection(Handle& earlier) override {
        auto disabled = win32::disableFsRedirection();
        if (!disabled) {
            return false;
        }
        earlier = disabled->wasDisabled ? 1 : 0;
        return true;
    }
    void revertRedirection(Handle earlier) override {
        (void)win32::revertFsRedirection(win32::FsRedirection{earlier != 0});
    }

    bool fileExists(const std::string& platformPath) override {
        const std::string path = keyOf(platformPath);
        std::lock_guard<std::mutex> guard(lock_);
        if (auto found = found_.find(path); found != found_.end()) {
            if (identityOf(found->second.path)) {
                return true;
            }
            found_.erase(found);
        }
        if (auto missing = missing_.find(path); missing != missing_.end()) {
            if (identityOf(missing->second.directory) == missing->second.identity) {
                return false;
            }
            missing_.erase(missing);
        }
        const auto linuxPath = win32::toLinuxPath(platformPath);
        const bool exists = win32::findFirstFile(platformPath).ok();
        if (linuxPath) {
            if (exists) {
                found_[path] = Found{*linuxPath, std::nullopt, {}};
            } else if (const auto directory = identityOf(linuxPath->parent_path())) {
                missing_[path] = Missing{linuxPath->parent_path(), *directory};
            }
        }
        return exists;
    }

    VersionText fileVersion(const std::string& platformPath) override {
        const std::string path = keyOf(platformPath);
        std::lock_guard<std::mutex> guard(lock_);
        auto found = found_.find(path);
        if (found == found_.end()) {
            const auto linuxPath = win32::toLinuxPath(platformPath);
            if (!linuxPath) {
                return {};
            }
            found = found_.emplace(path, Found{*linuxPath, std::nullopt, {}}).first;
        }
        Found& file = found->second;
        const auto identity = identityOf(file.path);
        if (!identity) {
            found_.erase(found);
            return readVersion(win32::toLinuxPath(platformPath).valueOr(fs::path()));
        }
        if (file.identity != identity) {
            file.version = readVersion(file.path);
            file.identity = identity;
        }
        return file.version;
    }

private:
    // A platform path names another file for a thread whose system directory is
    // redirected: the view is part of the key.
    static std::string keyOf(const std::string& platformPath) {
        const bool redirected = win32::threadFileSystemView() == win32::FileSystemView::kRedirected;
        return (redirected ? "r:" : "n:") + platformPath;
    }

    struct Found {
        fs::path path;                     // the Linux path it translated to
        std::optional<Identity> identity;  // of the file when `version` was read
        VersionText version;
    };
    struct Missing {
        fs::path directory;  // the Linux path of its directory
        Identity identity;   // of that directory when the name was not found in it
    };

    // Guards both maps; the version check runs under the system mutex, but these are
    // the process's services.
    std::mutex lock_;
    std::unordered_map<std::string, Found> found_;
    std::unordered_map<std::string, Missing> missing_;
};

}  // namespace

std::unique_ptr<FileServices> makeSystemFiles() {
    return std::make_unique<SystemFiles>();
}

}  // namespace vexa::dll
