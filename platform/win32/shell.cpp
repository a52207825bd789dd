/*
 * Finds programs for the tools and starts them. findProgram looks in the system root's
 * Windows/System32, with and without .exe, and maps notepad to a text viewer of the host searched
 * on PATH. findExecutable picks the program for a document by its extension. startProgram forks
 * and execs an argument vector, and an exec failure comes back through a pipe. Every lookup reads
 * the environment through the EnvLookup it is given.
 */
#include "platform/win32/shell.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace vexa::win32 {
namespace {

namespace fs = std::filesystem;

bool isProgramFile(const fs::path& path) {
    std::error_code ec;
    // The path must be both a regular file and executable by this process; an error from the
    // status query counts as not found.
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> onPath(const std::string& name, const EnvLookup& env) {
    // An unset PATH falls back to this list; empty entries are skipped rather than read as the
    // current directory.
    const std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) {
            continue;
        }
        fs::path candidate = fs::path(dir) / name;
        if (isProgramFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool isTextViewerName(const std::string& name) {
    return strcasecmp(name.c_str(), "notepad.exe") == 0 || strcasecmp(name.c_str(), "notepad") == 0;
}

std::optional<fs::path> textViewer(const EnvLookup& env) {
    if (auto chosen = env("VEXA_TEXT_VIEWER")) {
        // A value with a slash is a path and is used as it is; one without a slash is searched on
        // PATH. If a set variable finds nothing, the result is nothing and the built-in list is
        // not tried.
        if (chosen->find('/') != std::string::npos) {
            return isProgramFile(*chosen) ? std::optional<fs::path>(*chosen) : std::nullopt;
        }
        return onPath(*chosen, env);
    }
    for (const char* viewer :
         {"xdg-open", "gedit", "gnome-text-editor", "mousepad", "xed", "kate", "leafpad"}) {
        if (auto found = onPath(viewer, env)) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> findProgram(const std::string& name, const EnvLookup& env) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        return isProgramFile(name) ? std::optional<fs::path>(name) : std::nullopt;
    }
    // The root is resolved at each call from this env, so a VEXA_ROOT in an injected env moves the
    // search.
    const fs::path system32 = resolveSystemRoot(env, currentModulePath()) / "Windows" / "System32";
    if (isProgramFile(system32 / name)) {
        return system32 / name;
    }
    // For example, "VexaDiag" tries System32/VexaDiag, then System32/VexaDiag.exe; "tool.cfg"
    // already has an extension and gets no .exe added.
    if (fs::path(name).extension().empty() && isProgramFile(system32 / (name + ".exe"))) {
        return system32 / (name + ".exe");
    }
    // Reached only when System32 holds no such program, so a notepad.exe there wins over the
    // host's viewer.
    if (isTextViewerName(name)) {
        return textViewer(env);
    }
    return std::nullopt;
}

std::optional<fs::path> findExecutable(const fs::path& document, const EnvLookup& env) {
    const std::string ext = document.extension().string();
    // Extensions compare without regard to case, so "Readme.TXT" also opens in the text viewer.
    if (strcasecmp(ext.c_str(), ".txt") == 0 || strcasecmp(ext.c_str(), ".log") == 0 ||
        strcasecmp(ext.c_str(), ".text") == 0) {
        return findProgram("notepad.exe", env);
    }
    if (strcasecmp(ext.c_str(), ".exe") == 0 && isProgramFile(document)) {
        return document;
    }
    return std::nullopt;
}

Status<std::string> startProgram(const fs::path& program,
                                 const std::vector<std::string>& arguments) {
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls until exec.
    const std::string file = program.string();
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(file);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        // argv points into `words`, which is complete and left unchanged from here on, so the
        // pointers are still valid in the child.
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // The exec's failure comes back through a pipe closed on a successful exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return Err{std::string("cannot start ") + file + ": " + std::strerror(errno)};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Err{std::string("cannot start ") + file + ": " + std::strerror(e)};
    }
    if (pid == 0) {
        ::setsid();
        ::execv(argv[0], argv.data());
        const int e = errno;
        // The child's errno is written as sizeof(int) bytes; it is the only report the parent gets
        // of the exec's failure.
        [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent closes its own write end just before this, or the read would never see end of
    // file after a successful exec.
    int childErrno = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // The program runs on its own; its exit status is collected so that it
    // leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // A full errno from the child means exec failed, for example ENOENT for a missing file; a read
    // of 0 bytes means the program is running. Either way the thread above reaps the child.
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        return Err{std::string("cannot start ") + file + ": " + std::strerror(childErrno)};
    }
    return {};
}

}  // namespace vexa::win32
