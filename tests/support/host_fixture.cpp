#include "tests/support/host_fixture.h"

#include "platform/ipc/control.h"
#include "platform/ipc/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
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
// Goes one level up from the bin directory, so a bin directory of build/bin gives
// build/tests/NAME.
std::string testProgramPath(const std::string& name) {
    return (fs::path(VEXA_TEST_BIN_DIR).parent_path() / "tests" / name).string();
}
std::string testDriverPath() {
    return testProgramPath("testdriver.sys");
}

TempRoot::TempRoot() {
    char tmpl[] = "/tmp/vexa-root-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    // mkdtemp fills in the XXXXXX. If it fails, the root falls back to "/tmp", which the
    // destructor recognises and never removes; copy errors are ignored through ec.
    path_ = dir != nullptr ? dir : "/tmp";
    std::error_code ec;
    fs::copy(VEXA_TEST_ROOT_DIR, path_, fs::copy_options::recursive, ec);
}

TempRoot::~TempRoot() {
    std::error_code ec;
    // Skipping the "/tmp" fallback keeps the shared directory from being deleted with everything
    // in it.
    if (path_ != "/tmp") {
        // A host that did not stop cleanly leaves its runtime directory behind.
        if (auto dir = ipc::runtimeDirFor(path_)) {
            fs::remove_all(*dir, ec);
        }
        fs::remove_all(path_, ec);
    }
}

ChildProcess::~ChildProcess() {
    // Until the child is reaped its pid still belongs to it, so the SIGKILL cannot hit an
    // unrelated process.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        (void)wait();
    }
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
    }
}

