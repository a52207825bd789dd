/*
 * Finds programs by platform-style names and starts them with posix_spawn. findProgram adds ".exe"
 * to a name without an extension. A name containing a directory is then translated, or taken as a
 * Linux path when it starts with '/'. A bare name is searched case-insensitively in the
 * programSearchPath directories, exact spelling first. startProgram spawns the found file with a
 * two-entry argv and the current environment, then leaves the child to a detached thread that
 * waits for it.
 */
#include "platform/win32/program_search.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/base/ascii.h"
#include "platform/win32/files.h"
#include "platform/win32/root.h"

// The process environment, handed to the child unchanged.
extern char** environ;

namespace vexa::win32 {
namespace fs = std::filesystem;
namespace {

// ".exe" for a file name without extension; a trailing dot means "no extension".
std::string withExtension(std::string_view name) {
    std::string n(name);
    if (!n.empty() && n.back() == '.') {
        n.pop_back();
        return n;
    }
    // Only a dot after the last separator counts as an extension: "tools.d\\diag" becomes
    // "tools.d\\diag.exe", and "diag." becomes "diag".
    size_t base = n.find_last_of("\\/:");
    base = base == std::string::npos ? 0 : base + 1;
    if (n.find('.', base) == std::string::npos) {
        n += ".exe";
    }
    return n;
}

// The regular file of `dir` named `name` ignoring ASCII case (the exact name first).
std::optional<fs::path> findInDirectory(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec)) {
        return dir / name;
    }
    std::optional<std::string> best;
    // Among case-insensitive matches the smallest name wins, so the result does not depend on
    // directory order; a listing error ends the scan.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (equalsIgnoreCase(entry, name) && (!best || entry < *best) &&
            fs::is_regular_file(it->path(), ec)) {
            best = entry;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return dir / *best;
}

}  // namespace

std::vector<fs::path> programSearchPath(const fs::path& programDir, const fs::path& root) {
    std::vector<fs::path> dirs;
    if (!programDir.empty()) {
        dirs.push_back(programDir);
    }
    PathTranslator translator(root);
    // The system directory is searched before the Windows directory; a directory the translator
    // cannot map is left out.
    if (auto system = translator.toLinux(systemDirectory())) {
        dirs.push_back(*system);
    }
    if (auto windows = translator.toLinux(windowsDirectory())) {
        dirs.push_back(*windows);
    }
    return dirs;
}

std::vector<fs::path> programSearchPath() {
    return programSearchPath(executablePath().parent_path(), systemRoot());
}

Result<fs::path, Error> findProgram(std::string_view name, const std::vector<fs::path>& search) {
    if (name.empty()) {
        return Err{Error::kInvalidName};
    }
    const std::string file = withExtension(name);
    // The directory test uses the name as given, but the path resolved is `file` with the
    // extension: "C:\\Tools\\diag" resolves "C:\\Tools\\diag.exe".
    if (name.find_first_of("\\/:") != std::string_view::npos) {
        auto path =
            name.front() == '/' ? Result<fs::path, Error>(fs::path(file)) : toLinuxPath(file);
        if (!path) {
            return Err{path.error()};
        }
        std::error_code ec;
        if (!fs::is_regular_file(*path, ec)) {
            return Err{Error::kFileNotFound};
        }
        return *path;
    }
    for (const fs::path& dir : search) {
        if (auto found = findInDirectory(dir, file)) {
            return *found;
        }
    }
    return Err{Error::kFileNotFound};
}

Result<fs::path, Error> findProgram(std::string_view name) {
    return findProgram(name, programSearchPath());
}

Result<pid_t, Error> startProgram(std::string_view name, const std::string& argument) {
    auto path = findProgram(name);
    if (!path) {
        return Err{path.error()};
    }
    const std::string file = path->string();
    // argv[0] is the resolved path and argv[1] the argument. posix_spawn runs no shell, so spaces
    // or quotes in the argument stay inside one word.
    char* argv[] = {const_cast<char*>(file.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        // posix_spawn returns its error code rather than setting errno; any code other than EACCES
        // or ENOMEM is reported as kFileNotFound.
        return Err{rc == EACCES   ? Error::kAccessDenied
                   : rc == ENOMEM ? Error::kNotEnoughMemory
                                  : Error::kFileNotFound};
    }
    // The child is the user's program now; a thread of its own reaps it when it
    // ends, so no zombie stays behind and the caller waits for nothing.
    std::thread([pid] {
        int status = 0;
        // waitpid is retried only when a signal interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace vexa::win32
