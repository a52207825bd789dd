// Threads of one process opening and closing boards at once: the system mutex keeps
// the table, the reference counts and the driver's view consistent.
#include <gtest/gtest.h>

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
            // Even threads use QOR000 and odd threads use QOR001, so two threads open and close
            // each board at the same time. The index t % 2 in the name query matches the board
            // index that addBoard gave each name.
            const char* name = (t % 2 == 0) ? "QOR000" : "QOR001";
            char device[100], model[100];
            for (int i = 0; i < kRounds; ++i) {
                std::int16_t id = -1;
                // The || chain stops at the first call that fails, so a failed init skips exit and
                // the query, and each round adds at most one failure.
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
    // Over every round of every thread, equal counts of the two control codes show that each open
    // that reached the driver was closed again.
    EXPECT_EQ(count(IOCTL_VEXA_INIT), count(IOCTL_VEXA_EXIT));
    EXPECT_TRUE(sys.devices.openHandles.empty());
    EXPECT_FALSE(lib->table().slots[0].open());
    EXPECT_FALSE(lib->table().slots[1].open());
}

}  // namespace
}  // namespace vexa::dll
