// The listing, data requests, edge recording and the fetches of a notification loop
// at the same time, in real time with threaded delivery: the listing runs without the
// device lock, yet none of its directory reads picks up another access's word, and
// the records the interrupt service writes reach the fetching process intact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/slave_list.h"
#include "tests/driver_board/device_fixture.h"

namespace vexa::driver::test {
namespace {

// The device starts in virtual time (its start waits for the board's directory
// refresh: in real time a loaded machine could take longer between the command and
// its first poll than the refresh itself, and the start would end without a
// directory); then the race runs in real time with threaded delivery, the board's
// time going on from where the start left it.
class NotificationRaceTest : public DeviceOnBoardFixture {
protected:
    board::BoardOptions raceOptions() {
        board::BoardOptions options = boardOptions();
        options.clock = [this] { return kernel::nowNanoseconds() - realTimeOffset_.load(); };
        return options;
    }
    void startThenRunInRealTime(const board::BusDescription& bus, board::BoardOptions options,
                                bool interrupt = true) {
        ASSERT_NO_FATAL_FAILURE(startDevice(bus, std::move(options), interrupt));
        const std::int64_t virtualNow = clock_.nowNanoseconds();
        kernel::setCurrentClock(nullptr);
        realTimeOffset_.store(kernel::nowNanoseconds() - virtualNow);
        kernel::setDeliveryMode(kernel::DeliveryMode::Threaded);
    }
    void TearDown() override {
        DeviceOnBoardFixture::TearDown();
        kernel::stopKernelThreads();
        kernel::setDeliveryMode(kernel::DeliveryMode::Manual);
    }

