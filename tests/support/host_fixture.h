// Test fixture for everything that needs a running vexa-devhost.
//
//   vexa::test::TempRoot root;                        // copy of build/root in /tmp
//   auto host = vexa::test::HostProcess::start(root.path(),
//                   {"--driver", vexa::test::testDriverPath(), "--board", "sim"});
//   ASSERT_TRUE(host) << host.error();                // waited for "ready"
//   auto links = (*host)->interfaceLinks();           // from `ctl devices`
//   ... open \\?\<link> through platform/win32/devio or the library ...
//   EXPECT_EQ((*host)->stop(), 0);                    // SIGTERM, clean exit
//
// The host's stderr is kept in a file (stderrText()) for assertions and is
// printed when a test fails to start it.
//
// With VEXA_TEST_BOARD=pci in the environment every `--board sim[:BUS.json]` is
// served as a real PCI board instead: a stand-in process per board (pci_standin)
// serves the simulator as a device folder under ROOT/pci, the host gets `--board
// pci:ADDRESS` and VEXA_PCI_ROOT, and ctl() sends `sim` commands to the stand-in
// (`sim BOARD unplug` removes the device and waits for the host's surprise removal;
// `sim BOARD plug` brings it back and runs `ctl rescan`). Children: spawnProgram/spawnFunction
// start processes, ChildProcess waits for them or kills them. Every wait has a
// generous real-time limit (a loaded CI machine) and never sleeps to synchronise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vexa::test {

inline constexpr std::chrono::seconds kProcessTimeout{60};

// Build outputs.
std::string binDir();                                  // build/bin
std::string testDriverPath();                          // build/tests/testdriver.sys
std::string devhostPath();                             // build/bin/vexa-devhost
std::string testProgramPath(const std::string& name);  // build/tests/<name>

// A private copy of build/root, removed with its contents (and the runtime
// directory a host made for it) on destruction.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A process started by the test. The destructor kills (SIGKILL) and reaps it
// if it still runs.
class ChildProcess {
public:
    ChildProcess(pid_t pid, int stdoutFd) : pid_(pid), stdoutFd_(stdoutFd) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads the child's stdout up to and including the next newline (without
    // it); an error when the stream ends or the time limit passes first.
    Result<std::string, std::string> readLine(std::chrono::milliseconds limit = kProcessTimeout);
    // Everything the child writes to stdout until it closes it.
    std::string readAll();
    // Waits for the end: the exit status, or 128 + signal; -1 on time-out.
    int wait(std::chrono::milliseconds limit = kProcessTimeout);
    void kill(int signal);

private:
    pid_t pid_;
    int stdoutFd_;
    std::string buffered_;
    bool reaped_ = false;
    int status_ = -1;
};

// Runs a program with arguments; stdout is a pipe to the test, stderr goes to
// `stderrFile` (or is inherited when empty); `environment` ("NAME=VALUE") is added
// to the test's.
Result<std::unique_ptr<ChildProcess>, std::string> spawnProgram(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& stderrFile = {}, const std::vector<std::string>& environment = {});

// Whether the system tests run their boards through the PCI backend
// (VEXA_TEST_BOARD=pci).
bool boardsThroughPci();

// Board 0's state in the text of `ctl devices` ("started", "removing ...",
// "removed ..."); the whole text when it lists no board 0.
std::string firstBoardState(const std::string& devicesText);

// Forks and runs `body` in the child, whose exit status is body's result. Fork
// from a test thread while no other thread of the test runs.
Result<std::unique_ptr<ChildProcess>, std::string> spawnFunction(const std::function<int()>& body);

// Runs a program to its end: exit status, stdout text.
struct ProgramResult {
    int status = -1;
    std::string out;
};
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stderrFile = {},
                         const std::vector<std::string>& environment = {});

// One command to a board stand-in's control socket (tests/support/pci_standin):
// status and text as `ctl` gives them.
ProgramResult standInControl(const std::string& socketPath, const std::vector<std::string>& words);

class HostProcess {
public:
    // Starts vexa-devhost --root ROOT ARGS... and waits for its `ready` line.
    static Result<std::unique_ptr<HostProcess>, std::string> start(
        const std::string& root, const std::vector<std::string>& args);
    ~HostProcess();  // stop() when still running

    pid_t pid() const { return child_->pid(); }
    const std::string& root() const { return root_; }

    // SIGTERM, then waits: the exit status (0 for a clean end), -1 on time-out.
    int stop();
    // The host's stderr so far.
    std::string stderrText() const;
    // `vexa-devhost --root ROOT ctl WORDS...`: exit status and stdout (its
    // stderr goes to <root>/ctl-stderr.log).
    ProgramResult ctl(const std::vector<std::string>& words) const;
    // Link names of the enabled interfaces, in board order (from `ctl devices`).
    std::vector<std::string> interfaceLinks() const;

private:
    HostProcess(std::string root, std::string stderrFile, std::unique_ptr<ChildProcess> child)
        : root_(std::move(root)), stderrFile_(std::move(stderrFile)), child_(std::move(child)) {}
    // `ctl sim BOARD WORDS...` for a board served by a stand-in.
    ProgramResult standInCommand(const std::vector<std::string>& words) const;
    std::string root_;
    std::string stderrFile_;
    std::unique_ptr<ChildProcess> child_;
    std::vector<std::unique_ptr<ChildProcess>> standIns_;  // by board position, when through PCI
    bool stopped_ = false;
    int exitStatus_ = -1;
};

}  // namespace vexa::test
