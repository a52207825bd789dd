/*
 * Exposes a simulated board as a thread-safe object: every public call takes the single mutex in
 * Impl and forwards to the Machine it guards, so calls from different threads happen one at a
 * time. create checks the options, the timing, every slave and every setting before any Machine is
 * built, and reports the first problem as text. This file also holds the tables that translate
 * fault enums to names and back. Under clang, the mutex and lock wrappers carry thread-safety
 * annotations so the compiler can check that the machine is accessed only under the lock.
 */
#include "board/board.h"

#include <mutex>

#include "board/machine.h"

#if defined(__clang__)
// Under clang this expands to an attribute for its thread-safety analysis; for other compilers it
// expands to nothing.
#define VEXA_TSA(x) __attribute__((x))
#else
#define VEXA_TSA(x)
#endif

namespace vexa::board {

namespace {

// Wraps std::mutex so that the capability annotations can be attached to a type of this file.
class VEXA_TSA(capability("mutex")) Mutex {
public:
    void lock() VEXA_TSA(acquire_capability()) { m_.lock(); }
    void unlock() VEXA_TSA(release_capability()) { m_.unlock(); }

private:
    std::mutex m_;
};

// Holds the mutex for the enclosing scope and releases it on every return path.
class VEXA_TSA(scoped_lockable) Lock {
public:
    explicit Lock(Mutex& m) VEXA_TSA(acquire_capability(m)) : m_(m) { m_.lock(); }
    ~Lock() VEXA_TSA(release_capability()) { m_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& m_;
};

// The position in each table is the enum's value, so the name order must follow the enum order for
// both faultName and the lookups by name.
constexpr const char* kSlaveFaultNames[] = {
    "hardware-error",    "dpdn-disconnection", "id-duplicated",    "id-unallocated", "low-voltage",
    "low-sensing-level", "io-disconnection",   "io-short-circuit", "io-power-low"};
constexpr const char* kMasterFaultNames[] = {"transmission-power-low", "dpdn-short-circuit",
                                             "cpu-stuck", "firmware-write-fails"};

}  // namespace

const char* faultName(SlaveFault fault) {
    return kSlaveFaultNames[static_cast<int>(fault)];
}
const char* faultName(MasterFault fault) {
    return kMasterFaultNames[static_cast<int>(fault)];
}

std::optional<SlaveFault> slaveFaultByName(std::string_view name) {
    for (int i = 0; i < static_cast<int>(std::size(kSlaveFaultNames)); ++i) {
        // Comparison is exact and case-sensitive; an unknown name gives nullopt.
        if (name == kSlaveFaultNames[i]) {
            return static_cast<SlaveFault>(i);
        }
    }
    return std::nullopt;
}

std::optional<MasterFault> masterFaultByName(std::string_view name) {
    for (int i = 0; i < static_cast<int>(std::size(kMasterFaultNames)); ++i) {
        if (name == kMasterFaultNames[i]) {
            return static_cast<MasterFault>(i);
        }
    }
    return std::nullopt;
}

struct Board::Impl {
    Impl(const BusDescription& bus, BoardOptions options) : machine(bus, std::move(options)) {}
    // Guards the whole board state. A leaf lock: the only call made while holding it
    // is the interrupt-line callback, which must not call back into the board.
    Mutex mutex;
    Machine machine VEXA_TSA(guarded_by(mutex));
};

Result<std::unique_ptr<Board>, std::string> Board::create(const BusDescription& bus,
                                                          BoardOptions options) {
    // A board without a clock is refused before anything else is checked.
    if (!options.clock) {
        return Err{std::string("board: no time source")};
    }
    const Timing& t = options.timing;
    // The cycle base plus 32 times the per-point cost must be positive: a base of 1000 with a
    // per-point cost of -40 gives 1000 - 1280 = -280 and is refused. The other durations may be 0
    // but not negative.
    if (t.aliveTickNs <= 0 || t.cycleBaseNs + t.cyclePerPointNs * 32 <= 0 ||
        t.addressRecognitionNs < 0 || t.directoryRefreshNs < 0 || t.statusRefreshNs < 0 ||
        t.slaveAccessNs < 0 || t.idChangeNs < 0 || t.cpuResetNs < 0 || t.settingsStoreNs < 0 ||
        t.firmwareLineNs < 0) {
        return Err{
            std::string("board: durations must not be negative, the cycle and alive tick "
                        "must be positive")};
    }
    std::vector<SlaveConfig> placed;
    for (std::size_t i = 0; i < bus.slaves.size(); ++i) {
        // Each slave is checked against the slaves accepted before it, so a clash is reported at
        // the later index, for example "board: slaves[2]." followed by the problem.
        if (std::string problem = checkSlave(bus.slaves[i], placed); !problem.empty()) {
            return Err{"board: slaves[" + std::to_string(i) + "]." + problem};
        }
        placed.push_back(bus.slaves[i]);
    }
    for (int i = 0; i < hw::SETTINGS_COUNT; ++i) {
        // Each setting is compared with its own maximum, and only values above it are rejected.
        if (bus.settings[i] > hw::SETTING_MAX[i]) {
            return Err{"board: settings[" + std::to_string(i) + "] out of range"};
        }
    }
    return std::unique_ptr<Board>(new Board(std::make_unique<Impl>(bus, std::move(options))));
}

Board::Board(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying a unique_ptr<Impl> needs the full type.
Board::~Board() = default;

std::uint8_t Board::boardId() const {
    // A const method can still lock because impl_ is a const pointer to a non-const Impl.
    Lock l(impl_->mutex);
    return impl_->machine.boardId();
}
std::uint8_t Board::variant() const {
    Lock l(impl_->mutex);
    return impl_->machine.variant();
}
std::uint16_t Board::in16(hw::PortOffset offset) {
    Lock l(impl_->mutex);
    return impl_->machine.in16(offset);
}
std::uint32_t Board::in32(hw::PortOffset offset) {
    Lock l(impl_->mutex);
    return impl_->machine.in32(offset);
}
void Board::out16(hw::PortOffset offset, std::uint16_t value) {
    Lock l(impl_->mutex);
    impl_->machine.out16(offset, value);
}
void Board::out32(hw::PortOffset offset, std::uint32_t value) {
    Lock l(impl_->mutex);
    impl_->machine.out32(offset, value);
}
std::int64_t Board::nextEventTime() {
    Lock l(impl_->mutex);
    return impl_->machine.nextEventTime();
}
// Advancing the time runs under the same lock as port access, so a port read sees the machine
// either before or after an advance, never partway through.
void Board::advanceTo(std::int64_t now) {
    Lock l(impl_->mutex);
    impl_->machine.advanceTo(now);
}
Result<std::uint64_t, std::string> Board::setInput(hw::SlaveId id, std::uint64_t value) {
    Lock l(impl_->mutex);
    return impl_->machine.setInput(id, value);
}
Result<std::uint64_t, std::string> Board::output(hw::SlaveId id) {
    Lock l(impl_->mutex);
    return impl_->machine.output(id);
}
std::uint64_t Board::completedCycles() {
    Lock l(impl_->mutex);
    return impl_->machine.completedCycles();
}
Status<std::string> Board::setSlaveFault(hw::SlaveId id, SlaveFault fault, bool on) {
    Lock l(impl_->mutex);
    return impl_->machine.setSlaveFault(id, fault, on);
}
void Board::setMasterFault(MasterFault fault, bool on) {
    Lock l(impl_->mutex);
    impl_->machine.setMasterFault(fault, on);
}
Status<std::string> Board::setSensingLevel(hw::SlaveId id, std::uint16_t level) {
    Lock l(impl_->mutex);
    return impl_->machine.setSensingLevel(id, level);
}
Status<std::string> Board::addSlave(const SlaveConfig& slave) {
    Lock l(impl_->mutex);
    return impl_->machine.addSlave(slave);
}
Status<std::string> Board::removeSlave(hw::SlaveId id) {
    Lock l(impl_->mutex);
    return impl_->machine.removeSlave(id);
}
Status<std::string> Board::moveSlave(hw::SlaveId id, hw::SlaveId newId) {
    Lock l(impl_->mutex);
    return impl_->machine.moveSlave(id, newId);
}
std::string Board::dump() {
    Lock l(impl_->mutex);
    return impl_->machine.dump();
}
void Board::powerCycle() {
    Lock l(impl_->mutex);
    // Power cycling runs under the same lock, so no other call sees the machine partway through
    // the reset.
    impl_->machine.powerCycle();
}

}  // namespace vexa::board
