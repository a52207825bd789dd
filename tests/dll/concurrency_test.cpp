// Threads of one process opening and closing boards at once: the system mutex keeps
// the table, the reference counts and the driver's view consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dll/library.h"
#include "fake_services.h"

namespace vexa::dll {
namespace {

TEST(LibraryThreads, ConcurrentInitAndExitBalance) {
    testing::FakeSystem sys;
    sys.addBoard(0, "QOR000");
    sys.addBoard(1, "QOR001");
    auto lib = sys.makeLibrary();
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char* name = (t % 2 == 0) ? "QOR000" : "QOR001";
            char device[100], model[100];
            for (int i = 0; i < kRounds; ++i) {
                std::int16_t id = -1;
                if (lib->init(name, &id) != QOR_OK || lib->exit(id) != QOR_OK ||
                    lib->queryDeviceName(t % 2, device, model) != QOR_OK) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << t;
    }
    const auto count = [&](std::uint32_t code) {
        return std::count(sys.devices.codesSent.begin(), sys.devices.codesSent.end(), code);
    };
    EXPECT_EQ(count(IOCTL_VEXA_INIT), count(IOCTL_VEXA_EXIT));
    EXPECT_TRUE(sys.devices.openHandles.empty());
    EXPECT_FALSE(lib->table().slots[0].open());
    EXPECT_FALSE(lib->table().slots[1].open());
}

// A query of a board this process does not hold registers and unregisters the
// process without the system mutex; the driver keeps one registration per process
// and board, so an init of the same board by another thread must never fall between
// the query's init and exit (its registration would go with the query's exit).
// Threads querying other boards at the same time get the answers one thread would.
TEST(LibraryThreads, QueriesNeverTakeTheRegistrationOfAnInit) {
    testing::FakeSystem sys;
    constexpr int kBoards = 4;
    for (int b = 0; b < kBoards; ++b) {
        sys.addBoard(b, "QOR00" + std::to_string(b));
    }
    // The driver's registration of the one process, per board (guarded by the fake's
    // lock); the model name tells which board a query reached.
    std::map<std::string, bool> registered;
    sys.devices.serve = [&](std::uint32_t code, void* block, std::uint32_t) {
        const std::string& path = sys.devices.openHandles[sys.devices.lastHandle];
        if (code == IOCTL_VEXA_INIT) {
            registered[path] = true;
        } else if (code == IOCTL_VEXA_EXIT) {
            registered[path] = false;
        } else if (code == IOCTL_VEXA_QUERY_DEVICE_NAME) {
            auto* name = static_cast<VEXA_DEVICE_NAME_BLOCK*>(block);
            name->modelName[0] = static_cast<std::uint16_t>('A' + path.back() - '0');
            name->modelName[1] = 0;
        }
    };
    auto lib = sys.makeLibrary();
    constexpr int kRounds = 1000;
    std::atomic<int> lostRegistrations{0};
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // holds QOR000 again and again
        for (int i = 0; i < kRounds; ++i) {
            std::int16_t id = -1;
            if (lib->init("QOR000", &id) != QOR_OK) {
                ++wrongAnswers;
                continue;
            }
            {
                std::lock_guard<std::recursive_mutex> guard(sys.devices.lock);
                if (!registered[testing::FakeRegistry::pathOf(0)]) {
                    ++lostRegistrations;
                }
            }
            if (lib->exit(id) != QOR_OK) {
                ++wrongAnswers;
            }
        }
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {  // lists every board
            for (int i = 0; i < kRounds; ++i) {
                for (int b = 0; b <= kBoards; ++b) {
                    char name[100], model[100];
                    const QorResult result = lib->queryDeviceName(b, name, model);
                    const std::string wantedName = "QOR00" + std::to_string(b);
                    const std::string wantedModel(1, static_cast<char>('A' + b));
                    if (b == kBoards
                            ? result != QOR_ERR_NO_MORE_DEVICE
                            : (result != QOR_OK || name != wantedName || model != wantedModel)) {
                        ++wrongAnswers;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(lostRegistrations.load(), 0);
    EXPECT_EQ(wrongAnswers.load(), 0);
    const auto count = [&](std::uint32_t code) {
        return std::count(sys.devices.codesSent.begin(), sys.devices.codesSent.end(), code);
    };
    EXPECT_EQ(count(IOCTL_VEXA_INIT), count(IOCTL_VEXA_EXIT));
    EXPECT_TRUE(sys.devices.openHandles.empty());
    for (const auto& [path, on] : registered) {
        EXPECT_FALSE(on) << path;
    }
    EXPECT_EQ(sys.mutexDepth, 0);
}

}  // namespace
}  // namespace vexa::dll
