// The driver's board side against the board simulator in one process, under the
// virtual clock: the simulator is mapped into the kernel stand-in's port space
// through a recording adapter, and its interrupt line drives the kernel's line.
// Interrupts are delivered by hand (manual delivery).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "driver/board_start.h"
#include "driver/device_record.h"
#include "driver/interrupt_service.h"
#include "driver/pnp.h"
#include "driver/vexa_ioctl.h"
#include "hw/qornet_registers.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/deferred_work.h"
#include "platform/kernel/interrupt.h"
#include "platform/kernel/port_io.h"

namespace vexa::driver::test {

inline constexpr std::uint32_t kPortBase = 0xE000;
inline constexpr std::uint32_t kVector = 41;

// One port access as the board saw it.
struct PortAccess {
    bool write = false;
    int width = 16;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
    std::int64_t timeNs = 0;

    bool operator==(const PortAccess& o) const {
        return write == o.write && width == o.width && offset == o.offset && value == o.value;
    }
};

inline PortAccess out32(std::uint32_t offset, std::uint32_t value) {
    return {true, 32, offset, value, 0};
}
inline PortAccess out16(std::uint32_t offset, std::uint32_t value) {
    return {true, 16, offset, value, 0};
}
inline PortAccess in16(std::uint32_t offset) {
    return {false, 16, offset, 0, 0};
}
inline PortAccess in32(std::uint32_t offset) {
    return {false, 32, offset, 0, 0};
}

// Forwards to a board (or any backend) and counts every access; records them (with
// the virtual time) while recording is on. Reads are recorded without their value.
class RecordingPorts final : public kernel::PortBackend {
public:
    explicit RecordingPorts(kernel::PortBackend* inner) : inner_(inner) {}

    std::uint16_t in16(std::uint32_t offset) override {
        note({false, 16, offset, 0, 0});
        return inner_->in16(offset);
    }
    std::uint32_t in32(std::uint32_t offset) override {
        note({false, 32, offset, 0, 0});
        return inner_->in32(offset);
    }
    void out16(std::uint32_t offset, std::uint16_t value) override {
        note({true, 16, offset, value, 0});
        inner_->out16(offset, value);
    }
    void out32(std::uint32_t offset, std::uint32_t value) override {
        note({true, 32, offset, value, 0});
        inner_->out32(offset, value);
    }

    std::uint64_t count() const { return count_.load(); }
    void record(bool on) {
        std::lock_guard lock(m_);
        recording_ = on;
        log_.clear();
    }
    std::vector<PortAccess> log() {
        std::lock_guard lock(m_);
        return log_;
    }
    // The writes of the log, without the address writes that select a read.
    std::vector<PortAccess> writes() {
        const std::vector<PortAccess> all = log();
        std::vector<PortAccess> w;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const bool selectsRead =
                all[i].offset == hw::PORT_ADDRESS && i + 1 < all.size() && !all[i + 1].write;
            if (all[i].write && !selectsRead) {
                w.push_back(all[i]);
            }
        }
        return w;
    }

private:
    void note(PortAccess a) {
        count_.fetch_add(1);
        std::lock_guard lock(m_);
        if (recording_) {
            a.timeNs = kernel::nowNanoseconds();
            log_.push_back(a);
        }
    }

    kernel::PortBackend* inner_;
    std::atomic<std::uint64_t> count_{0};
    std::mutex m_;  // guards recording_ and log_; leaf lock
    bool recording_ = false;
    std::vector<PortAccess> log_;
};

class BoardBackend final : public kernel::PortBackend {
public:
    explicit BoardBackend(board::Board& b) : b_(b) {}
    std::uint16_t in16(std::uint32_t offset) override { return b_.in16(offset); }
    std::uint32_t in32(std::uint32_t offset) override { return b_.in32(offset); }
    void out16(std::uint32_t offset, std::uint16_t value) override { b_.out16(offset, value); }
    void out32(std::uint32_t offset, std::uint32_t value) override { b_.out32(offset, value); }

private:
    board::Board& b_;
};

