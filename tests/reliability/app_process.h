// An application process of the suites (reliability_app_client) and the simulator's
// control commands, for the plug-and-play, sleep, soak and mix suites.
//
//   auto app = AppProcess::start(root, "QOR000");   // scripted through its stdin
//   app->call("open");                              // its answer line, "" on failure
//   SimControl sim(root);                           // `ctl` without a process per command
//   sim("set-input 0x205 1");
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ipc/control.h"
#include "platform/ipc/paths.h"
#include "tests/support/host_fixture.h"

extern char** environ;

namespace vexa::reliability {

class AppProcess {
public:
    static std::unique_ptr<AppProcess> start(const std::string& root, const std::string& board) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return nullptr;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string program = test::testProgramPath("reliability_app_client");
        const std::string rootVar = "VEXA_ROOT=" + root;
        std::vector<std::string> args = {"/usr/bin/env", rootVar, program, board};
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, "/usr/bin/env", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (spawned != 0) {
            close(in[1]);
            close(out[0]);
            return nullptr;
        }
        return std::unique_ptr<AppProcess>(new AppProcess(pid, in[1], out[0]));
    }
    ~AppProcess() {
        if (in_ >= 0) {
            close(in_);
        }
        if (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        close(out_);
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Sends one command and returns its answer line; "" when the process ended or
    // did not answer within the process time limit.
    std::string call(const std::string& command) {
        const std::string line = command + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return {};
        }
        const auto deadline = std::chrono::steady_clock::now() + test::kProcessTimeout;
        for (;;) {
            if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
                std::string answer = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return answer;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char chunk[65536];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return {};
            }
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Ends the client ("end") and waits for it: its exit status, or 128 + signal.
    int finish() {
        (void)call("end");
        close(in_);
        in_ = -1;
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        if (waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    AppProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
    pid_t pid_;
    int in_;
    int out_;
    std::string buffered_;
};

// Control commands to a running host over its control socket, answered in this
// process (a `ctl` process per command would cost more than a bus cycle).
class SimControl {
public:
    explicit SimControl(const std::string& root) {
        bool untrusted = false;
        auto runtime = ipc::findRuntimeDir(root, &untrusted);
        if (runtime) {
            socket_ = ipc::controlSocketPath(*runtime);
        }
    }
    struct Answer {
        std::uint32_t status = 1;
        std::string text;
    };
    // `words` separated by blanks, as on the ctl command line.
    Answer operator()(const std::string& words) const {
        std::istringstream split(words);
        std::vector<std::string> list;
        for (std::string w; split >> w;) {
            list.push_back(w);
        }
        auto answer = ipc::sendCtlCommand(socket_, list);
        if (!answer) {
            return {1, answer.error()};
        }
        return {answer->status, answer->text};
    }

private:
    std::string socket_;
};

}  // namespace vexa::reliability
