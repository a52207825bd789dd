// A whole driver device over the board simulator in one process: add-device and a
// start request with the board's port range and interrupt, clients that open handles
// and send requests through dispatch, the virtual clock, and manual delivery of the
// board's interrupts and the deferred work.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "board/board.h"
#include "driver/result_codes.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver_board/board_fixture.h"

namespace vexa::driver::test {

// One recorded edge as a fetched VEXA_INPUT_CHANGE_BLOCK shows it.
struct FetchedEdge {
    hw::SlaveId id = 0;
    int point = 0;
    bool rising = false;

    bool operator==(const FetchedEdge&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const FetchedEdge& e) {
    return os << std::hex << "0x" << e.id << std::dec << ":" << e.point
              << (e.rising ? " rising" : " falling");
}

class DeviceOnBoardFixture : public DriverFixture {
protected:
    void TearDown() override {
        // EXIT completes a wait a test left pending; removal waits for every handle.
        for (auto& c : clients_) {
            exit(top_, *c);
            close(top_, *c);
        }
        clients_.clear();
        DriverFixture::TearDown();  // removes the device: board stopped, interrupt gone
        if (ports_) {
            EXPECT_EQ(kernel::unmapPortRange(kPortBase), kernel::Status::Success);
        }
        ports_.reset();
        backend_.reset();
        board_.reset();
        kernel::interruptLine(kVector).setAsserted(false);
    }

    board::BoardOptions boardOptions() {
        board::BoardOptions options;
        options.clock = [this] { return clock_.nowNanoseconds(); };
        options.interruptLine = [&line = kernel::interruptLine(kVector)](bool asserted) {
            line.setAsserted(asserted);
        };
        return options;
    }

    // The board on `bus` behind the port range of a started device.
    void startDevice(const board::BusDescription& bus) { startDevice(bus, boardOptions()); }
    // Without `interrupt` the start request carries the port range only.
    void startDevice(const board::BusDescription& bus, board::BoardOptions options,
                     bool interrupt = true) {
        auto created = board::Board::create(bus, std::move(options));
        ASSERT_TRUE(created.ok()) << created.error();
        board_ = std::move(created.value());
        backend_ = std::make_unique<BoardBackend>(*board_);
        ports_ = std::make_unique<RecordingPorts>(backend_.get());
        ASSERT_EQ(kernel::mapPortRange(kPortBase, hw::PORT_RANGE_LENGTH, ports_.get()),
                  kernel::Status::Success);
        top_ = addDevice(makeBoard());
        ASSERT_NE(top_, nullptr);
        kernel::ResourceList resources;
        resources.ports.push_back({kPortBase, hw::PORT_RANGE_LENGTH});
        if (interrupt) {
            resources.interrupts.push_back(
                {5, kVector, 1, kernel::InterruptMode::LevelSensitive, true});
        }
        ASSERT_EQ(pnp(top_, kernel::PnpMinor::StartDevice, &resources), kernel::Status::Success);
        ASSERT_EQ(device().deviceState.load(), kStateOk);
    }

    // A process with an open handle, registered unless said otherwise.
    Client& client(std::uint32_t pid, bool registered = true) {
        clients_.push_back(std::make_unique<Client>(
            Client{pid, {static_cast<std::uint32_t>(clients_.size() + 1)}}));
        Client& c = *clients_.back();
        EXPECT_EQ(open(top_, c), kernel::Status::Success);
        if (registered) {
            EXPECT_EQ(init(top_, c), QOR_OK);
        }
        return c;
    }

    DeviceRecord& device() { return record(top_); }

    template <typename Block>
    Block request(const Client& c, std::uint32_t code, Block block) {
        return call(top_, c, code, block);
    }

