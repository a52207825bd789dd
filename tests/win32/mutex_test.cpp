/*
 * Tests NamedMutex: recursive ownership per thread, ownership shared by all handles of one name,
 * refusal of release by non-owners, abandonment when an owning thread or process ends, and names
 * kept apart by root and by letter case. Cross-process cases spawn the mutex_holder helper through
 * Child and read one outcome line from its stdout per step. ObjectDirectoryTest points
 * VEXA_OBJECT_DIR at a temporary base and checks the per-user directory and object files behind
 * the mutexes. It covers their modes and owner, their removal with the last handle, and the
 * refusal of links, loose modes, other owners and files of the wrong kind or size.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/internal/shared_object.h"
#include "platform/win32/sync.h"
#include "tests/win32/temp_dir.h"

// Passed to posix_spawn so the child inherits this process's environment, including
// VEXA_OBJECT_DIR when a fixture has set it.
extern char** environ;

namespace vexa::win32 {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::TempDir;

// kNow polls once; kGenerous bounds waits that should succeed, so a hang becomes a failure;
// kBriefly gives another party time while a timeout is expected.
constexpr Timeout kNow = milliseconds(0);
constexpr Timeout kGenerous = milliseconds(60'000);
constexpr Timeout kBriefly = milliseconds(50);

// A helper process (mutex_holder) with pipes to its stdin and stdout.
class Child {
public:
    Child(const fs::path& root, const std::string& name, const char* mode) {
        int in[2], out[2];
        // O_CLOEXEC keeps these pipe ends out of every spawned child; the dup2 onto fds 0 and 1
        // gives the child copies without that flag. If a write end of the stdin pipe leaked into a
        // child, closing it here would never bring end-of-file to the holder.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string rootArg = root.string();
        // The arguments follow mutex_holder's ROOT NAME mode order; the casts only satisfy
        // posix_spawn's char* array type.
        char* argv[] = {const_cast<char*>(MUTEX_HOLDER), rootArg.data(),
                        const_cast<char*>(name.c_str()), const_cast<char*>(mode), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, MUTEX_HOLDER, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends, so closing stdin_ alone delivers end-of-file to the
        // child, and stdout_ reaches end-of-file once the child has exited.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Kills and reaps a child that is still running, for example a holder never ended; after end()
    // pid_ is -1 and this step is skipped.
    ~Child() {
        closeStdin();
        if (stdout_ >= 0)
            close(stdout_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Reads byte by byte up to the newline, and returns what it has on end-of-file or error, so a
    // child that died yields a short or empty line that fails the comparison.
    std::string readLine() {
        std::string line;
        char c;
        while (read(stdout_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void closeStdin() {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
    }
    // Ends the child (killed, or by closing its stdin) and reaps it.
    void end(bool killed) {
        if (killed) {
            // Either way the child does not release the mutex: SIGKILL stops it at once, and a
            // closed stdin makes the holder return from main still owning it.
            kill(pid_, SIGKILL);
        } else {
            closeStdin();
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

class NamedMutexTest : public ::testing::Test {
protected:
    // Removes both letter cases under both roots, matching the names the tests open, so no object
    // carries ownership into the next test.
    void TearDown() override {
        for (const char* n : {"VEXA_MUTEX", "vexa_mutex"}) {
            NamedMutex::removeName(n, root_.path());
            NamedMutex::removeName(n, other_.path());
        }
    }
    // Records a failure and returns nullptr when opening fails; callers dereference the result
    // directly.
    std::unique_ptr<NamedMutex> open(const std::string& name = "VEXA_MUTEX") {
        auto m = NamedMutex::open(name, root_.path());
        EXPECT_TRUE(m.ok());
        return m.ok() ? std::move(*m) : nullptr;
    }
    // Waits on the mutex from another thread; returns that wait's outcome.
    WaitStatus waitFromOtherThread(Timeout timeout, bool release = true) {
        // -1 means not yet set; the variable is atomic because the other thread writes it.
        std::atomic<int> status{-1};
        // A new thread on each call is never the owner and opens its own handle; with release
        // false it ends while owning, which abandons the mutex.
        auto t = Thread::create([&] {
            auto m = open();
            WaitResult r = m->wait(timeout);
            if (release &&
                (r.status == WaitStatus::kSignaled || r.status == WaitStatus::kAbandoned)) {
                (void)m->release();
            }
            status = static_cast<int>(r.status);
            return 0u;
        });
        EXPECT_TRUE(t.ok());
        // Waiting for the thread to end ensures status has been stored before it is read.
        EXPECT_EQ(waitForSingle(**t, kGenerous).status, WaitStatus::kSignaled);
        return static_cast<WaitStatus>(status.load());
    }

    TempDir root_;
    TempDir other_;
};

TEST_F(NamedMutexTest, RecursiveOwnershipAndRelease) {
    auto m = open();
    EXPECT_EQ(m->wait().status, WaitStatus::kSignaled);
    // The owner's second wait succeeds at once and raises the count to 2.
    EXPECT_EQ(m->wait(kNow).status, WaitStatus::kSignaled);
    EXPECT_EQ(waitFromOtherThread(kNow), WaitStatus::kTimeout);
    EXPECT_TRUE(m->release().ok());
    // One release leaves the count at 1, so other threads still time out.
    EXPECT_EQ(waitFromOtherThread(kBriefly), WaitStatus::kTimeout) << "still owned once";
    EXPECT_TRUE(m->release().ok());
    // Both acquisitions have been released, so a third release is refused with kNotOwner.
    auto notOwner = m->release();
    ASSERT_FALSE(notOwner.ok());
    EXPECT_EQ(notOwner.error(), Error::kNotOwner);
    EXPECT_EQ(waitFromOtherThread(kNow), WaitStatus::kSignaled);
}

TEST_F(NamedMutexTest, HandlesOfOneNameShareOwnership) {
    auto a = open();
    auto b = open();
    ASSERT_EQ(a->wait().status, WaitStatus::kSignaled);
    EXPECT_EQ(b->wait(kNow).status, WaitStatus::kSignaled);  // same thread: recursion
    a.reset();                                               // closing a handle does not release
    EXPECT_EQ(waitFromOtherThread(kNow), WaitStatus::kTimeout);
    EXPECT_TRUE(b->release().ok());
    // One release per acquisition is needed, whichever handle made it.
    EXPECT_TRUE(b->release().ok());
    EXPECT_EQ(waitFromOtherThread(kNow), WaitStatus::kSignaled);
}

TEST_F(NamedMutexTest, ReleaseByAnotherThreadIsRefused) {
    auto m = open();
    ASSERT_EQ(m->wait().status, WaitStatus::kSignaled);
    std::atomic<bool> refused{false};
    auto t = Thread::create([&] {
        // The thread opens a fresh handle to the same mutex, yet release is refused because
        // ownership belongs to the thread, not the handle.
        auto r = open()->release();
        refused = !r.ok() && r.error() == Error::kNotOwner;
        return 0u;
    });
    ASSERT_TRUE(t.ok());
    waitForSingle(**t, kGenerous);
    EXPECT_TRUE(refused.load());
    EXPECT_TRUE(m->release().ok());
}

TEST_F(NamedMutexTest, ThreadEndingAsOwnerAbandonsIt) {
    auto m = open();  // the object lives on after the other thread's handle
    EXPECT_EQ(waitFromOtherThread(kNow, /*release=*/false), WaitStatus::kSignaled);
    // The other thread ended while owning; this wait takes ownership and reports kAbandoned.
    EXPECT_EQ(m->wait(kGenerous).status, WaitStatus::kAbandoned);
    EXPECT_TRUE(m->release().ok());
    // The abandoned ownership counted once, so after one release the second is refused.
    EXPECT_FALSE(m->release().ok());
    EXPECT_EQ(m->wait(kNow).status, WaitStatus::kSignaled);
    EXPECT_TRUE(m->release().ok());
}