// buffered_ keeps bytes read past the returned newline, so the next readLine or readAll sees them
// first.
Result<std::string, std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        // The time left is recomputed on every pass, so EINTR retries and partial reads never
        // stretch the total past `limit`.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Err{std::string("no line from the child within the time limit")};
        }
        pollfd p{stdoutFd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // rc == 0 is poll's time-out; looping back lets the deadline check above return the error.
        if (rc <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 is end of stream: the child closed stdout or exited, and the partial text
        // goes into the error.
        if (n <= 0) {
            return Err{"the child closed its output; had: '" + buffered_ + "'"};
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

// Has no time limit: it blocks until every holder of the pipe's write end has closed it, usually
// when the child exits.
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
            // A signal death maps above 128; a child killed by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // A waitpid error other than EINTR, or the deadline passing, returns -1 and leaves reaped_
        // false, so a later wait or the destructor tries again.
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
    // After reaping, the pid may already be reused, so no signal is sent.
    if (!reaped_) {
        ::kill(pid_, signal);
    }
}

namespace {

Result<std::unique_ptr<ChildProcess>, std::string> forkWith(const std::function<void()>& inChild) {
    int fds[2];
    // O_CLOEXEC keeps the read end out of exec'd programs. dup2 below clears the flag on the new
    // stdout, so the program still writes to the pipe.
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
        // inChild normally execs or calls _exit itself; the _exit(127) only runs when it returns,
        // for example after a failed exec.
        inChild();
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is already closed, so readAll sees end of stream once the child's
    // copies are gone.
    return std::make_unique<ChildProcess>(pid, fds[0]);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>, std::string> spawnProgram(
    const std::string& program, const std::vector<std::string>& args, const std::string& stderrFile,
    const std::vector<std::string>& environment) {
    // argv and envp point into `all` and `env`, which live until forkWith returns. That is long
    // enough, because the child uses them before forkWith returns in the parent.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The environment is built before the fork: the child only execs.
    std::vector<std::string> env = environment;
    // A parent variable is dropped when `environment` already sets that name, so the given values
    // win. With environment {"VEXA_PCI_ROOT=/r/pci"} and VEXA_PCI_ROOT=/x inherited, the child
    // sees only /r/pci.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
            // Comparing "NAME=" rather than NAME keeps PATH from matching an entry such as
            // PATHX=1.
            return x.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    return forkWith([&] {
        if (!stderrFile.empty()) {
            // O_APPEND lets several runs, such as repeated ctl calls, add to one log file without
            // overwriting each other.
            int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDERR_FILENO);
            }
        }
        ::execve(program.c_str(), argv.data(), envp.data());
    });
}

bool boardsThroughPci() {
    const char* board = std::getenv("VEXA_TEST_BOARD");
    return board != nullptr && std::string(board) == "pci";
}

Result<std::unique_ptr<ChildProcess>, std::string> spawnFunction(const std::function<int()>& body) {
    return forkWith([&] {
        int rc = body();
        // _exit skips stdio's buffers, so without this flush output still buffered for the pipe
        // would be lost.
        std::fflush(stdout);
        ::_exit(rc);
    });
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stderrFile,
                         const std::vector<std::string>& environment) {
    ProgramResult r;
    auto child = spawnProgram(program, args, stderrFile, environment);
    // If the spawn fails, status stays -1 and out carries the error text.
    if (!child) {
        r.out = child.error();
        return r;
    }
    // Reading to the end before waiting keeps a child that fills the pipe from blocking forever on
    // a reader that never comes.
    r.out = (*child)->readAll();
    r.status = (*child)->wait();
    return r;
}

namespace {

// The place of the stand-ins' device folders (VEXA_PCI_ROOT of the host) and the
// address of board `position`.
std::string standInRoot(const std::string& root) {
    return root + "/pci";
}
// Position 0 gives "0000:01:00.0" and position 15 gives "0000:10:00.0"; the bus number is position
// + 1 in hex.
std::string standInAddress(size_t position) {
    char text[16];
    std::snprintf(text, sizeof text, "0000:%02zx:00.0", position + 1);
    return text;
}

// A `sim[:BUS.json]` board served by a stand-in: started and waited for.
Result<std::unique_ptr<ChildProcess>, std::string> startStandIn(const std::string& root,
                                                                const std::string& board,
                                                                size_t position) {
    // Each position gets its own state file, so boards on one root keep their saved state apart.
    std::vector<std::string> args = {
        "--root",    standInRoot(root),
        "--address", standInAddress(position),
        "--uio",     std::to_string(position),
        "--state",   root + "/sim-board" + std::to_string(position) + ".json"};
    // "sim:BUS.json" passes the part after the four-character prefix as --bus; plain "sim" passes
    // none.
    if (board.rfind("sim:", 0) == 0) {
        args.push_back("--bus");
        args.push_back(board.substr(4));
    }
    auto child = spawnProgram(testProgramPath("pci_standin"), args, root + "/standin-stderr.log");
    if (!child) {
        return Err{child.error()};
    }
    auto line = (*child)->readLine();
    if (!line || *line != "ready") {
        return Err{"pci_standin did not get ready: " + (line ? *line : line.error())};
    }
    return std::move(*child);
}

}  // namespace

Result<std::unique_ptr<HostProcess>, std::string> HostProcess::start(
    const std::string& root, const std::vector<std::string>& args) {
    std::string stderrFile = root + "/devhost-stderr.log";
    std::vector<std::string> all = {"--root", root};
    std::vector<std::unique_ptr<ChildProcess>> standIns;
    std::vector<std::string> environment;
    size_t position = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        // A trailing "--board" with no value is copied through as it stands and is not counted as
        // a board.
        const bool board = args[i] == "--board" && i + 1 < args.size();
        all.push_back(args[i]);
        if (!board) {
            continue;
        }
        const std::string& kind = args[++i];
        if (boardsThroughPci() && (kind == "sim" || kind.rfind("sim:", 0) == 0)) {
            auto standIn = startStandIn(root, kind, position);
            if (!standIn) {
                return Err{standIn.error()};
            }
            standIns.resize(position + 1);
            standIns[position] = std::move(*standIn);
            all.push_back("pci:" + standInAddress(position));
            environment = {"VEXA_PCI_ROOT=" + standInRoot(root)};
        } else {
            all.push_back(kind);
        }
        ++position;
    }
    if (boardsThroughPci() && position == 0) {
        // The host's own default board.
        auto standIn = startStandIn(root, "sim", 0);
        if (!standIn) {
            return Err{standIn.error()};
        }
        standIns.push_back(std::move(*standIn));
        all.insert(all.end(), {"--board", "pci:" + standInAddress(0)});
        environment = {"VEXA_PCI_ROOT=" + standInRoot(root)};
    }
    auto child = spawnProgram(devhostPath(), all, stderrFile, environment);
    if (!child) {
        return Err{child.error()};
    }
    auto line = (*child)->readLine();
    std::unique_ptr<HostProcess> host(new HostProcess(root, stderrFile, std::move(*child)));
    host->standIns_ = std::move(standIns);
    if (!line || *line != "ready") {
        std::string why = line ? "unexpected line '" + *line + "'" : line.error();
        host->child_->kill(SIGKILL);
        host->exitStatus_ = host->child_->wait();
        // Setting stopped_ keeps the destructor from signalling and waiting on the host again.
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
        for (auto& standIn : standIns_) {
            if (standIn) {
                standIn->kill(SIGTERM);
                standIn->wait();
            }
        }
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
    if (!standIns_.empty() && words.size() >= 3 && words[0] == "sim") {
        return standInCommand(words);
    }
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
        // A line such as "interface LINK enabled ..." yields LINK; lines of other kinds or states
        // are skipped.
        words >> first >> link >> state;
        if (first == "interface" && state == "enabled") {
            links.push_back(link);
        }
    }
    return links;
}

}  // namespace vexa::test

