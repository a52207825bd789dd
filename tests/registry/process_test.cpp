// The store across real processes: a writer killed at a random moment, and several
// processes with several threads each writing and reading the same keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry_store.h"
#include "tests/registry/temp_root.h"

namespace vexa::registry {
namespace {

using test::TempRoot;

// The values every crash-test key gets, all written in one call.
std::vector<NamedValue> crashValues(std::uint32_t i) {
    // Each byte is (i + k) cut to 8 bits, so every key has its own blob. For i = 3 the bytes run
    // 3, 4, ..., 255, 0, 1, ... A blob that was only partly written no longer matches
    // crashValues(i).
    std::vector<std::uint8_t> blob(8192);
    for (std::size_t k = 0; k < blob.size(); ++k)
        blob[k] = static_cast<std::uint8_t>(i + k);
    // Tail is ~i, so it must agree with Index. A key whose Index is 5 must have a Tail of
    // 0xFFFFFFFA. This lets the final comparison catch a key where only some of its values landed.
    return {{"Index", Value::dword(i)},
            {"Name", Value::sz("key-" + std::to_string(i))},
            {"Blob", Value::binary(std::move(blob))},
            {"Tail", Value::dword(~i)}};
}

std::string crashKey(std::uint32_t i) {
    char name[32];
    // A zero-padded seven-digit number gives each i its own name, so i = 42 yields
    // "Crash\K0000042". Rounds start at round * 1000000, which still fits in seven digits for the
    // three rounds.
    std::snprintf(name, sizeof name, "Crash\\K%07u", i);
    return name;
}

// Child body: writes keys without end until it is killed. Never returns.
[[noreturn]] void writeForever(const std::filesystem::path& root, std::uint32_t first) {
    // The child opens its own Store after fork instead of using the parent's observer connection.
    auto store = Store::open(root);
    // Any normal exit, with code 3, 4 or 5, fails the parent's WIFSIGNALED check, so a writer that
    // gives up is reported rather than counted as killed.
    if (!store)
        _exit(3);
    // The loop has no end condition; only the parent's SIGKILL stops it.
    for (std::uint32_t i = first;; ++i) {
        if (!store->writeKey(crashKey(i), crashValues(i)))
            _exit(4);
        // A and B are always written equal in one call. If a write were cut off between them they
        // would differ, and the final check would see it.
        if (!store->writeKey("Crash\\Pair", {{"A", Value::dword(i)}, {"B", Value::dword(i)}})) {
            _exit(5);
        }
    }
}

// Counts direct subkeys of Crash, including Pair once it exists. Before the first write Crash is
// missing, keyInfo fails and the count is 0.
std::uint32_t countKeys(Store& store) {
    auto info = store.keyInfo("Crash");
    return info ? info->subkeys : 0;
}

TEST(RegistryCrashTest, WriterKilledMidWriteLeavesEveryKeyWhole) {
    TempRoot root;
    // The parent opens its connection before any child. It keeps polling while a writer commits,
    // so reads run alongside another process's writes.
    auto observer = Store::open(root.path());
    ASSERT_TRUE(observer.ok());
    for (std::uint32_t round = 0; round < 3; ++round) {
        // The count is taken fresh each round, so the wait threshold is relative to what earlier
        // rounds left behind.
        std::uint32_t before = countKeys(*observer);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            writeForever(root.path(), round * 1000000);
        // Let it get well into its writing, then kill it wherever it is.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The threshold grows by round: 30, then 50, then 70 new subkeys past before. The 120 s
        // deadline ends the wait even if the writer is slow, and the kill happens either way.
        while (countKeys(*observer) < before + 30 + 20 * round &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // SIGKILL cannot be caught, so the writer gets no chance to finish or roll back whatever
        // write it is in.
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, status " << status;
    }

    auto store = Store::open(root.path());
    ASSERT_TRUE(store.ok());
    auto keys = store->listSubkeys("Crash");
    ASSERT_TRUE(keys.ok());
    // With no timeouts the three rounds add at least 30 + 50 + 70 = 150 subkeys. The test asks
    // only for 90.
    ASSERT_GE(keys->size(), 90u);
    for (const std::string& key : *keys) {
        // Pair holds A and B rather than Index, so it is checked on its own below.
        if (key == "Pair")
            continue;
        // The expected name and values are rebuilt from the stored Index. A key whose name and
        // Index disagree, or one with a partial value set, fails.
        auto index = store->queryValue("Crash\\" + key, "Index");
        ASSERT_TRUE(index.ok()) << key;
        EXPECT_EQ(crashKey(index->number), "Crash\\" + key);
        // The comparison is ordered, so values must also come back in the order writeKey was given
        // them.
        EXPECT_EQ(store->listValues("Crash\\" + key).value(), crashValues(index->number)) << key;
    }
    auto pair = store->listValues("Crash\\Pair").value();
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0].value, pair[1].value);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root.path() / kDatabaseName).c_str(), &db), SQLITE_OK);
    std::string verdict;
    // integrity_check returns one text row per finding. The callback joins every row into verdict
    // and returns 0 to keep going, so a healthy file leaves exactly "ok".
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** row, char**) {
            *static_cast<std::string*>(out) += row[0] ? row[0] : "";
            return 0;
        },
        &verdict, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(verdict, "ok");
}

