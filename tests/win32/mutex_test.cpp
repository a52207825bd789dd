#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/sync.h"
#include "tests/win32/temp_dir.h"

extern char** environ;

namespace vexa::win32 {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::TempDir;

constexpr Timeout kNow = milliseconds(0);
constexpr Timeout kGenerous = milliseconds(60'000);
constexpr Timeout kBriefly = milliseconds(50);

// A helper process (mutex_holder) with pipes to its stdin and stdout.
class Child {
public:
    Child(const fs::path& root, const std::string& name, const char* mode) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string rootArg = root.string();
        char* argv[] = {const_cast<char*>(MUTEX_HOLDER), rootArg.data(),
                        const_cast<char*>(name.c_str()), const_cast<char*>(mode), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, MUTEX_HOLDER, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        closeStdin();
        if (stdout_ >= 0)
            close(stdout_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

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
    void TearDown() override {
        for (const char* n : {"VEXA_MUTEX", "vexa_mutex"}) {
            NamedMutex::removeName(n, root_.path());
            NamedMutex::removeName(n, other_.path());
        }
    }
    std::unique_ptr<NamedMutex> open(const std::string& name = "VEXA_MUTEX") {
        auto m = NamedMutex::open(name, root_.path());
        EXPECT_TRUE(m.ok());
        return m.ok() ? std::move(*m) : nullptr;
    }
    // Waits on the mutex from another thread; returns that wait's outcome.
    WaitStatus waitFromOtherThread(Timeout timeout, bool release = true) {
        std::atomic<int> status{-1};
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
        EXPECT_EQ(waitForSingle(**t, kGenerous).status, WaitStatus::kSignaled);
        return static_cast<WaitStatus>(status.load());
    }

    TempDir root_;
    TempDir other_;
};

TEST_F(NamedMutexTest, RecursiveOwnershipAndRelease) {
    auto m = open();
    EXPECT_EQ(m->wait().status, WaitStatus::kSignaled);
    EXPECT_EQ(m->wait(kNow).status, WaitStatus::kSignaled);
    EXPECT_EQ(waitFromOtherThread(kNow), WaitStatus::kTimeout);
    EXPECT_TRUE(m->release().ok());
    EXPECT_EQ(waitFromOtherThread(kBriefly), WaitStatus::kTimeout) << "still owned once";
    EXPECT_TRUE(m->release().ok());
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
    EXPECT_TRUE(b->release().ok());
    EXPECT_EQ(waitFromOtherThread(kNow), WaitStatus::kSignaled);
}

TEST_F(NamedMutexTest, ReleaseByAnotherThreadIsRefused) {
    auto m = open();
    ASSERT_EQ(m->wait().status, WaitStatus::kSignaled);
    std::atomic<bool> refused{false};
    auto t = Thread::create([&] {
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
    EXPECT_EQ(waitFromOtherThread(kNow, /*release=*/false), WaitStatus::kSignaled);
    auto m = open();
    EXPECT_EQ(m->wait(kGenerous).status, WaitStatus::kAbandoned);
    EXPECT_TRUE(m->release().ok());
    EXPECT_FALSE(m->release().ok());
    EXPECT_EQ(m->wait(kNow).status, WaitStatus::kSignaled);
    EXPECT_TRUE(m->release().ok());
}

TEST_F(NamedMutexTest, NamesAreSeparatedByRootAndLetterCase) {
    auto m = open();
    ASSERT_EQ(m->wait().status, WaitStatus::kSignaled);
    std::atomic<int> otherRoot{-1}, otherCase{-1};
    auto t = Thread::create([&] {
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

    for (const std::string& bad : {std::string(), std::string(300, 'x')}) {
        auto r = NamedMutex::open(bad, root_.path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::kInvalidName);
    }
}

TEST_F(NamedMutexTest, ExcludesOtherProcesses) {
    auto m = open();
    ASSERT_EQ(m->wait().status, WaitStatus::kSignaled);
    Child tryWhileHeld(root_.path(), "VEXA_MUTEX", "try");
    EXPECT_EQ(tryWhileHeld.readLine(), "timeout");
    ASSERT_TRUE(m->release().ok());
    Child tryAfter(root_.path(), "VEXA_MUTEX", "try");
    EXPECT_EQ(tryAfter.readLine(), "signaled");

    Child holder(root_.path(), "VEXA_MUTEX", "hold");
    ASSERT_EQ(holder.readLine(), "held");
    EXPECT_EQ(m->wait(kBriefly).status, WaitStatus::kTimeout);
}

TEST_F(NamedMutexTest, KilledHolderAbandonsItToABlockedWaiter) {
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "exited");
        Child holder(root_.path(), "VEXA_MUTEX", "hold");
        ASSERT_EQ(holder.readLine(), "held");
        // A thread already blocked without time-out must get it, not hang.
        std::atomic<int> status{-1};
        auto waiter = Thread::create([&] {
            auto m = open();
            WaitResult r = m->wait();
            status = static_cast<int>(r.status);
            (void)m->release();
            return 0u;
        });
        ASSERT_TRUE(waiter.ok());
        holder.end(killed);
        ASSERT_EQ(waitForSingle(**waiter, kGenerous).status, WaitStatus::kSignaled);
        EXPECT_EQ(status.load(), static_cast<int>(WaitStatus::kAbandoned));
        // Consistent again: the next process takes it normally.
        Child next(root_.path(), "VEXA_MUTEX", "try");
        EXPECT_EQ(next.readLine(), "signaled");
    }
}

}  // namespace
}  // namespace vexa::win32