namespace vexa::test {

// A message of words, answered by a 4-byte status and the text.
ProgramResult standInControl(const std::string& socketPath, const std::vector<std::string>& words) {
    ProgramResult r;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    // SOCK_SEQPACKET keeps message boundaries, so one send is one command and one recv of up to
    // 256 KiB gets the whole answer.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        r.out = "cannot reach the stand-in at " + socketPath + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return r;
    }
    const std::string message = ipc::joinCtlWords(words);
    std::vector<char> answer(256 * 1024);
    ssize_t n = -1;
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kProcessTimeout).count())) >
            0) {
            n = ::recv(fd, answer.data(), answer.size(), 0);
        }
    }
    ::close(fd);
    // Any answer shorter than the 4-byte status, including a failed send or a poll time-out,
    // leaves status at -1.
    if (n < static_cast<ssize_t>(sizeof(uint32_t))) {
        r.out = "no answer from the stand-in";
        return r;
    }
    uint32_t status = 0;
    std::memcpy(&status, answer.data(), sizeof status);
    // Status 2 keeps its value and every other nonzero status becomes 1.
    r.status = status == 0 ? 0 : (status == 2 ? 2 : 1);
    // As `ctl` prints it: the text on stdout when the command succeeded.
    r.out = status == 0
                ? std::string(answer.data() + sizeof status, static_cast<size_t>(n) - sizeof status)
                : std::string();
    return r;
}

ProgramResult HostProcess::standInCommand(const std::vector<std::string>& words) const {
    // The board by position, or by the device name the driver gave it.
    size_t position = standIns_.size();
    std::istringstream devices(ctl({"devices"}).out);
    std::string line;
    while (std::getline(devices, line)) {
        std::istringstream in(line);
        std::string first, index, word;
        in >> first >> index;
        bool named = index == words[1];
        while (in >> word) {
            if (word == "name" && in >> word && word == words[1]) {
                named = true;
            }
        }
        if (first == "board" && named) {
            position = std::strtoul(index.c_str(), nullptr, 10);
        }
    }
    if (position >= standIns_.size() || !standIns_[position]) {
        ProgramResult r;
        r.status = 2;
        return r;
    }
    const std::string socketPath =
        standInRoot(root_) + "/standin-" + standInAddress(position) + ".sock";
    const std::string board = std::to_string(position);
    if (words.size() == 3 && words[2] == "unplug") {
        ProgramResult r = standInControl(socketPath, {"unplug"});
        if (r.status != 0) {
            return r;
        }
        // The host notices the device gone by itself: wait for its surprise removal
        // to have reached the removal (the device removed, or waiting for its open
        // handles), as `ctl sim BOARD unplug` answers then.
        const auto deadline = Clock::now() + kProcessTimeout;
        while (Clock::now() < deadline) {
            std::istringstream now(ctl({"devices"}).out);
            while (std::getline(now, line)) {
                // "board N CHOICE STATE instance ..."
                const size_t choiceEnd = line.find(' ', line.find(' ', 6) + 1);
                const size_t stateEnd = line.find(" instance ");
                const std::string state =
                    choiceEnd != std::string::npos && stateEnd != std::string::npos
                        ? line.substr(choiceEnd + 1, stateEnd - choiceEnd - 1)
                        : std::string();
                // The trailing space in the prefix keeps board 1 from matching a line for board
                // 10.
                if (line.rfind("board " + board + " ", 0) == 0 &&
                    (state == "removed (unplugged)" || state == "removing (unplugged)")) {
                    r.out = "board " + board + " unplugged\n";
                    return r;
                }
            }
            ::poll(nullptr, 0, 5);
        }
        // The host never reached removal within kProcessTimeout: status 1 with no text.
        r.status = 1;
        r.out.clear();
        return r;
    }
    if (words.size() == 3 && words[2] == "plug") {
        ProgramResult r = standInControl(socketPath, {"plug"});
        return r.status != 0 ? r : ctl({"rescan"});
    }
    return standInControl(socketPath, {words.begin() + 2, words.end()});
}

// "board 0 sim started instance 3" gives "started". When " instance " is missing, the state runs
// to the end of the text.
std::string firstBoardState(const std::string& devicesText) {
    const std::string head = "board 0 sim ";
    const auto at = devicesText.find(head);
    if (at == std::string::npos) {
        return devicesText;
    }
    const auto end = devicesText.find(" instance ", at);
    return devicesText.substr(at + head.size(), end - at - head.size());
}

}  // namespace vexa::test
