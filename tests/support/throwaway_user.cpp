/*
 * Creates and removes short-lived local accounts with useradd and userdel, and runs code as them
 * in forked children. create must run as root. It builds a unique name, calls useradd quietly, and
 * looks the account up to get its uid, gid and home. run and runFunction each fork a child that
 * calls become, which sets groups, gid and then uid, before exec or the body runs. The destructor
 * deletes the account and also its home when it has one.
 */
#include "tests/support/throwaway_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace vexa::test {
namespace {

// Runs a command line quietly; true when it exits 0.
bool quietly(const std::vector<std::string>& argv) {
    // The child sends stdout and stderr to /dev/null. execvp searches PATH, and 127 reports an
    // exec failure.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> a;
        for (const std::string& s : argv) {
            a.push_back(const_cast<char*>(s.c_str()));
        }
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// In a forked child: becomes the user. False when it cannot.
bool become(const std::string& name, uid_t uid, gid_t gid, const std::string& home) {
    ::setenv("HOME", home.empty() ? "/" : home.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("USER", name.c_str(), 1);
    // Groups and gid are changed before uid, because once setuid drops root the process can no
    // longer change them.
    return ::initgroups(name.c_str(), gid) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

}  // namespace

Result<std::unique_ptr<ThrowawayUser>, std::string> ThrowawayUser::create(
    const std::vector<std::string>& groups, bool home) {
    // useradd and the later setuid calls both need root, so the error becomes a skip reason.
    if (::geteuid() != 0) {
        return Err{std::string("only root can make a throwaway user")};
    }
    static std::atomic<int> serial{0};
    // The pid plus a process-wide counter keeps names unique across parallel test processes. For
    // example, the second user made by pid 4242 is vexa-t4242-1.
    const std::string name =
        "vexa-t" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    std::vector<std::string> argv = {"useradd", "--system", "--shell", "/usr/sbin/nologin",
                                     "--user-group"};
    if (home) {
        argv.insert(argv.end(), {"--create-home", "--home-dir", "/tmp/" + name + "-home"});
    } else {
        argv.push_back("--no-create-home");
    }
    if (!groups.empty()) {
        std::string list;
        for (const std::string& g : groups) {
            // Joins the groups with commas, so {"a","b"} becomes "a,b".
            list += (list.empty() ? "" : ",") + g;
        }
        argv.push_back("--groups");
        argv.push_back(list);
    }
    argv.push_back(name);
    if (!quietly(argv)) {
        return Err{"useradd cannot make a throwaway user here (" + name + ")"};
    }
    passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) {
        // Removes the account that useradd did make, so a failed lookup leaves nothing behind.
        quietly({"userdel", name});
        return Err{"the throwaway user " + name + " cannot be looked up"};
    }
    return std::unique_ptr<ThrowawayUser>(
        new ThrowawayUser(name, pw->pw_uid, pw->pw_gid, home ? pw->pw_dir : ""));
}

ThrowawayUser::~ThrowawayUser() {
    if (home_.empty()) {
        quietly({"userdel", name_});
    } else {
        // --remove also deletes the home directory that --create-home made.
        quietly({"userdel", "--remove", name_});
    }
}

ProgramResult ThrowawayUser::run(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& stderrFile) const {
    ProgramResult r;
    int out[2];
    // On failure the default ProgramResult comes back without forking.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return r;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        if (!stderrFile.empty()) {
            // The file is opened before become, so it is created with root's rights rather than
            // the user's.
            int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            ::dup2(err, 2);
        }
        // 126 reports a failed identity switch, and 127 after execv reports a failed exec. execv
        // does not search PATH, so program needs a path.
        if (!become(name_, uid_, gid_, home_)) {
            ::_exit(126);
        }
        std::vector<char*> a = {const_cast<char*>(program.c_str())};
        for (const std::string& s : args) {
            a.push_back(const_cast<char*>(s.c_str()));
        }
        a.push_back(nullptr);
        ::execv(program.c_str(), a.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        r.out.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        // A signal death maps to 128 plus the signal number, so SIGKILL gives 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return r;
}

int ThrowawayUser::runFunction(const std::function<int()>& body) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(become(name_, uid_, gid_, home_) ? body() : 126);
    }
    int status = 0;
    // -1 when fork or waitpid fails.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vexa::test
