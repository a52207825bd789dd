// Files and directories the platform's way: paths with drive letters and
// backslashes, translated to the Linux file system.
//
//   C:\...  the system root (see root.h); ".." never climbs above C:\.
//   Z:\...  the Linux file system from "/".
// Components are matched case-insensitively (ASCII letters) against what
// exists; a component that matches nothing is kept as written, so paths of
// files yet to be created translate too. Forward slashes are accepted as
// separators. Device paths (\\.\..., \\?\...) are not files: kInvalidName.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/win32/error.h"
#include "platform/win32/wow64.h"

namespace vexa::win32 {

// "C:\Windows\System32" and "C:\Windows" (what GetSystemDirectory and
// GetWindowsDirectory return; fixed, without trailing backslash).
std::string systemDirectory();
std::string windowsDirectory();

// Translates between platform paths and Linux paths for one root and one view
// of the file system (wow64.h: a redirected view sees C:\Windows\System32 as
// C:\Windows\SysWOW64). Holds no state besides the two, so one instance may be
// used by any thread.
class PathTranslator {
public:
    // `root` is made absolute and lexically normal. The view defaults to the
    // calling thread's.
    explicit PathTranslator(std::filesystem::path root,
                            FileSystemView view = threadFileSystemView());

    const std::filesystem::path& root() const { return root_; }
    FileSystemView view() const { return view_; }

    // Platform path -> Linux path. A relative path ("a\b", "\a", "C:a") is taken
    // relative to `currentDirectory`, itself an absolute platform path.
    // Errors: kInvalidName (device path, empty, bad characters), kInvalidDrive
    // (a drive other than C: or Z:), kPathNotFound (relative path, no valid
    // current directory given).
    Result<std::filesystem::path, Error> toLinux(std::string_view path,
                                                 std::string_view currentDirectory = {}) const;

    // Linux path -> platform path: under the root "C:\...", otherwise "Z:\...".
    // A relative path is taken relative to the process's current directory.
    std::string toPlatform(const std::filesystem::path& path) const;

private:
    std::filesystem::path root_;
    FileSystemView view_;
};

// The process's current directory in platform form (GetCurrentDirectory).
Result<std::string, Error> currentDirectory();

// Translation with the system root, the process's current directory and the
// calling thread's view.
Result<std::filesystem::path, Error> toLinuxPath(std::string_view path);
std::string toPlatformPath(const std::filesystem::path& path);

// One entry found by findFirstFile.
struct FindData {
    std::string name;  // the name as stored on disk
    bool directory = false;
    uint64_t size = 0;
};

// Does an entry of exactly the last component's name exist (case-insensitively)?
// Wildcards are not expanded: '*' and '?' give kInvalidName.
// Errors: kFileNotFound (no such entry), kPathNotFound (directory missing),
// and the translation errors above.
Result<FindData, Error> findFirstFile(std::string_view path);
Result<FindData, Error> findFirstFile(const PathTranslator& paths, std::string_view path,
                                      std::string_view currentDirectory);

// A file (not a directory) exists at the platform path.
bool fileExists(std::string_view path);

}  // namespace vexa::win32