TEST_F(NamedMutexTest, NamesAreSeparatedByRootAndLetterCase) {
    auto m = open();
    ASSERT_EQ(m->wait().status, WaitStatus::kSignaled);
    std::atomic<int> otherRoot{-1}, otherCase{-1};
    auto t = Thread::create([&] {
        // Same name under another root, and the same root with another letter case: both are
        // separate objects, free although m is held.
        auto a = NamedMutex::open("VEXA_MUTEX", other_.path());
        auto b = NamedMutex::open("vexa_mutex", root_.path());
        if (!a.ok() || !b.ok())
            return 1u;
        otherRoot = static_cast<int>((*a)->wait(kNow).status);
        otherCase = static_cast<int>((*b)->wait(kNow).status);
        (void)(*a)->release();
        (void)(*b)->release();
        return 0u;
    });
    ASSERT_TRUE(t.ok());
    waitForSingle(**t, kGenerous);
    EXPECT_EQ(otherRoot.load(), static_cast<int>(WaitStatus::kSignaled));
    EXPECT_EQ(otherCase.load(), static_cast<int>(WaitStatus::kSignaled));
    EXPECT_TRUE(m->release().ok());

    // An empty name and a 300-character name are both refused with kInvalidName.
    for (const std::string& bad : {std::string(), std::string(300, 'x')}) {
        auto r = NamedMutex::open(bad, root_.path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::kInvalidName);
    }
}

