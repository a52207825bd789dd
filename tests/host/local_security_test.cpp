// What another local user, or a member of the host's groups, can do to a host
// run by root: each case acts as a throwaway user (skipped where none can be
// made) against a real vexa-devhost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/ipc/paths.h"
#include "platform/win32/internal/shared_object.h"
#include "platform/win32/sync.h"
#include "tests/support/host_fixture.h"
#include "tests/support/throwaway_user.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int connectTo(const std::string& path, int type) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A pid that was a process a moment ago and is gone now.
pid_t goneProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(RuntimeLock, OtherUsersCannotOpenItTheHolderIsNamedAndACleanStopRemovesIt) {
    test::TempRoot root;
    const std::string dir = *ipc::runtimeDirFor(root.path());
    const std::string lock = ipc::lockFilePath(dir);
    {
        auto host = test::HostProcess::start(
            root.path(), {"--driver", test::testDriverPath(), "--board", "empty"});
        ASSERT_TRUE(host) << host.error();
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (auto user = test::ThrowawayUser::create()) {
            // Opening is all an flock needs: nobody else may.
            EXPECT_EQ((*user)->runFunction([&] {
                const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                return fd < 0 && errno == EACCES ? 0 : 1;
            }),
                      0);
        } else {
            std::printf("[  SKIPPED ] another user's open of the lock file: %s\n",
                        user.error().c_str());
        }
        const std::string err = root.path() + "/second.txt";
        auto second = test::runProgram(
            test::devhostPath(), {"--root", root.path(), "--driver", test::testDriverPath()}, err);
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(readFile(err).find("another vexa-devhost (pid " + std::to_string((*host)->pid()) +
                                     ", vexa-devhost) is already serving this root"),
                  std::string::npos)
            << readFile(err);
        ASSERT_EQ((*host)->stop(), 0) << (*host)->stderrText();
    }
    // A clean stop leaves nothing behind.
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(dir));

    // A lock held by some other process, with the pid of a host long gone in it.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const pid_t gone = goneProcess();
    {
        std::ofstream out(lock);
        out << gone << "\n";
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR);
        char c = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const std::string err = root.path() + "/held.txt";
    auto refused = test::runProgram(
        test::devhostPath(), {"--root", root.path(), "--driver", test::testDriverPath()}, err);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(refused.status, 1);
    const std::string text = readFile(err);
    EXPECT_NE(text.find("(pid " + std::to_string(holder)), std::string::npos) << text;
    EXPECT_NE(text.find("(" + std::to_string(gone) + ") is gone"), std::string::npos) << text;
}