// A device record whose board is a simulator on the given bus, under a virtual clock.
class BoardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::setCurrentClock(&clock_);
        kernel::setDeliveryMode(kernel::DeliveryMode::Manual);
    }

    void TearDown() override {
        if (device_) {
            StopBoard(*device_);
            DisconnectBoardInterrupt(*device_);
        }
        if (ports_) {
            EXPECT_EQ(kernel::unmapPortRange(kPortBase), kernel::Status::Success);
        }
        device_.reset();
        ports_.reset();
        backend_.reset();
        fake_.reset();
        board_.reset();
        kernel::interruptLine(kVector).setAsserted(false);
        kernel::setCurrentClock(nullptr);
    }

    // Options of a board on the virtual clock whose interrupt line drives the kernel's.
    board::BoardOptions boardOptions() {
        board::BoardOptions options;
        options.clock = [this] { return clock_.nowNanoseconds(); };
        // The line is looked up once here: the callback runs inside port accesses,
        // also those of a service routine, where no lookup lock may be taken.
        options.interruptLine = [&line = kernel::interruptLine(kVector)](bool asserted) {
            line.setAsserted(asserted);
        };
        return options;
    }

    // Builds the board and maps it; the device record gets the board key, variant
    // code and port range a start request would give it. Not started yet.
    void makeBoard(const board::BusDescription& bus, std::uint8_t deviceVariant = 0) {
        makeBoard(bus, boardOptions(), deviceVariant);
    }
    void makeBoard(const board::BusDescription& bus, board::BoardOptions options,
                   std::uint8_t deviceVariant = 0) {
        auto created = board::Board::create(bus, std::move(options));
        ASSERT_TRUE(created.ok()) << created.error();
        board_ = std::move(created.value());
        backend_ = std::make_unique<BoardBackend>(*board_);
        ports_ = std::make_unique<RecordingPorts>(backend_.get());
        ASSERT_EQ(kernel::mapPortRange(kPortBase, hw::PORT_RANGE_LENGTH, ports_.get()),
                  kernel::Status::Success);
        device_ = std::make_unique<DeviceRecord>();
        device_->dpc.initialize(deferredInterruptWork, device_.get());
        setBoardKey(u"Q4M6-R03");
        device_->boardVariantCode = deviceVariant;
        device_->ports[0] = PortRange{kPortBase, hw::PORT_RANGE_LENGTH};
    }

    // Maps `backend` (instead of a board) behind the device's port range.
    void useBackend(std::unique_ptr<kernel::PortBackend> backend) {
        fake_ = std::move(backend);
        ports_ = std::make_unique<RecordingPorts>(fake_.get());
        ASSERT_EQ(kernel::mapPortRange(kPortBase, hw::PORT_RANGE_LENGTH, ports_.get()),
                  kernel::Status::Success);
        device_ = std::make_unique<DeviceRecord>();
        device_->dpc.initialize(deferredInterruptWork, device_.get());
        setBoardKey(u"Q4M6-R03");
        device_->ports[0] = PortRange{kPortBase, hw::PORT_RANGE_LENGTH};
    }

    void setBoardKey(const std::u16string& key) {
        std::fill(std::begin(device_->boardKey), std::end(device_->boardKey), u'\0');
        std::copy(key.begin(), key.end(), device_->boardKey);
    }

    // Connects BoardInterruptService to the line, as a start request with a
    // level-sensitive interrupt does.
    void connectInterrupt() {
        auto connected = kernel::connectInterrupt(BoardInterruptService, device_.get(), kVector, 5,
                                                  1, kernel::InterruptMode::LevelSensitive, true);
        ASSERT_TRUE(connected.ok());
        device_->interrupt = connected.value();
        device_->interruptConnected = true;
    }

    void startBoard(const board::BusDescription& bus) {
        makeBoard(bus);
        ASSERT_TRUE(StartBoard(*device_));
    }

    // Lets the board run `ns` of virtual time (bus cycles carry inputs and outputs).
    void runBoard(std::int64_t ns = 20'000'000) {
        clock_.advance(ns);
        board_->advanceTo(clock_.nowNanoseconds());
    }

    // Device lock held for a test's direct look at the context.
    template <typename F>
    auto withHardware(F&& f) {
        kernel::SpinLockGuard guard(device_->deviceLock);
        HardwareContext* hw = &device_->hardware;
        return f(*hw);
    }

    kernel::VirtualClock clock_;
    std::unique_ptr<board::Board> board_;
    std::unique_ptr<BoardBackend> backend_;
    std::unique_ptr<kernel::PortBackend> fake_;  // a backend standing in for the board
    std::unique_ptr<RecordingPorts> ports_;
    std::unique_ptr<DeviceRecord> device_;
};

// An entry's value, read out of the packed block by value.
inline std::uint64_t valueOf(const VEXA_DATA_BLOCK& block, int i) {
    return block.value[i];
}

inline board::SlaveConfig slave(hw::SlaveId id, board::SlaveKind kind, int points) {
    board::SlaveConfig s;
    s.id = id;
    s.kind = kind;
    s.points = points;
    for (auto& r : s.paramRanges) {
        r = {0, 255};
    }
    return s;
}

}  // namespace vexa::driver::test
