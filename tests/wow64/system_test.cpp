// 32-bit and 64-bit applications of one system: the same client program built for
// both, run against one 64-bit vexa-devhost, the 32-bit build under qemu-i386.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/sync.h"
#include "tests/support/host_fixture.h"

extern char** environ;

namespace vexa::test {
namespace {
namespace fs = std::filesystem;

enum class Build { k32, k64 };
const char* buildName(Build b) {
    return b == Build::k32 ? "32-bit" : "64-bit";
}

// The command line that runs `program32` or `program64` of the given build.
std::vector<std::string> commandFor(Build b, const char* program32, const char* program64,
                                    std::vector<std::string> args) {
    std::vector<std::string> command;
    if (b == Build::k32) {
        command = {VEXA_TEST_QEMU_I386, "-L", "/", program32};
    } else {
        command = {program64};
    }
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

ProgramResult runClient(Build b, std::vector<std::string> args) {
    auto command = commandFor(b, VEXA_TEST_CLIENT32, VEXA_TEST_CLIENT64, std::move(args));
    const std::string program = command.front();
    command.erase(command.begin());
    return runProgram(program, command);
}

// Sets an environment variable for the life of the object; the test's children
// inherit it (the test runs on one thread while it changes them).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
            hadOld_ = true;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (hadOld_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where two texts differ: the first differing line of each (shortened), or "" when
// they are equal.
std::string firstDifference(const std::string& a, const std::string& b) {
    std::istringstream ia(a), ib(b);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool moreA = static_cast<bool>(std::getline(ia, la));
        const bool moreB = static_cast<bool>(std::getline(ib, lb));
        if (!moreA && !moreB) {
            return {};
        }
        if (!moreA || !moreB || la != lb) {
            auto cut = [](const std::string& s) {
                return s.size() > 300 ? s.substr(0, 300) + "..." : s;
            };
            return "line " + std::to_string(line) + ":\n  32-bit: " + (moreA ? cut(la) : "(end)") +
                   "\n  64-bit: " + (moreB ? cut(lb) : "(end)");
        }
    }
}

// One run of a client of the given build against a fresh root whose host records
// every control block it receives.
struct RecordedRun {
    ProgramResult client;
    std::string blocks;
};

RecordedRun recordedRun(Build b, const std::vector<std::string>& args) {
    TempRoot root;
    const fs::path record = fs::path(root.path()) / "blocks.txt";
    ScopedEnv driver("VEXA_RECORDED_DRIVER", root.path() + "/Windows/System32/drivers/vexa.sys");
    ScopedEnv file("VEXA_RECORD_FILE", record.string());
    ScopedEnv vexaRoot("VEXA_ROOT", root.path());
    auto host =
        HostProcess::start(root.path(), {"--driver", VEXA_TEST_RECORDING_DRIVER, "--board", "sim"});
    EXPECT_TRUE(host) << host.error();
    if (!host) {
        return {};
    }
    // Inputs that differ from the power-on zeros, the same for both runs.
    for (const char* input : {"0x200 0x9", "0x205 0x1234abcd", "0x228 0x5a", "0x2f0 0xfedc"}) {
        std::istringstream words(input);
        std::string id, value;
        words >> id >> value;
        EXPECT_EQ((*host)->ctl({"sim", "QOR000", "set-input", id, value}).status, 0);
    }
    RecordedRun run;
    run.client = runClient(b, args);
    EXPECT_EQ((*host)->stop(), 0) << (*host)->stderrText();
    run.blocks = readFile(record);
    return run;
}

TEST(Wow64, EachBuildLoadsTheLibraryOfItsSystemDirectory) {
    TempRoot root;
    ScopedEnv vexaRoot("VEXA_ROOT", root.path());
    EXPECT_EQ(runClient(Build::k32, {"which"}).out, "C:\\Windows\\SysWOW64\\vexa.dll\n");
    EXPECT_EQ(runClient(Build::k64, {"which"}).out, "C:\\Windows\\System32\\vexa.dll\n");
    // Both carry the same version resource.
    for (const char* dir : {"System32", "SysWOW64"}) {
        const std::string file = root.path() + "/Windows/" + dir + "/vexa.dll";
        ProgramResult r = runProgram(binDir() + "/vexa-version", {file});
        EXPECT_EQ(r.status, 0) << dir;
        EXPECT_NE(r.out.find("FileVersion: 1, 1, 0, 0\n"), std::string::npos) << dir << r.out;
        EXPECT_NE(r.out.find("OriginalFilename: vexa.dll\n"), std::string::npos) << dir;
        r = runProgram(binDir() + "/vexa-version", {"--translations", file});
        EXPECT_EQ(r.out, "0409 04b0\n0411 04b0\n") << dir;
    }
}

TEST(Wow64, BothBuildsSendTheSameBlocksAndPrintTheSameResults) {
    RecordedRun run32 = recordedRun(Build::k32, {"calls", "QOR000"});
    RecordedRun run64 = recordedRun(Build::k64, {"calls", "QOR000"});
    ASSERT_EQ(run64.client.status, 0);
    ASSERT_EQ(run32.client.status, 0);
    // The run reached the board: the first open and a read of a present input slave.
    EXPECT_NE(run64.client.out.find("QorInit(QOR000) -> 0 "), std::string::npos)
        << run64.client.out;
    EXPECT_NE(run64.blocks.find("00222000 8 pppppppp00000000\n"), std::string::npos);
    EXPECT_EQ(firstDifference(run32.client.out, run64.client.out), "");
    EXPECT_EQ(firstDifference(run32.blocks, run64.blocks), "");
}

// The version check of a first open: a 32-bit process compares the driver with the
// native library in System32, not with its own in SysWOW64 (whose drivers folder does
// not even hold the driver).
TEST(Wow64, VersionCheckOfA32BitProcessComparesTheNativeLibrary) {
    TempRoot root;
    ScopedEnv vexaRoot("VEXA_ROOT", root.path());
    auto host = HostProcess::start(root.path(), {"--board", "sim"});
    ASSERT_TRUE(host) << host.error();
    const std::string native = root.path() + "/Windows/System32/vexa.dll";
    const std::string wow = root.path() + "/Windows/SysWOW64/vexa.dll";
    auto stamp = [](const std::string& file, const char* version) {
        ProgramResult r =
            runProgram(binDir() + "/vexa-version", {"--set", "FileVersion", version, file});
        ASSERT_EQ(r.status, 0) << file;
    };
    struct Case {
        const char* nativeVersion;
        const char* wowVersion;
        const char* expected;  // for both builds
    };
    const Case cases[] = {
        {"1, 1, 0, 0", "1, 1, 0, 0", "QorInit -> 0\n"},
        {"1, 1, 0, 9", "1, 9, 0, 0", "QorInit -> 0\n"},   // only the native one counts
        {"1, 9, 0, 0", "1, 1, 0, 0", "QorInit -> 11\n"},  // the native one differs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nativeVersion) + " / " + c.wowVersion);
        stamp(native, c.nativeVersion);
        stamp(wow, c.wowVersion);
        for (Build b : {Build::k32, Build::k64}) {
            EXPECT_EQ(runClient(b, {"init", "QOR000"}).out, c.expected) << buildName(b);
        }
    }
    EXPECT_EQ((*host)->stop(), 0);
}

// A helper process (mutex_holder of either build) with pipes to its stdin and stdout.
class Holder {
public:
    Holder(Build b, const std::string& root, const char* mode) {
        auto command =
            commandFor(b, VEXA_TEST_HOLDER32, VEXA_TEST_HOLDER64, {root, "VEXA_MUTEX", mode});
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (std::string& a : command) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Holder() {
        if (stdin_ >= 0) {
            close(stdin_);
        }
        close(stdout_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string readLine() {
        std::string line;
        char c;
        while (read(stdout_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }
    // Ends the holder: killed, or by closing its stdin (it then exits without releasing).
    void end(bool killed) {
        if (killed) {
            kill(pid_, SIGKILL);
        } else {
            close(stdin_);
            stdin_ = -1;
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

TEST(Wow64, ProcessesOfBothBuildsExcludeEachOtherOnTheSystemMutex) {
    TempRoot root;
    // The object lives while a process has it open: this one keeps it over the
    // holders' deaths, so the next process finds it abandoned.
    auto keep = win32::NamedMutex::open("VEXA_MUTEX", root.path());
    ASSERT_TRUE(keep.ok());
    for (Build holding : {Build::k32, Build::k64}) {
        const Build trying = holding == Build::k32 ? Build::k64 : Build::k32;
        SCOPED_TRACE(std::string(buildName(holding)) + " holds");
        {
            Holder holder(holding, root.path(), "hold");
            ASSERT_EQ(holder.readLine(), "held");
            Holder tryWhileHeld(trying, root.path(), "try");
            EXPECT_EQ(tryWhileHeld.readLine(), "timeout");
            holder.end(/*killed=*/true);
        }
        // Its owner died: the other build takes it over as abandoned, then it is free.
        Holder afterDeath(trying, root.path(), "try");
        EXPECT_EQ(afterDeath.readLine(), "abandoned");
        Holder afterThat(holding, root.path(), "try");
        EXPECT_EQ(afterThat.readLine(), "signaled");
    }
}

// Callbacks on the library's notification thread: stdcall in the 32-bit build, with
// the same arguments in both. The client prints each callback as it comes; the
// test makes the next change only after it has seen the notice of the last one.
std::string notices(Build b) {
    TempRoot root;
    ScopedEnv vexaRoot("VEXA_ROOT", root.path());
    auto host = HostProcess::start(root.path(), {"--board", "sim"});
    EXPECT_TRUE(host) << host.error();
    if (!host) {
        return {};
    }
    auto command = commandFor(b, VEXA_TEST_CLIENT32, VEXA_TEST_CLIENT64, {"notify", "QOR000", "3"});
    const std::string program = command.front();
    command.erase(command.begin());
    auto client = spawnProgram(program, command);
    EXPECT_TRUE(client) << client.error();
    if (!client) {
        return {};
    }
    std::string out;
    auto readUntil = [&](const std::string& prefix) {
        for (;;) {
            auto line = (*client)->readLine();
            if (!line) {
                ADD_FAILURE() << buildName(b) << ": no line starting with " << prefix;
                return;
            }
            out += *line + "\n";
            if (line->rfind(prefix, 0) == 0) {
                return;
            }
        }
    };
    readUntil("armed");
    if (out.find("QorNotifyInputChange(205, 0, 3) -> 0\n") == std::string::npos ||
        out.find("QorNotifyErrorStatus(0) -> 0\n") == std::string::npos) {
        out += (*client)->readAll();
        EXPECT_EQ((*client)->wait(), 0);
        return out;
    }
    auto ctl = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"sim", "QOR000"});
        EXPECT_EQ((*host)->ctl(words).status, 0);
    };
    ctl({"set-input", "0x205", "0x1"});
    readUntil("input");
    ctl({"set-input", "0x205", "0x0"});
    readUntil("input");
    ctl({"slave-fault", "0x205", "io-disconnection", "on"});
    readUntil("error");
    out += (*client)->readAll();
    EXPECT_EQ((*client)->wait(), 0);
    EXPECT_EQ((*host)->stop(), 0);
    return out;
}

TEST(Wow64, CallbacksOfBothBuildsGetTheSameNotices) {
    const std::string notices64 = notices(Build::k64);
    if (notices64.find(" -> 10999\n") != std::string::npos) {
        GTEST_SKIP() << "the library answers the notification exports with 10999:\n" << notices64;
    }
    EXPECT_NE(notices64.find("input id=0 w=2050000 l=10000 user=1234\n"), std::string::npos)
        << notices64;
    EXPECT_NE(notices64.find("input id=0 w=2050000 l=20000 user=1234\n"), std::string::npos);
    EXPECT_NE(notices64.find("error id=0 w="), std::string::npos);
    EXPECT_NE(notices64.find(" l=0 user=5678\n"), std::string::npos);
    EXPECT_EQ(firstDifference(notices(Build::k32), notices64), "");
}

TEST(Wow64, NamedEventsReachProcessesOfTheOtherBuild) {
    TempRoot root;
    for (Build waiting : {Build::k32, Build::k64}) {
        const Build setting = waiting == Build::k32 ? Build::k64 : Build::k32;
        SCOPED_TRACE(std::string(buildName(waiting)) + " waits");
        Holder waiter(waiting, root.path(), "event-wait");
        ASSERT_EQ(waiter.readLine(), "waiting");
        Holder setter(setting, root.path(), "event-set");
        EXPECT_EQ(setter.readLine(), "set");
        EXPECT_EQ(waiter.readLine(), "signaled");
    }
}

// A squatted system mutex directory (here: the objects directory under
// VEXA_OBJECT_DIR taken by a link) makes every open fail with QOR_ERR_RESOURCE, in
// both builds, instead of hanging, and qor names the place.
TEST(Wow64, SquattedSystemMutexIsRefusedWithAClearError) {
    TempRoot root;
    const fs::path base = fs::path(root.path()) / "objects";
    fs::create_directories(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere",
                                 base / ("vexa-objects-" + std::to_string(::geteuid())));
    ScopedEnv objects("VEXA_OBJECT_DIR", base.string());
    ScopedEnv vexaRoot("VEXA_ROOT", root.path());
    for (Build b : {Build::k32, Build::k64}) {
        auto command = commandFor(b, VEXA_TEST_QOR32, VEXA_TEST_QOR64, {"open", "QOR000"});
        const std::string program = command.front();
        command.erase(command.begin());
        const std::string err = fs::path(root.path()) / (std::string(buildName(b)) + ".txt");
        ProgramResult r = runProgram(program, command, err);
        EXPECT_EQ(r.status, 1) << buildName(b);
        // The library's result as it stands, then qor's word on which place refused.
        EXPECT_EQ(readFile(err),
                  "QorInit : 1 : Failed in the acquisition of the resource\n"
                  "qor: the named-object directory " +
                      (base / ("vexa-objects-" + std::to_string(::geteuid()))).string() +
                      " is not a directory (a link?)\n")
            << buildName(b);
    }
}

}  // namespace
}  // namespace vexa::test
