#include "devhost/sim_board.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "board/board.h"
#include "devhost/board_timer.h"
#include "devhost/mutex.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/port_io.h"

namespace vexa::host {
namespace {

// Longest set-input waits for a bus cycle to carry its value (a cycle takes a few
// milliseconds; a bus stopped by a master fault never carries it).
constexpr int64_t kInputCarryTimeoutNs = 2'000'000'000;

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
    void start(kernel::InterruptLine& line) override {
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

bool parseNumber(const std::string& text, uint64_t* out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

bool parseId(const std::string& text, hw::SlaveId* id) {
    uint64_t v = 0;
    if (!parseNumber(text, &v) || v > 0xFFFF) {
        return false;
    }
    *id = static_cast<hw::SlaveId>(v);
    return true;
}

bool parseOnOff(const std::string& text, bool* on) {
    if (text == "on") {
        *on = true;
        return true;
    }
    if (text == "off") {
        *on = false;
        return true;
    }
    return false;
}

constexpr const char* kSimUsage =
    "sim commands:\n"
    "  dump\n"
    "  set-input ID VALUE\n"
    "  get-output ID\n"
    "  slave-fault ID FAULT on|off\n"
    "  master-fault FAULT on|off\n"
    "  sensing-level ID LEVEL\n"
    "  add-slave JSON\n"
    "  remove-slave ID\n"
    "  move-slave ID NEW-ID\n"
    "  unplug | plug          (the host's: the board leaves the bus or comes back)\n";

ipc::CtlAnswer SimulatedBoard::command(const std::vector<std::string>& w) {
    auto bad = [] { return ipc::CtlAnswer{2, kSimUsage}; };
    auto result = [](const vexa::Status<std::string>& s) {
        return s ? ipc::CtlAnswer{0, "ok\n"} : ipc::CtlAnswer{1, s.error() + "\n"};
    };
    if (w.empty()) {
        return bad();
    }
    const std::string& c = w[0];
    hw::SlaveId id = 0;
    if (c == "dump" && w.size() == 1) {
        return {0, board_->dump()};
    }
    if (c == "set-input" && w.size() == 3 && parseId(w[1], &id)) {
        uint64_t value = 0;
        if (!parseNumber(w[2], &value)) {
            return bad();
        }
        int64_t carriedAt = 0;
        auto r = board_->setInput(id, value, &carriedAt);
        if (!r) {
            return {1, r.error() + "\n"};
        }
        // Answer once a bus cycle has carried the value into the input image, so a
        // read that follows the command sees it.
        const int64_t deadline = kernel::nowNanoseconds() + kInputCarryTimeoutNs;
        while (board_->completedCycles() < *r) {
            if (kernel::nowNanoseconds() >= deadline) {
                return {1, "the bus did not carry the input (is it stopped by a fault?)\n"};
            }
            kernel::sleepMilliseconds(1);
        }
        // ... and once the interrupt the change raised has been taken (its status
        // read): a change carried while the previous one still waits for the
        // interrupt service merges with it, so a word that goes 0 -> 1 -> 0 between
        // two services shows no edge. A line nobody serves is waited for no longer
        // than the carry.
        while (level_.load(std::memory_order_acquire) &&
               line_.load(std::memory_order_acquire) != nullptr &&
               kernel::nowNanoseconds() < deadline) {
            kernel::sleepMilliseconds(1);
        }
        // The cycle's end on the host's monotonic clock (CLOCK_MONOTONIC, in ns), which
        // other processes read too: where a measured notification starts.
        return {0, "cycle " + std::to_string(*r) + " at " + std::to_string(carriedAt) + " ns\n"};
    }
    // "output" is the older spelling of get-output.
    if ((c == "get-output" || c == "output") && w.size() == 2 && parseId(w[1], &id)) {
        auto r = board_->output(id);
        char text[32];
        if (r) {
            std::snprintf(text, sizeof text, "0x%llx\n", static_cast<unsigned long long>(*r));
        }
        return r ? ipc::CtlAnswer{0, text} : ipc::CtlAnswer{1, r.error() + "\n"};
    }
    bool on = false;
    if (c == "slave-fault" && w.size() == 4 && parseId(w[1], &id) && parseOnOff(w[3], &on)) {
        auto fault = board::slaveFaultByName(w[2]);
        if (!fault) {
            return {2, "unknown slave fault '" + w[2] + "'\n"};
        }
        return result(board_->setSlaveFault(id, *fault, on));
    }
    if (c == "master-fault" && w.size() == 3 && parseOnOff(w[2], &on)) {
        auto fault = board::masterFaultByName(w[1]);
        if (!fault) {
            return {2, "unknown master fault '" + w[1] + "'\n"};
        }
        board_->setMasterFault(*fault, on);
        return {0, "ok\n"};
    }
    uint64_t level = 0;
    if (c == "sensing-level" && w.size() == 3 && parseId(w[1], &id) && parseNumber(w[2], &level) &&
        level <= 0xFFFF) {
        return result(board_->setSensingLevel(id, static_cast<uint16_t>(level)));
    }
    if (c == "add-slave" && w.size() >= 2) {
        // The slave as a bus file entry; the words after the command are one JSON text.
        std::string text;
        for (size_t i = 1; i < w.size(); ++i) {
            text += (i > 1 ? " " : "") + w[i];
        }
        auto slave = board::parseSlaveText(text);
        if (!slave) {
            return {2, slave.error() + "\n"};
        }
        return result(board_->addSlave(*slave));
    }
    if (c == "remove-slave" && w.size() == 2 && parseId(w[1], &id)) {
        return result(board_->removeSlave(id));
    }
    hw::SlaveId to = 0;
    if (c == "move-slave" && w.size() == 3 && parseId(w[1], &id) && parseId(w[2], &to)) {
        return result(board_->moveSlave(id, to));
    }
    return bad();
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
