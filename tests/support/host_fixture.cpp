#include "tests/support/host_fixture.h"

#include "platform/ipc/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vexa::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string binDir() {
    return VEXA_TEST_BIN_DIR;
}
std::string devhostPath() {
    return binDir() + "/vexa-devhost";
}
std::string testProgramPath(const std::string& name) {
    return (fs::path(VEXA_TEST_BIN_DIR).parent_path() / "tests" / name).string();
}
std::string testDriverPath() {
    return testProgramPath("testdriver.sys");
}

TempRoot::TempRoot() {
    char tmpl[] = "/tmp/vexa-root-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    path_ = dir != nullptr ? dir : "/tmp";
    std::error_code ec;
    fs::copy(VEXA_TEST_ROOT_DIR, path_, fs::copy_options::recursive, ec);
}

TempRoot::~TempRoot() {
    std::error_code ec;
    if (path_ != "/tmp") {
        // A host that did not stop cleanly leaves its runtime directory behind.
        if (auto dir = ipc::runtimeDirFor(path_)) {
            fs::remove_all(*dir, ec);
        }
        fs::remove_all(path_, ec);
    }
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        (void)wait();
    }
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
    }
}

Result<std::string, std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Err{std::string("no line from the child within the time limit")};
        }
        pollfd p{stdoutFd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Err{"the child closed its output; had: '" + buffered_ + "'"};
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::string ChildProcess::readAll() {
    std::string out = std::move(buffered_);
    buffered_.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    if (reaped_) {
        return status_;
    }
    auto deadline = Clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (Clock::now() >= deadline) {
            return -1;
        }
        // Wait for the child's end without a fixed sleep: a pidfd would be
        // nicer, a short poll on nothing keeps this portable.
        ::poll(nullptr, 0, 5);
    }
}

void ChildProcess::kill(int signal) {
    if (!reaped_) {
        ::kill(pid_, signal);
    }
}

namespace {

Result<std::unique_ptr<ChildProcess>, std::string> forkWith(const std::function<void()>& inChild) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        return Err{std::string("pipe: ") + std::strerror(errno)};
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return Err{std::string("fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        // A child never outlives a test that dies (a host left running would
        // keep its root and runtime directory).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], STDOUT_FILENO);
        inChild();
        ::_exit(127);
    }
    ::close(fds[1]);
    return std::make_unique<ChildProcess>(pid, fds[0]);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>, std::string> spawnProgram(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& stderrFile) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return forkWith([&] {
        if (!stderrFile.empty()) {
            int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDERR_FILENO);
            }
        }
        ::execv(program.c_str(), argv.data());
    });
}

Result<std::unique_ptr<ChildProcess>, std::string> spawnFunction(const std::function<int()>& body) {
    return forkWith([&] {
        int rc = body();
        std::fflush(stdout);
        ::_exit(rc);
    });
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stderrFile) {
    ProgramResult r;
    auto child = spawnProgram(program, args, stderrFile);
    if (!child) {
        r.out = child.error();
        return r;
    }
    r.out = (*child)->readAll();
    r.status = (*child)->wait();
    return r;
}

Result<std::unique_ptr<HostProcess>, std::string> HostProcess::start(
    const std::string& root, const std::vector<std::string>& args) {
    std::string stderrFile = root + "/devhost-stderr.log";
    std::vector<std::string> all = {"--root", root};
    all.insert(all.end(), args.begin(), args.end());
    auto child = spawnProgram(devhostPath(), all, stderrFile);
    if (!child) {
        return Err{child.error()};
    }
    auto line = (*child)->readLine();
    std::unique_ptr<HostProcess> host(new HostProcess(root, stderrFile, std::move(*child)));
    if (!line || *line != "ready") {
        std::string why = line ? "unexpected line '" + *line + "'" : line.error();
        host->child_->kill(SIGKILL);
        host->exitStatus_ = host->child_->wait();
        host->stopped_ = true;
        return Err{"vexa-devhost did not get ready: " + why + "\n" + host->stderrText()};
    }
    return host;
}

HostProcess::~HostProcess() {
    if (!stopped_) {
        (void)stop();
    }
}

int HostProcess::stop() {
    if (!stopped_) {
        child_->kill(SIGTERM);
        exitStatus_ = child_->wait();
        stopped_ = true;
    }
    return exitStatus_;
}

std::string HostProcess::stderrText() const {
    std::ifstream in(stderrFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ProgramResult HostProcess::ctl(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {"--root", root_, "ctl"};
    args.insert(args.end(), words.begin(), words.end());
    return runProgram(devhostPath(), args, root_ + "/ctl-stderr.log");
}

std::vector<std::string> HostProcess::interfaceLinks() const {
    std::vector<std::string> links;
    std::istringstream in(ctl({"devices"}).out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, link, state;
        words >> first >> link >> state;
        if (first == "interface" && state == "enabled") {
            links.push_back(link);
        }
    }
    return links;
}

}  // namespace vexa::test