TEST_F(NamedMutexTest, ExcludesOtherProcesses) {
    auto m = open();
    ASSERT_EQ(m->wait().status, WaitStatus::kSignaled);
    // The "try" child waits with zero time and prints "timeout" while this thread owns the mutex.
    Child tryWhileHeld(root_.path(), "VEXA_MUTEX", "try");
    EXPECT_EQ(tryWhileHeld.readLine(), "timeout");
    ASSERT_TRUE(m->release().ok());
    Child tryAfter(root_.path(), "VEXA_MUTEX", "try");
    EXPECT_EQ(tryAfter.readLine(), "signaled");

    // The holder keeps ownership until its stdin closes; Child's destructor ends it when the test
    // returns.
    Child holder(root_.path(), "VEXA_MUTEX", "hold");
    ASSERT_EQ(holder.readLine(), "held");
    EXPECT_EQ(m->wait(kBriefly).status, WaitStatus::kTimeout);
}

TEST_F(NamedMutexTest, KilledHolderAbandonsItToABlockedWaiter) {
    // A holder killed with SIGKILL and a holder exiting normally after stdin closes must both
    // abandon the mutex.
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "exited");
        Child holder(root_.path(), "VEXA_MUTEX", "hold");
        ASSERT_EQ(holder.readLine(), "held");
        // A thread already blocked without time-out must get it, not hang. Its
        // handle is open before the holder ends, so the object outlives the holder.
        std::atomic<int> status{-1};
        auto m = open();
        auto waiter = Thread::create([&] {
            WaitResult r = m->wait();
            status = static_cast<int>(r.status);
            (void)m->release();
            return 0u;
        });
        ASSERT_TRUE(waiter.ok());
        holder.end(killed);
        // The thread handle becomes signaled only when the waiter has returned from its wait.
        ASSERT_EQ(waitForSingle(**waiter, kGenerous).status, WaitStatus::kSignaled);
        // The waiter released before returning, so dropping this handle leaves nothing owned.
        m.reset();
        EXPECT_EQ(status.load(), static_cast<int>(WaitStatus::kAbandoned));
        // Consistent again: the next process takes it normally.
        Child next(root_.path(), "VEXA_MUTEX", "try");
        EXPECT_EQ(next.readLine(), "signaled");
    }
}

}  // namespace
}  // namespace vexa::win32

namespace vexa::win32 {
namespace {

// The user's object directory under a private base, made and cleaned by the test.
class ObjectDirectoryTest : public ::testing::Test {
protected:
    // env_ is declared after base_, so base_ exists when its path is read here; members are built
    // in declaration order.
    ObjectDirectoryTest() : env_("VEXA_OBJECT_DIR", base_.path().c_str()) {}
    fs::path objects() const {
        // The directory is named after the effective uid, e.g. euid 1000 gives
        // "vexa-objects-1000".
        return base_.path() / ("vexa-objects-" + std::to_string(geteuid()));
    }
    fs::path objectFile(const char* kind, const char* name) const {
        return objects() / *internal::SharedObject::fileName(kind, name, root_.path());
    }
    Result<std::unique_ptr<NamedMutex>, Error> open() {
        return NamedMutex::open("VEXA_MUTEX", root_.path());
    }