// Four processes with two threads each give eight writers, each running 60 rounds.
constexpr int kProcesses = 4;
constexpr int kThreads = 2;
constexpr int kRounds = 60;

// One thread of a child: its own keys, and the key that every thread rewrites.
// Returns an empty text or what went wrong.
std::string mixedWork(Store& store, int writer) {
    const std::string own = "Shared\\W" + std::to_string(writer);
    for (int j = 0; j < kRounds; ++j) {
        // The id is unique per writer and round because j stays under 1000. Writer 3 in round 7
        // gets 3007.
        auto id = static_cast<std::uint32_t>(writer * 1000 + j);
        if (!store.writeKey(own + "\\K" + std::to_string(j),
                            {{"A", Value::dword(id)}, {"B", Value::dword(id)}})) {
            return "writeKey own";
        }
        // All eight writers overwrite Common, each setting Writer and Echo to the same id in one
        // call.
        if (!store.writeKey("Shared\\Common",
                            {{"Writer", Value::dword(id)}, {"Echo", Value::dword(id)}})) {
            return "writeKey common";
        }
        auto common = store.listValues("Shared\\Common");
        if (!common)
            return std::string("listValues: ") + errorText(common.error());
        // A reader in any thread or process must see both values equal. A mismatch means it saw
        // parts of two different writes.
        if (common->size() != 2 || common->at(0).value != common->at(1).value) {
            return "common key seen half-written";
        }
        auto names = store.listSubkeys("Shared");
        if (!names)
            return std::string("listSubkeys: ") + errorText(names.error());
        // Other writers add subkeys while this walk runs. Only break (on NoMoreItems) or a return
        // on any other error leaves the loop.
        for (std::uint32_t k = 0;; ++k) {
            auto name = store.enumKey("Shared", k);
            if (!name) {
                if (name.error() != Error::NoMoreItems)
                    return "enumKey";
                break;
            }
        }
    }
    return {};
}

[[noreturn]] void childMain(const std::filesystem::path& root, int process) {
    auto store = Store::open(root);
    if (!store) {
        std::fprintf(stderr, "child %d: open: %s\n", process, errorText(store.error()));
        _exit(3);
    }
    // One result slot per thread, so threads never write to the same string.
    std::string failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Both threads share one Store. process * kThreads + t numbers the writers 0 to 7 with no
        // repeats across processes.
        threads.emplace_back([&, t] { failures[t] = mixedWork(*store, process * kThreads + t); });
    }
    for (auto& th : threads)
        th.join();
    for (const auto& f : failures) {
        if (!f.empty()) {
            std::fprintf(stderr, "child %d: %s\n", process, f.c_str());
            _exit(4);
        }
    }
    _exit(0);
}

TEST(RegistryConcurrencyTest, ProcessesAndThreadsShareOneDatabase) {
    TempRoot root;  // no database yet: the children race to create it
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            childMain(root.path(), p);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // EXPECT rather than ASSERT, so every child is still reaped when one of them fails.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    auto store = Store::open(root.path());
    ASSERT_TRUE(store.ok());
    // Eight writer subtrees plus Common make nine subkeys.
    EXPECT_EQ(store->listSubkeys("Shared").value().size(), kProcesses * kThreads + 1u);
    for (int w = 0; w < kProcesses * kThreads; ++w) {
        const std::string own = "Shared\\W" + std::to_string(w);
        ASSERT_EQ(store->keyInfo(own).value().subkeys, static_cast<std::uint32_t>(kRounds));
        auto v = store->listValues(own + "\\K7").value();
        ASSERT_EQ(v.size(), 2u);
        // K7 of writer w must hold w * 1000 + 7; for writer 5 that is 5007.
        EXPECT_EQ(v[0].value, Value::dword(static_cast<std::uint32_t>(w * 1000 + 7)));
    }
}

}  // namespace
}  // namespace vexa::registry
