// The two-step address/data channel stays indivisible while the interrupt service
// reads board words on the interrupt thread: real time, threaded delivery, a fast
// bus whose inputs keep changing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/command_channel.h"
#include "driver/data_handlers.h"
#include "driver/register_access.h"
#include "driver/result_codes.h"
#include "tests/driver_board/board_fixture.h"

namespace vexa::driver::test {
namespace {

std::atomic<int> serviced{0};

// Reads the changed input words through the channel, as edge recording does.
bool serviceReadingWords(kernel::Interrupt*, void* context) NO_THREAD_SAFETY_ANALYSIS {
    const HardwareContext& hw = static_cast<DeviceRecord*>(context)->hardware;
    if (!hw.interruptConnected || hw.initialised == 0) {
        return false;
    }
    const std::uint32_t status =
        ReadInterruptStatusInService(hw) & ~std::uint32_t{hw.inputChangeMask};
    for (int w = 0; w < 16; ++w) {
        if ((status & (1u << w)) != 0) {
            (void)ReadWordInService(hw, static_cast<hw::BoardAddress>(hw::REG_INPUT_AREA + w));
            (void)ReadDwordInService(hw, hw::REG_STATUS_TABLE_HIGH);
        }
    }
    if (status != 0) {
        serviced.fetch_add(1);
    }
    return status != 0;
}

// The board starts in virtual time (the start waits for the board's directory
// refresh, which a loaded machine could let end before the first poll in real time,
// leaving the start without a directory); then the race runs in real time with
// threaded delivery, the board's time going on from where the start left it.
class ChannelRaceTest : public BoardFixture {
protected:
    board::BoardOptions raceOptions() {
        board::BoardOptions options = boardOptions();
        options.clock = [this] { return kernel::nowNanoseconds() - realTimeOffset_.load(); };
        return options;
    }
    void startThenRunInRealTime() {
        ASSERT_TRUE(StartBoard(*device_));
        const std::int64_t virtualNow = clock_.nowNanoseconds();
        kernel::setCurrentClock(nullptr);
        realTimeOffset_.store(kernel::nowNanoseconds() - virtualNow);
        kernel::setDeliveryMode(kernel::DeliveryMode::Threaded);
    }
    std::int64_t boardNow() const { return kernel::nowNanoseconds() - realTimeOffset_.load(); }

    std::atomic<std::int64_t> realTimeOffset_{0};  // real clock minus the board's time
    void TearDown() override {
        BoardFixture::TearDown();
        kernel::stopKernelThreads();
        kernel::setDeliveryMode(kernel::DeliveryMode::Manual);
    }
};

TEST_F(ChannelRaceTest, RequestAccessesNeverInterleaveWithTheServiceRoutines) {
    board::BusDescription bus;
    bus.settings[hw::SET_TRANSMISSION_POINTS] = hw::TP_CODE_32;
    bus.slaves = {slave(0x200, board::SlaveKind::Input, 16)};
    board::BoardOptions options = raceOptions();
    options.timing.directoryRefreshNs = 1'000'000;
    options.timing.cycleBaseNs = 5'000;
    options.timing.cyclePerPointNs = 100;
    ASSERT_NO_FATAL_FAILURE(makeBoard(bus, std::move(options)));
    auto connected = kernel::connectInterrupt(serviceReadingWords, device_.get(), kVector, 5, 1,
                                              kernel::InterruptMode::LevelSensitive, true);
    ASSERT_TRUE(connected.ok());
    device_->interrupt = connected.value();
    device_->interruptConnected = true;
    ASSERT_NO_FATAL_FAILURE(startThenRunInRealTime());
    const std::uint16_t version =
        withHardware([](HardwareContext& hw) { return ReadWord(hw, hw::REG_FIRM_VERSION); });
    withHardware([](HardwareContext& hw) { WriteInputChangeMask(hw, 0xFFFE); });

    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (std::uint64_t v = 0; !stop.load(); ++v) {
            (void)board_->setInput(0x200, v & 0xFFFF);
            board_->advanceTo(boardNow());
            std::this_thread::yield();
        }
    });
    int mismatches = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::uint16_t i = 1; serviced.load() < 300 && std::chrono::steady_clock::now() < deadline;
         ++i) {
        withHardware([&](HardwareContext& hw) {
            WriteWord(hw, hw::REG_CMD_NEW_ID, i);
            mismatches += ReadWord(hw, hw::REG_CMD_NEW_ID) != i;
            mismatches += ReadWord(hw, hw::REG_FIRM_VERSION) != version;
            mismatches += (ReadDword(hw, hw::REG_CMD_NEW_ID - 1) >> 16) != i;
        });
    }
    stop.store(true);
    feeder.join();
    EXPECT_GE(serviced.load(), 300) << "the service routine ran too rarely to tell";
    EXPECT_EQ(mismatches, 0);
}

// Address recognition waits without the device lock: data requests are served while
// it runs, and its own board steps take the lock.
TEST_F(ChannelRaceTest, DataRequestsAreServedWhileAddressRecognitionWaits) {
    board::BusDescription bus;
    bus.slaves = {slave(0x200, board::SlaveKind::Input, 16)};
    board::BoardOptions options;
    options.clock = [this] { return kernel::nowNanoseconds() - realTimeOffset_.load(); };
    options.timing.directoryRefreshNs = 1'000'000;
    options.timing.addressRecognitionNs = 1'000'000'000;
    ASSERT_NO_FATAL_FAILURE(makeBoard(bus, std::move(options)));
    ASSERT_NO_FATAL_FAILURE(startThenRunInRealTime());

    std::atomic<bool> done{false};
    CommandOutcome outcome = CommandOutcome::Timeout;
    std::thread recognition([&] {
        outcome = RecognizeAddresses(*device_);
        done.store(true);
    });
    int served = 0;
    while (!done.load()) {
        VEXA_DATA_BLOCK read{};
        read.operation = VEXA_DATA_READ;
        read.count = 1;
        read.slaveId[0] = 0x200;
        HandleData(*device_, read);
        EXPECT_EQ(read.result, QOR_OK);
        served += done.load() ? 0 : 1;
    }
    recognition.join();
    EXPECT_EQ(outcome, CommandOutcome::Done);
    EXPECT_GT(served, 100) << "requests waited for the recognition";
    EXPECT_NE(withHardware([](HardwareContext& hw) { return hw.infoBlockAddress[0x100]; }), 0);
}

}  // namespace
}  // namespace vexa::driver::test
