/*
 * Sets up benchmarks around vexa-devhost: it reads their options, makes a throwaway copy of the
 * system root and points VEXA_ROOT at it, starts the host and waits for its ready line, and sends
 * it control commands. A PrivateRoot must exist before a DevHost is started, because the host
 * inherits VEXA_ROOT from this process. Failures end the program with a message instead of
 * returning.
 */
#include "bench/support/devhost.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/ipc/control.h"
#include "platform/ipc/paths.h"

extern char** environ;

namespace vexa::bench {

namespace fs = std::filesystem;

HostOptions parseHostOptions(int argc, char** argv, const char* program) {
    HostOptions options;
    options.hostProgram = VEXA_BENCH_BIN_DIR "/vexa-devhost";
    options.sourceRoot = VEXA_BENCH_ROOT_DIR;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--iterations") {
            // Values below 10 become 10, and so does text atoi cannot read, because atoi gives 0
            // for it: "--iterations 3" yields 10.
            options.iterations = std::max(10, std::atoi(argv[i + 1]));
        } else if (option == "--host") {
            options.hostProgram = argv[i + 1];
        } else if (option == "--root") {
            options.sourceRoot = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--iterations N] [--host PATH] [--root DIR]\n",
                         program);
            std::exit(2);
        }
    }
    return options;
}

PrivateRoot::PrivateRoot(const fs::path& source, const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so afterwards `pattern` holds the name of
    // the directory it created.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    dir_ = pattern;
    // The copy goes into the "root" folder inside the temporary directory, and its registry.db is
    // then removed so the run starts without the source's database.
    fs::copy(source, root(), fs::copy_options::recursive);
    fs::remove(root() / "registry.db");
    // The last argument of 1 overwrites any VEXA_ROOT already set, and processes started
    // afterwards inherit the new value.
    setenv("VEXA_ROOT", root().c_str(), 1);
}

PrivateRoot::~PrivateRoot() {
    std::error_code ignored;
    // The host's runtime directory may lie outside `dir_`, so it is removed on its own first;
    // errors from both removals are ignored.
    if (auto runtime = ipc::runtimeDirFor(root().string())) {
        fs::remove_all(*runtime, ignored);  // what the host left of its sockets
    }
    fs::remove_all(dir_, ignored);
}

DevHost::DevHost(const std::string& program, const fs::path& root, const std::string& board)
    : DevHost(program, root, std::vector<std::string>{board}) {}

DevHost::DevHost(const std::string& program, const fs::path& root,
                 const std::vector<std::string>& boards) {
    int out[2];
    if (pipe(out) != 0) {
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes stdout and its read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string rootArg = root.string();
    std::vector<std::string> boardArgs = boards;
    std::vector<char*> args = {const_cast<char*>(program.c_str()), const_cast<char*>("--root"),
                               rootArg.data()};
    for (std::string& b : boardArgs) {
        args.push_back(const_cast<char*>("--board"));
        args.push_back(b.data());
    }
    args.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read() returns 0 once the host exits, so the loop below
    // cannot wait forever on a host that died before printing ready.
    close(out[1]);
    std::string seen;
    char c;
    // Reads one byte at a time and stops as soon as "ready" appears, so no later output is
    // consumed. A return of 0 or an error also stops the loop.
    while (seen.find("ready") == std::string::npos && read(out[0], &c, 1) == 1) {
        seen.push_back(c);
    }
    out_ = out[0];
    if (seen.find("ready") == std::string::npos) {
        std::fprintf(stderr, "vexa-devhost did not get ready\n");
        std::exit(1);
    }
}

DevHost::~DevHost() {
    // waitpid reaps the stopped host, and the pipe is closed only after that.
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    close(out_);
}

std::string controlSocketOf(const fs::path& root) {
    bool untrusted = false;
    auto runtime = ipc::findRuntimeDir(root.string(), &untrusted);
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().c_str());
        std::exit(1);
    }
    return ipc::controlSocketPath(*runtime);
}

std::string ctl(const std::string& socket, const std::vector<std::string>& words) {
    auto answer = ipc::sendCtlCommand(socket, words);
    if (!answer || answer->status != 0) {
        std::fprintf(stderr, "ctl %s: %s\n", words.empty() ? "" : words[0].c_str(),
                     answer ? answer->text.c_str() : answer.error().c_str());
        std::_Exit(1);
    }
    return answer->text;
}

double cyclePeriodUs(const std::string& socket) {
    const std::string dump = ctl(socket, {"sim", "0", "dump"});
    const std::size_t at = dump.find(" period ");
    // Reads the number after " period " (8 characters) as nanoseconds and converts it to
    // microseconds: "period 1250" gives 1.25.
    return at == std::string::npos ? 0 : std::atof(dump.c_str() + at + 8) / 1000.0;
}

}  // namespace vexa::bench