    TempDir base_;
    TempDir root_;
    test::ScopedEnv env_;
};

TEST_F(ObjectDirectoryTest, ObjectsLiveInAPrivateDirectoryWhileUsed) {
    {
        auto a = open();
        ASSERT_TRUE(a.ok()) << errorName(a.error());
        auto b = open();
        ASSERT_TRUE(b.ok());
        // The directory must be mode 0700 and owned by this user, the object file mode 0600.
        struct stat st {};
        ASSERT_EQ(stat(objects().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        ASSERT_EQ(stat(objectFile("mutex", "VEXA_MUTEX").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Closes one of the two handles; the file must stay while the other is open.
        a->reset();
        EXPECT_TRUE(fs::exists(objectFile("mutex", "VEXA_MUTEX"))) << "a handle is still open";
    }
    // Leaving the block closed both handles, which removes the file.
    EXPECT_FALSE(fs::exists(objectFile("mutex", "VEXA_MUTEX"))) << "removed with the last handle";

    // Another process keeps it: closing ours leaves it in place.
    auto mine = open();
    ASSERT_TRUE(mine.ok());
    Child holder(root_.path(), "VEXA_MUTEX", "hold");
    ASSERT_EQ(holder.readLine(), "held");
    // The holder's handle keeps the file after ours closes; its normal exit, still owning, removes
    // it with the last handle.
    mine->reset();
    EXPECT_TRUE(fs::exists(objectFile("mutex", "VEXA_MUTEX")));
    holder.end(/*killed=*/false);
    EXPECT_FALSE(fs::exists(objectFile("mutex", "VEXA_MUTEX")));
}

TEST_F(ObjectDirectoryTest, SquattedDirectoryOrObjectIsRefused) {
    // Both a mutex and an event must be refused, so the check covers object kinds beyond the
    // mutex.
    auto refused = [&](const char* what) {
        auto m = open();
        ASSERT_FALSE(m.ok()) << what;
        EXPECT_EQ(m.error(), Error::kAccessDenied) << what;
        EXPECT_EQ(Event::create(true, false, "VEXAEVENT1"), nullptr) << what;
    };
    // The directory is a link to somewhere else, or open to others.
    fs::create_directory(base_.path() / "elsewhere");
    // The directory is a symbolic link, even to a directory of this user, and is refused.
    fs::create_directory_symlink(base_.path() / "elsewhere", objects());
    refused("a link");
    fs::remove(objects());
    fs::create_directory(objects());
    // Any group or other bits are refused; the trace prints the mode in decimal, e.g. 0777 appears
    // as "mode 511".
    for (mode_t mode : {0777, 0770, 0705}) {
        chmod(objects().c_str(), mode);
        refused(("mode " + std::to_string(mode)).c_str());
    }
    // Restores 0700 so that the remaining checks concern only the file.
    chmod(objects().c_str(), 0700);
    // The object file is a link, or readable by others.
    const fs::path file = objectFile("mutex", "VEXA_MUTEX");
    fs::create_symlink(base_.path() / "target", file);
    {
        auto m = open();
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error(), Error::kAccessDenied);
    }
    fs::remove(file);
    { std::ofstream(file) << std::string(32, '\0'); }
    // Mode 0644 gives others read access, which alone brings kAccessDenied.
    chmod(file.c_str(), 0644);
    {
        auto m = open();
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error(), Error::kAccessDenied);
    }
    fs::remove(file);
    // With the file gone, open creates the object itself and succeeds.
    EXPECT_TRUE(open().ok()) << "the user's own directory and object are accepted";
}

// Another user who created the directory or an object first is refused, whatever
// the modes: only a user that can hand files to another (root) can show it.
TEST_F(ObjectDirectoryTest, ObjectsOfAnotherUserAreRefused) {
    // Only root can give a file to another user with chown.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create files owned by another user";
    const uid_t other = 65534;
    fs::create_directory(objects());
    chmod(objects().c_str(), 0700);
    // The directory has the right mode 0700 but another owner, and is refused.
    ASSERT_EQ(chown(objects().c_str(), other, other), 0);
    auto m = open();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), Error::kAccessDenied);

    // Ownership goes back to root (this process's euid), so only the file's owner differs in the
    // next check.
    ASSERT_EQ(chown(objects().c_str(), 0, 0), 0);
    const fs::path file = objectFile("mutex", "VEXA_MUTEX");
    { std::ofstream(file) << std::string(32, '\0'); }
    chmod(file.c_str(), 0600);
    ASSERT_EQ(chown(file.c_str(), other, other), 0);
    m = open();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), Error::kAccessDenied);
}

TEST_F(ObjectDirectoryTest, AnObjectOfAnotherKindOrSizeIsRefused) {
    const fs::path file = objectFile("mutex", "VEXA_MUTEX");
    fs::create_directories(objects());
    chmod(objects().c_str(), 0700);
    { std::ofstream(file) << std::string(7, 'x'); }
    chmod(file.c_str(), 0600);
    auto m = open();
    ASSERT_FALSE(m.ok());
    // The owner and mode are acceptable, so a file of the wrong size is refused as kInvalidHandle
    // rather than kAccessDenied.
    EXPECT_EQ(m.error(), Error::kInvalidHandle);
    fs::remove(file);
    { std::ofstream(file) << std::string(32, 'x'); }
    chmod(file.c_str(), 0600);
    m = open();
    ASSERT_FALSE(m.ok());
    // A 32-byte file is still refused when its content is not a mutex object, so more than the
    // length is checked.
    EXPECT_EQ(m.error(), Error::kInvalidHandle);
}

}  // namespace
}  // namespace vexa::win32