    std::atomic<std::int64_t> realTimeOffset_{0};  // real clock minus the board's time
};

TEST_F(NotificationRaceTest, ListingDataAndEdgesInterleaveWithoutCrossedAccesses) {
    board::BusDescription bus;
    bus.settings[hw::SET_TRANSMISSION_POINTS] = hw::TP_CODE_32;
    bus.slaves = {slave(0x200, board::SlaveKind::Input, 16),
                  slave(0x014, board::SlaveKind::Output, 8)};
    board::BoardOptions options = raceOptions();
    options.timing.directoryRefreshNs = 1'000'000;
    options.timing.cycleBaseNs = 5'000;
    options.timing.cyclePerPointNs = 100;
    ASSERT_NO_FATAL_FAILURE(startThenRunInRealTime(bus, std::move(options)));
    Client& watcher = client(3001);
    Client& lister = client(3002);
    Client& reader = client(3003);
    ASSERT_EQ(notify(watcher, 0x200, 0, 3), QOR_OK);

    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (std::uint64_t v = 0; !stop.load(); ++v) {
            (void)board_->setInput(0x200, v & 1);
            board_->advanceTo(kernel::nowNanoseconds() - realTimeOffset_.load());
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::atomic<int> badData{0};
    std::thread data([&] {
        while (!stop.load()) {
            VEXA_DATA_BLOCK b{};
            b.operation = VEXA_DATA_READ;
            b.count = 1;
            b.slaveId[0] = 0x200;
            const VEXA_DATA_BLOCK back = call(top_, reader, IOCTL_VEXA_DATA, b);
            badData += back.result != QOR_OK || back.value[0] > 1;
            VEXA_ERROR_STATUS_BLOCK s{};
            badData += call(top_, reader, IOCTL_VEXA_GET_ERROR_STATUS, s).result != QOR_OK;
        }
    });
    // The library's notification loop: wait, then fetch.
    std::atomic<int> fetches{0};
    std::atomic<int> badRecords{0};
    std::thread notifications([&] {
        while (!stop.load()) {
            Sent wait = this->wait(top_, watcher);
            while (!wait.request->isFinished()) {
                if (stop.load()) {
                    kernel::cancelRequest(*wait.request);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (stop.load()) {
                break;
            }
            const std::vector<FetchedEdge> edges = fetch(watcher);
            for (std::size_t i = 0; i < edges.size(); ++i) {
                badRecords += edges[i].id != 0x200 || edges[i].point != 0;
                // One point: inside one fetch its edges alternate.
                badRecords += i > 0 && edges[i].rising == edges[i - 1].rising;
            }
            ++fetches;
        }
    });

    int listings = 0;
    int badListings = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((listings < 40 || fetches.load() < 20) && std::chrono::steady_clock::now() < deadline) {
        VEXA_SLAVE_INFO_BLOCK b{};
        b.mode = 0;
        const VEXA_SLAVE_INFO_BLOCK got = call(top_, lister, IOCTL_VEXA_GET_SLAVE_INFO, b);
        badListings += got.result != QOR_OK || got.count != 2 || got.slaveId[0] != 0x014 ||
                       got.slaveId[1] != 0x200 || got.word27[0] != 0x014 ||
                       got.word27[1] != 0x200 || got.inputPoints[1] != 16;
        ++listings;
    }
    stop.store(true);
    notifications.join();
    data.join();
    feeder.join();
    EXPECT_GE(listings, 40);
    EXPECT_GE(fetches.load(), 20) << "edges were rarely recorded";
    EXPECT_EQ(badListings, 0);
    EXPECT_EQ(badData.load(), 0);
    EXPECT_EQ(badRecords.load(), 0);
}

// Without an interrupt nothing but the device lock keeps two requests' accesses
// apart: the listing's reads, made while other requests take the lock in between,
// still each find their own word.
TEST_F(NotificationRaceTest, ListingReadsStayIndivisibleWithoutAnInterrupt) {
    board::BusDescription bus;
    bus.slaves = {slave(0x200, board::SlaveKind::Input, 16),
                  slave(0x014, board::SlaveKind::Output, 8)};
    ASSERT_NO_FATAL_FAILURE(startThenRunInRealTime(bus, raceOptions(), false));
    Client& lister = client(3002);
    Client& reader = client(3003);
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<int> badData{0};
    std::thread data([&] {
        while (!stop.load()) {
            VEXA_RAW_DATA_BLOCK raw{};
            badData += call(top_, reader, IOCTL_VEXA_ECHO_BACK_RAW_DATA, raw).result != QOR_OK;
            ++served;
        }
    });
    int badListings = 0;
    for (int i = 0; i < 40; ++i) {
        VEXA_SLAVE_INFO_BLOCK b{};
        const VEXA_SLAVE_INFO_BLOCK got = call(top_, lister, IOCTL_VEXA_GET_SLAVE_INFO, b);
        badListings += got.result != QOR_OK || got.count != 2 || got.slaveId[0] != 0x014 ||
                       got.slaveId[1] != 0x200 || got.word27[0] != 0x014 || got.word27[1] != 0x200;
    }
    stop.store(true);
    data.join();
    EXPECT_GT(served.load(), 40) << "the data requests did not run alongside";
    EXPECT_EQ(badListings, 0);
    EXPECT_EQ(badData.load(), 0);
}

// The bus processor runs one command at a time: a re-detection keeps the command
// channel from its command to its last read, so another request's command (a
// parameter read) waits its turn instead of replacing the address recognition, while
// data reads go on.
TEST_F(NotificationRaceTest, ARedetectionKeepsTheCommandChannelWhileDataGoesOn) {
    board::BusDescription bus;
    bus.slaves = {slave(0x200, board::SlaveKind::Input, 16),
                  slave(0x014, board::SlaveKind::Output, 8)};
    board::BoardOptions options = raceOptions();
    options.timing.directoryRefreshNs = 1'000'000;
    options.timing.addressRecognitionNs = 2'000'000'000;
    ASSERT_NO_FATAL_FAILURE(startThenRunInRealTime(bus, std::move(options)));
    Client& lister = client(3002);
    Client& other = client(3003);
    std::atomic<bool> listed{false};
    VEXA_SLAVE_INFO_BLOCK got{};
    std::thread listing([&] {
        VEXA_SLAVE_INFO_BLOCK b{};
        b.mode = kListRedetect;
        got = call(top_, lister, IOCTL_VEXA_GET_SLAVE_INFO, b);
        listed.store(true);
    });
    // The listing holds the command channel once its recognition is under way.
    while (!listed.load()) {
        if (!device().commandLock.tryAcquire()) {
            break;
        }
        device().commandLock.release();
        std::this_thread::yield();
    }
    VEXA_DATA_BLOCK read{};
    read.operation = VEXA_DATA_READ;
    read.count = 1;
    read.slaveId[0] = 0x200;
    EXPECT_EQ(call(top_, other, IOCTL_VEXA_DATA, read).result, QOR_OK);
    EXPECT_FALSE(listed.load()) << "the data read waited for the listing";
    VEXA_SLAVE_PARAM_BLOCK param{0x014, 1, 0, 0, 0};
    const VEXA_SLAVE_PARAM_BLOCK answered = call(top_, other, IOCTL_VEXA_READ_SLAVE_PARAM, param);
    EXPECT_TRUE(listed.load()) << "the parameter read's command came within the listing";
    listing.join();
    EXPECT_EQ(answered.result, QOR_OK);
    EXPECT_EQ(got.result, QOR_OK);
    EXPECT_EQ(got.count, 2);
}

}  // namespace
}  // namespace vexa::driver::test
