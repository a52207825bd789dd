// Child processes for the library's cross-process tests: a program run to its end
// with its output captured, and a scripted client talked to line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The parent's environment is copied from here into each child's environment.
extern char** environ;

namespace vexa::dll::testing {

// Generous, for a loaded machine; only reached when something hangs.
inline constexpr std::chrono::seconds kChildTimeout{120};

struct ChildOptions {
    // Keys already present in this process's environment are overwritten with these values.
    std::map<std::string, std::string> env;  // added to (or replacing in) this environment
    std::string cwd;                         // empty: this process's
};

// Owns the child's process ID and the parent's ends of its three pipes. It cannot be copied. If
// the child was never reaped, the destructor kills it and waits for it.
class Child {
public:
    // Starts `argv` with pipes on stdin, stdout and stderr.
    Child(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps these pipe ends out of other children. The dup2 actions give the child
        // its own 0, 1 and 2 without that flag. If any pipe fails, the object stays unstarted with
        // all descriptors at -1.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        // The environment is merged through a map, so each name appears once, and an option
        // replaces the inherited value.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (eq != nullptr) {
                // Entries without '=' are dropped.
                env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
            }
        }
        for (const auto& [k, v] : options.env) {
            env[k] = v;
        }
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : env) {
            envStrings.push_back(k + "=" + v);
        }
        // These pointers point into envStrings and argCopy, which have to live until posix_spawn
        // returns.
        std::vector<char*> envp, args;
        for (auto& s : envStrings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argCopy = argv;
        for (auto& s : argCopy)
            args.push_back(s.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (!options.cwd.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
        }
        // posix_spawn does no PATH search, so argv[0] must be a path to the program. If it fails,
        // started() is false, but the pipe ends below are still set.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // Closing the child's ends in the parent makes reads on out and err reach end of file when
        // the child exits. It also means the child sees end of input once `in_` is closed.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        closeInput();
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (err_ >= 0)
            close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string data = line + "\n";
        (void)!write(in_, data.data(), data.size());
    }
    // The next line of standard output without its newline; "<eof>" or "<timeout>"
    // when none comes within `limit`.
    std::string readLine(std::chrono::milliseconds limit = kChildTimeout) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Bytes after the first newline stay in `buffer_` for the next call and for finish.
            const std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "<timeout>";
            }
            pollfd p{out_, POLLIN, 0};
            // A timed-out or interrupted poll loops back, so the deadline is checked again before
            // the next wait.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[512];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            // Zero bytes or a read error both count as end of output, even if a partial line is
            // still in `buffer_`.
            if (n <= 0) {
                return "<eof>";
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Sends one line and returns the next line of output, for clients that answer each command
    // with exactly one line.
    std::string call(const std::string& line) {
        send(line);
        return readLine();
    }
    void closeInput() {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }
    void killNow() { signal(SIGKILL); }
    void signal(int number) {
        if (pid_ > 0 && !reaped_)
            kill(pid_, number);
    }
    // Closes stdin, drains the outputs and waits for the end: the exit status, or
    // 128 + signal, or -1 on a time-out (then the child is killed).
    int finish(std::string* out = nullptr, std::string* err = nullptr) {
        closeInput();
        // Output that readLine has buffered but not yet returned is kept at the front of the
        // captured stdout.
        std::string o = buffer_, e;
        const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
        bool outOpen = true, errOpen = true;
        while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
            // A closed stream is passed as descriptor -1, which poll ignores. Each wait lasts at
            // most one second, so the deadline is checked at least once a second.
            pollfd p[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
            if (poll(p, 2, 1000) <= 0)
                continue;
            char chunk[4096];
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0)
                    continue;
                const ssize_t n = read(i == 0 ? out_ : err_, chunk, sizeof chunk);
                // A hang-up also sets revents. The read then returns 0 and marks that stream
                // closed.
                if (n <= 0) {
                    (i == 0 ? outOpen : errOpen) = false;
                } else {
                    (i == 0 ? o : e).append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
        if (out)
            *out = o;
        if (err)
            *err = e;
        // If a stream is still open at the deadline, the child is killed, reaped, and reported as
        // -1.
        if (outOpen || errOpen) {
            killNow();
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        if (outOpen || errOpen)
            return -1;
        // A child killed by signal 9 gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buffer_;
};

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// finish closes stdin right away, so a program that reads standard input sees end of input at
// once.
inline RunResult run(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    Child child(argv, options);
    RunResult r;
    r.status = child.finish(&r.out, &r.err);
    return r;
}

}  // namespace vexa::dll::testing
