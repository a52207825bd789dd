#include "devhost/sim_board.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "board/board.h"
#include "devhost/board_timer.h"
#include "devhost/mutex.h"
#include "devhost/sim_commands.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/interrupt.h"
#include "platform/kernel/port_io.h"

namespace vexa::host {
namespace {

class SimulatedBoard final : public BoardBackend, public kernel::PortBackend {
public:
    SimulatedBoard() = default;
    ~SimulatedBoard() override { stop(); }

    Status<std::string> init(const board::BusDescription& bus, const std::string& stateFile) {
        board::BoardOptions options;
        // A burst of port accesses (a multi-word read) happens at one instant.
        options.clock = [] { return kernel::portAccessTime(); };
        // Both run inside a board call with the board's mutex held: only the
        // never-blocking line, an atomic and the timer's leaf lock are touched.
        options.interruptLine = [this](bool asserted) {
            level_.store(asserted, std::memory_order_release);
            if (kernel::InterruptLine* line = line_.load(std::memory_order_acquire)) {
                line->setAsserted(asserted);
            }
        };
        options.wakeup = [this] {
            if (uintptr_t key = timerKey_.load(std::memory_order_acquire)) {
                BoardTimer::instance().wake(key);
            }
        };
        if (!stateFile.empty()) {
            options.persistence = board::filePersistence(stateFile);
        }
        auto b = board::Board::create(bus, std::move(options));
        if (!b) {
            return Err{b.error()};
        }
        board_ = std::move(*b);
        return {};
    }

    uint8_t boardId() const override { return board_->boardId(); }
    uint8_t variant() const override { return board_->variant(); }
    kernel::PortBackend* ports() override { return this; }

    // Also after stop(): the board is plugged in again and starts as at power-on.
    // The board's Plug and Play thread, before the device is added: no port access
    // and no timer reaches the board yet.
    vexa::Status<std::string> start(kernel::InterruptLine& line) override {
        if (startedBefore_) {
            board_->powerCycle();
        }
        startedBefore_ = true;
        line_.store(&line, std::memory_order_release);
        line.setAsserted(level_.load(std::memory_order_acquire));
        board::Board* b = board_.get();
        timerKey_.store(BoardTimer::instance().add({[b] { return b->nextEventTime(); },
                                                    [b](int64_t now) { b->advanceTo(now); }}),
                        std::memory_order_release);
        return {};
    }

    void stop() override {
        if (uintptr_t key = timerKey_.exchange(0)) {
            BoardTimer::instance().remove(key);
        }
        if (kernel::InterruptLine* line = line_.exchange(nullptr)) {
            line->setAsserted(false);
        }
    }

    // Port accesses: any thread (request threads, interrupt service). A write
    // that brings an event forward tells the timer through the board's wakeup.
    uint16_t in16(uint32_t offset) override { return board_->in16(offset); }
    uint32_t in32(uint32_t offset) override { return board_->in32(offset); }
    void out16(uint32_t offset, uint16_t value) override { board_->out16(offset, value); }
    void out32(uint32_t offset, uint32_t value) override { board_->out32(offset, value); }

    ipc::CtlAnswer command(const std::vector<std::string>& words) override;

private:
    std::unique_ptr<board::Board> board_;
    std::atomic<kernel::InterruptLine*> line_{nullptr};
    std::atomic<bool> level_{false};
    std::atomic<uintptr_t> timerKey_{0};  // 0 while the timer does not drive the board
    bool startedBefore_ = false;          // start's thread only
};

ipc::CtlAnswer SimulatedBoard::command(const std::vector<std::string>& words) {
    // What a command changes on the bus raises its interrupt in this thread (the
    // board catches up to now first): served here as the command ends.
    kernel::ServeRaisedLinesHere serveHere;
    return runSimCommand(*board_, words, [this] {
        return level_.load(std::memory_order_acquire) &&
               line_.load(std::memory_order_acquire) != nullptr;
    });
}

}  // namespace

std::string checkSimulatedBoard(const BoardChoice& choice) {
    if (choice.argument.empty()) {
        return {};
    }
    auto parsed = board::parseBusFile(choice.argument);
    return parsed ? std::string() : parsed.error();
}

Result<std::unique_ptr<BoardBackend>, std::string> createSimulatedBoard(
    const BoardChoice& choice, const BoardContext& context) {
    board::BusDescription bus;
    if (choice.argument.empty()) {
        bus = board::demoBus();
    } else {
        auto parsed = board::parseBusFile(choice.argument);
        if (!parsed) {
            return Err{parsed.error()};
        }
        bus = std::move(*parsed);
    }
    auto sim = std::make_unique<SimulatedBoard>();
    if (auto s = sim->init(bus, context.stateFile); !s) {
        return Err{s.error()};
    }
    return std::unique_ptr<BoardBackend>(std::move(sim));
}

}  // namespace vexa::host
