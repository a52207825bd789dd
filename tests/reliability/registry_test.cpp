// Registry suite: many processes write the registry store at once while the test
// kills them with SIGKILL at random moments, most of them inside a transaction.
// Afterwards the database passes SQLite's integrity check and every key is whole:
// each write puts kValues stamped values and a blob into one key in one transaction
// (a new key of the writer's own and the one key all writers share), so a key that
// exists has all of them, with one stamp, and a deleted key is wholly gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry_store.h"
#include "tests/registry/temp_root.h"
#include "tests/reliability/suite.h"

namespace vexa::registry {
namespace {

constexpr int kValues = 8;  // stamped values per key, besides the blob

std::string writerKey(int writer) {
    char name[32];
    std::snprintf(name, sizeof name, "Stress\\W%02d", writer);
    return name;
}

std::string entryKey(int writer, std::uint32_t index) {
    char name[24];
    std::snprintf(name, sizeof name, "\\K%07u", index);
    return writerKey(writer) + name;
}

// The values of one write: V0..V7 all hold the stamp; the blob (of a random
// length) starts with the stamp's four bytes and continues with a pattern of it.
std::vector<NamedValue> stampedValues(std::uint32_t stamp, std::size_t blobLength) {
    std::vector<NamedValue> values;
    for (int v = 0; v < kValues; ++v) {
        values.push_back({"V" + std::to_string(v), Value::dword(stamp)});
    }
    std::vector<std::uint8_t> blob(4 + blobLength);
    for (std::size_t k = 0; k < blob.size(); ++k) {
        blob[k] = k < 4 ? static_cast<std::uint8_t>(stamp >> (8 * k))
                        : static_cast<std::uint8_t>(stamp * 31 + k);
    }
    values.push_back({"Blob", Value::binary(std::move(blob))});
    return values;
}

// Empty when the values are one whole write; otherwise what is wrong. `stamp` gets
// the stamp found.
std::string checkWhole(const std::vector<NamedValue>& values, std::uint32_t* stamp) {
    if (values.size() != kValues + 1) {
        return std::to_string(values.size()) + " values";
    }
    *stamp = values[0].value.number;
    const auto blobLength = values.back().value.bytes.size();
    if (blobLength < 4) {
        return "short blob";
    }
    const auto expected = stampedValues(*stamp, blobLength - 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!(values[i] == expected[i])) {
            return "value " + values[i].name + " not of stamp " + std::to_string(*stamp);
        }
    }
    return {};
}

// Child body: writes without end until killed. Every third write also deletes
// the writer's key written three before (its own transaction).
[[noreturn]] void writeForever(const std::filesystem::path& root, int writer, std::uint64_t seed) {
    auto store = Store::open(root);
    if (!store) {
        _exit(3);
    }
    std::mt19937_64 random(seed);
    // Continue after the keys a killed predecessor left.
    auto existing = store->listSubkeys(writerKey(writer));
    std::uint32_t first = 0;
    if (existing && !existing->empty()) {
        first = static_cast<std::uint32_t>(std::stoul(existing->back().substr(1))) + 1;
    }
    for (std::uint32_t i = first;; ++i) {
        const std::uint32_t stamp = (static_cast<std::uint32_t>(writer) << 24) | i;
        const auto values = stampedValues(stamp, random() % 16384);
        if (!store->writeKey(entryKey(writer, i), values)) {
            _exit(4);
        }
        if (!store->writeKey("Stress\\Shared", values)) {
            _exit(5);
        }
        if (i % 3 == 0 && i >= 3 && !store->deleteKey(entryKey(writer, i - 3))) {
            _exit(6);
        }
    }
}

pid_t startWriter(const std::filesystem::path& root, int writer, std::uint64_t seed) {
    const pid_t pid = fork();
    if (pid == 0) {
        writeForever(root, writer, seed);
    }
    return pid;
}

TEST(RegistryStress, WritersKilledInTransactionsLeaveTheDatabaseWhole) {
    reliability::Figures figures("registry");
    const int writers = reliability::pick(4, 12);
    const int kills = reliability::pick(40, 1500);
    std::mt19937_64 random(reliability::seed());
    test::TempRoot root;
    {
        // The database exists before the writers race to it.
        auto store = Store::open(root.path());
        ASSERT_TRUE(store.ok());
        ASSERT_TRUE(store->createKey("Stress").ok());
    }
    std::vector<pid_t> pids(static_cast<std::size_t>(writers));
    for (int w = 0; w < writers; ++w) {
        pids[static_cast<std::size_t>(w)] = startWriter(root.path(), w, random());
        ASSERT_GT(pids[static_cast<std::size_t>(w)], 0);
    }
    for (int k = 0; k < kills; ++k) {
        const auto w = static_cast<std::size_t>(random() % static_cast<std::uint64_t>(writers));
        // The moment of the kill is what is random here: the writer runs for a
        // random while first.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ASSERT_EQ(kill(pids[w], SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pids[w], &status, 0), pids[w]);
        ASSERT_TRUE(WIFSIGNALED(status))
            << "writer " << w << " ended by itself with status " << WEXITSTATUS(status) << " (seed "
            << reliability::seed() << ")";
        pids[w] = startWriter(root.path(), static_cast<int>(w), random());
        ASSERT_GT(pids[w], 0);
        figures.count();
    }
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((root.path() / kDatabaseName).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    std::string integrity;
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** columns, char**) {
            *static_cast<std::string*>(out) += columns[0] ? columns[0] : "null";
            return 0;
        },
        &integrity, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(integrity, "ok") << "seed " << reliability::seed();

    auto store = Store::open(root.path());
    ASSERT_TRUE(store.ok());
    std::size_t keys = 0;
    std::uint64_t writes = 0;  // each writer's next index: the writes that committed
    for (int w = 0; w < writers; ++w) {
        auto names = store->listSubkeys(writerKey(w));
        ASSERT_TRUE(names.ok());
        if (!names->empty()) {
            writes += std::stoul(names->back().substr(1)) + 1;
        }
        for (const auto& name : *names) {
            const std::string path = writerKey(w) + "\\" + name;
            auto values = store->listValues(path);
            ASSERT_TRUE(values.ok()) << path;
            std::uint32_t stamp = 0;
            EXPECT_EQ(checkWhole(*values, &stamp), "") << path << " seed " << reliability::seed();
            EXPECT_EQ(stamp, (static_cast<std::uint32_t>(w) << 24) |
                                 static_cast<std::uint32_t>(std::stoul(name.substr(1))))
                << path;
            ++keys;
        }
    }
    auto shared = store->listValues("Stress\\Shared");
    ASSERT_TRUE(shared.ok());
    std::uint32_t stamp = 0;
    EXPECT_EQ(checkWhole(*shared, &stamp), "") << "seed " << reliability::seed();
    figures.detail("writers=" + std::to_string(writers) + ",keys=" + std::to_string(keys) +
                   ",writes=" + std::to_string(writes) + ",integrity=" + integrity);
}

}  // namespace
}  // namespace vexa::registry