// A host run by root does not load a driver, or use a system root, that
// another user could have replaced: one line says which file and why.
TEST(TrustedFiles, ADriverOrRootOthersMayWriteIsRefused) {
    auto user = test::ThrowawayUser::create();
    struct Case {
        const char* name;
        std::function<void(const std::string& root, uid_t other)> spoil;
        const char* said;
        bool needsUser;
    };
    const Case cases[] = {
        {"root of another user",
         [](const std::string& root, uid_t other) { (void)!::chown(root.c_str(), other, 0); },
         "refusing system root ", true},
        {"driver of another user",
         [](const std::string& root, uid_t other) {
             (void)!::chown((root + "/Windows/System32/drivers/vexa.sys").c_str(), other, 0);
         },
         "it belongs to user vexa-t", true},
        {"driver directory the group may write",
         [](const std::string& root, uid_t) {
             ::chmod((root + "/Windows/System32/drivers").c_str(), 0775);
         },
         "/Windows/System32/drivers is writable by group", false},
        {"root everybody may write",
         [](const std::string& root, uid_t) { ::chmod(root.c_str(), 0777); },
         "it is writable by every user (mode 0777)", false},
    };
    for (const Case& c : cases) {
        if (c.needsUser && !user) {
            std::printf("[  SKIPPED ] %s: %s\n", c.name, user.error().c_str());
            continue;
        }
        test::TempRoot root;
        c.spoil(root.path(), user ? (*user)->uid() : 0);
        const std::string err =
            root.path() + "/../" + fs::path(root.path()).filename().string() + ".err";
        auto r =
            test::runProgram(test::devhostPath(), {"--root", root.path(), "--board", "empty"}, err);
        const std::string text = readFile(err);
        ::unlink(err.c_str());
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(text.find(c.said), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
        (void)!::chown(root.path().c_str(), 0, 0);
    }
}

// Another user who takes the name of a user's object directory in the shared
// /dev/shm does not keep that user from their named objects: they live in the
// user's own runtime directory, or else in the user's home.
TEST(NamedObjects, AnotherUsersSquatInTheSharedDirectoryDeniesNothing) {
    auto victim = test::ThrowawayUser::create({}, /*home=*/true);
    if (!victim) {
        GTEST_SKIP() << victim.error();
    }
    if (!fs::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm here";
    }
    test::TempRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    // The squat: root's directory (and so not the victim's) at the victim's name.
    const std::string squat = "/dev/shm/vexa-objects-" + std::to_string((*victim)->uid());
    fs::remove_all(squat);
    ASSERT_TRUE(fs::create_directory(squat));
    ::chmod(squat.c_str(), 0777);
    const std::string runtime = "/tmp/" + (*victim)->name() + "-run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), (*victim)->uid(), (*victim)->gid()), 0);
    struct Case {
        const char* name;
        const char* xdg;  // XDG_RUNTIME_DIR, or none
        std::string expected;
    };
    const Case cases[] = {
        {"with a runtime directory", runtime.c_str(), runtime + "/vexa-objects"},
        {"without one", nullptr, (*victim)->home() + "/.vexa-objects"},
    };
    for (const Case& c : cases) {
        const int status = (*victim)->runFunction([&] {
            if (c.xdg != nullptr) {
                ::setenv("XDG_RUNTIME_DIR", c.xdg, 1);
            }
            auto m = win32::NamedMutex::open("VEXA_MUTEX", root.path());
            if (!m.ok()) {
                std::printf("%s: %s\n", c.name,
                            win32::internal::SharedObject::directoryProblem().c_str());
                std::fflush(stdout);
                return 1;
            }
            return win32::internal::SharedObject::directory() == c.expected &&
                           win32::internal::SharedObject::directoryProblem().empty()
                       ? 0
                       : 2;
        });
        EXPECT_EQ(status, 0) << c.name;
    }
    // Where no place of its own is left, the problem names the place and its owner.
    const int status = (*victim)->runFunction([&] {
        ::chmod((std::string(::getenv("HOME")) + "/.vexa-objects").c_str(), 0777);
        const std::string problem = win32::internal::SharedObject::directoryProblem();
        std::printf("%s\n", problem.c_str());
        return problem.find(squat + " belongs to user root (uid 0), not to you") !=
                           std::string::npos &&
                       problem.find("is open to others (mode 0777)") != std::string::npos
                   ? 0
                   : 1;
    });
    EXPECT_EQ(status, 0);
    fs::remove_all(squat);
    fs::remove_all(runtime);
}

// A user the host's sockets refuse is told which place refused and whose it is,
// besides the library's own result.
TEST(Messages, QorSaysWhichPlaceRefusedTheUser) {
    auto stranger = test::ThrowawayUser::create();
    if (!stranger) {
        GTEST_SKIP() << stranger.error();
    }
    struct Case {
        const char* name;
        std::vector<std::string> hostArgs;
        std::string said;  // with the runtime directory's path for %DIR
    };
    const Case cases[] = {
        {"runtime directory closed to others",
         {},
         "cannot reach the device host: %DIR: permission denied (it belongs to user root (uid 0)"},
        {"runtime directory of a group the user is not in",
         {"--socket-group", "daemon"},
         "cannot reach the device host: %DIR: permission denied (it belongs to user root (uid "
         "0) and group daemon"},
        {"socket of a group the user is not in",
         {"--socket-group", "daemon", "--admin-group", "adm"},
         "cannot reach the device host: permission denied: the host's socket %DIR/i-"},
    };
    for (const Case& c : cases) {
        test::TempRoot root;
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        std::vector<std::string> args = {"--board", "sim"};
        args.insert(args.end(), c.hostArgs.begin(), c.hostArgs.end());
        auto host = test::HostProcess::start(root.path(), args);
        ASSERT_TRUE(host) << host.error();
        const std::string dir = *ipc::runtimeDirFor(root.path());
        std::string said = c.said;
        said.replace(said.find("%DIR"), 4, dir);
        const std::string err = root.path() + "/qor-err.txt";
        // The library's result (its code is its own), then what refused the user.
        const std::string qor = test::binDir() + "/qor";
        auto r = (*stranger)->run(
            "/usr/bin/env", {"VEXA_ROOT=" + root.path(), qor, "read", "QOR000", "0x200"}, err);
        const std::string text = readFile(err);
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_NE(text.find("QorInit : 100"), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find("qor: " + said), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find("; you are " + (*stranger)->name()), std::string::npos)
            << c.name << ": " << text;
        EXPECT_EQ((*host)->stop(), 0);
    }
    // A registry the user may not write: vexa-reg says whose file it is.
    test::TempRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string reg = test::binDir() + "/vexa-reg";
    const std::vector<std::string> set = {"--root", root.path(), "set", "HKLM\\SOFTWARE\\X",
                                          "v",      "dword",     "1"};
    ASSERT_EQ(test::runProgram(reg, set).status, 0);
    const std::string err = root.path() + "/reg-err.txt";
    EXPECT_NE((*stranger)->run(reg, set, err).status, 0);
    const std::string text = readFile(err);
    EXPECT_NE(text.find("registry I/O error (permission denied: " + root.path() +
                        "/registry.db belongs to uid 0, mode "),
              std::string::npos)
        << text;
}

// --socket-group opens the device interfaces only; --admin-group the operator
// commands; the simulation commands stay with the host's own user.
TEST(ControlSocket, ServesItsOwnerAndTheAdminGroupOnly) {
    auto member = test::ThrowawayUser::create({"daemon"});
    auto admin = test::ThrowawayUser::create({"adm"});
    if (!member || !admin) {
        GTEST_SKIP() << (member ? admin.error() : member.error());
    }
    test::TempRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // others may name the root
    auto host = test::HostProcess::start(
        root.path(), {"--board", "sim", "--socket-group", "daemon", "--admin-group", "adm"});
    ASSERT_TRUE(host) << host.error();
    const std::string dir = *ipc::runtimeDirFor(root.path());
    const std::string control = ipc::controlSocketPath(dir);
    struct stat st {};
    ASSERT_EQ(::stat(control.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    auto links = (*host)->interfaceLinks();
    ASSERT_FALSE(links.empty());
    const std::string iface = *ipc::interfaceSocketFor(root.path(), links[0]);

    const std::string err = root.path() + "/ctl-err.txt";
    auto ctl = [&](const test::ThrowawayUser& u, const std::vector<std::string>& words) {
        std::vector<std::string> args = {"--root", root.path(), "ctl"};
        args.insert(args.end(), words.begin(), words.end());
        return u.run(test::devhostPath(), args, err);
    };
    // A member of the socket group opens the device, but has no control socket.
    EXPECT_EQ((*member)->runFunction([&] {
        const int fd = connectTo(iface, SOCK_SEQPACKET);
        return fd >= 0 ? 0 : 1;
    }),
              0);
    EXPECT_EQ(ctl(**member, {"sim", "0", "set-input", "0x200", "1"}).status, 1);
    std::string text = readFile(err);
    EXPECT_NE(text.find("permission denied: the host's socket " + control), std::string::npos)
        << text;
    EXPECT_NE(text.find("mode 0660"), std::string::npos) << text;
    // The admin group runs the operator commands, not the simulation ones.
    auto devices = ctl(**admin, {"devices"});
    EXPECT_EQ(devices.status, 0) << readFile(err);
    EXPECT_NE(devices.out.find("board 0"), std::string::npos) << devices.out;
    EXPECT_EQ(ctl(**admin, {"sim", "0", "set-input", "0x200", "1"}).status, 1);
    text = readFile(err);
    EXPECT_NE(text.find("permission denied: 'sim' is for the host's own user"), std::string::npos)
        << text;
    // The owner runs them all.
    EXPECT_EQ((*host)->ctl({"sim", "0", "dump"}).status, 0);
    EXPECT_EQ((*host)->stop(), 0) << (*host)->stderrText();
}

}  // namespace
}  // namespace vexa