    std::uint32_t notify(const Client& c, hw::SlaveId id, int point, int kind) {
        VEXA_NOTIFY_INPUT_BLOCK b{static_cast<std::int16_t>(id),
                                  static_cast<std::int16_t>(point),
                                  static_cast<std::int16_t>(kind),
                                  0,
                                  c.pid,
                                  0};
        return request(c, IOCTL_VEXA_NOTIFY_INPUT_CHANGE, b).result;
    }
    std::uint32_t notifyErrors(const Client& c, std::uint16_t mode) {
        return request(c, IOCTL_VEXA_NOTIFY_ERROR_STATUS,
                       VEXA_NOTIFY_ERROR_BLOCK{c.pid, mode, 0, 0})
            .result;
    }
    std::uint32_t errorChange(const Client& c) {
        const auto b =
            request(c, IOCTL_VEXA_GET_ERROR_CHANGE, VEXA_ERROR_CHANGE_BLOCK{7, c.pid, 0});
        EXPECT_EQ(b.result, QOR_OK);
        return b.changed;
    }
    VEXA_ERROR_STATUS_BLOCK errorStatus(const Client& c, std::int16_t refresh) {
        VEXA_ERROR_STATUS_BLOCK b;
        std::memset(&b, 0x5A, sizeof b);
        b.refresh = refresh;
        b.result = 0;
        return request(c, IOCTL_VEXA_GET_ERROR_STATUS, b);
    }

    // Fetches the process's change records and checks the block's form: the process
    // identifier back as 0, exactly one bit in each record below the count, nothing at
    // or above it. Returns the edges in record order.
    std::vector<FetchedEdge> fetch(const Client& c) {
        auto sent = std::make_unique<VEXA_INPUT_CHANGE_BLOCK>();
        std::memset(sent.get(), 0x77, sizeof *sent);
        sent->processId = c.pid;
        sent->result = 0;
        Sent s = send(top_, c, IOCTL_VEXA_GET_INPUT_CHANGE, *sent);
        EXPECT_EQ(s.request->information(), sizeof(VEXA_INPUT_CHANGE_BLOCK));
        auto block = std::make_unique<VEXA_INPUT_CHANGE_BLOCK>();
        std::memcpy(block.get(), s.request->systemBuffer(), sizeof *block);
        EXPECT_EQ(block->result, QOR_OK);
        EXPECT_EQ(block->processId, 0u);
        EXPECT_EQ(block->zero1, 0u);
        EXPECT_EQ(block->zero2, 0u);
        std::vector<FetchedEdge> edges;
        for (int r = 0; r < VEXA_CHANGE_RECORDS; ++r) {
            int bits = 0;
            for (int k = 0; k < VEXA_INPUT_SLAVES; ++k) {
                for (bool rising : {true, false}) {
                    std::uint64_t entry;
                    std::memcpy(&entry, rising ? &block->rising[r][k] : &block->falling[r][k],
                                sizeof entry);
                    for (int p = 0; p < 64; ++p) {
                        if ((entry >> p) & 1) {
                            ++bits;
                            edges.push_back({static_cast<hw::SlaveId>(0x200 + k), p, rising});
                        }
                    }
                }
            }
            EXPECT_EQ(bits, r < block->count ? 1 : 0) << "record " << r;
        }
        return edges;
    }

    // Lets the board run (bus cycles carry inputs), then delivers its interrupts and
    // runs the deferred work.
    void runBoard(std::int64_t ns = 20'000'000) {
        clock_.advance(ns);
        board_->advanceTo(clock_.nowNanoseconds());
        deliver();
    }
    static void deliver() {
        kernel::deliverInterrupts();
        kernel::runDeferredWork();
    }
    void setInput(hw::SlaveId id, std::uint64_t value) {
        ASSERT_TRUE(board_->setInput(id, value).ok());
        runBoard();
    }

    // Device lock held for a direct look at the record.
    template <typename F>
    auto withRecord(F&& f) {
        kernel::SpinLockGuard guard(device().deviceLock);
        DeviceRecord* d = &device();
        return f(*d);
    }
    std::uint16_t inputChangeMask() {
        return withRecord([](DeviceRecord& d)
                              NO_THREAD_SAFETY_ANALYSIS { return d.hardware.inputChangeMask; });
    }

    kernel::DeviceObject* top_ = nullptr;
    std::unique_ptr<board::Board> board_;
    std::unique_ptr<BoardBackend> backend_;
    std::unique_ptr<RecordingPorts> ports_;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace vexa::driver::test
