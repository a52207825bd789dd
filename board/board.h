// The simulated MorvaneQORNET board: register space, port protocol, bus processor,
// field bus with its slaves, faults. It knows nothing of the driver: it is reached
// only through 16- and 32-bit port accesses at offsets of its I/O range, drives one
// interrupt line and reads the time from a callback.
//
// Time: the board keeps no thread. Every port access and every control call first
// brings the board's state to the time source's current time; the owner calls
// advanceTo() at nextEventTime() so that interrupts arrive on time when nobody
// touches the ports. Under a virtual time source every run is exactly repeatable.
//
// Threads: every public member may be called from any thread; one internal mutex
// serialises them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board/bus_description.h"
#include "hw/qornet_registers.h"
#include "platform/base/result.h"

namespace vexa::board {

// Monotonic time in nanoseconds.
using TimeSource = std::function<std::int64_t()>;
// Called with the new level whenever the interrupt line changes. It runs inside the
// board's call (a port access or advanceTo) with the board's mutex held, on the
// caller's thread: the callee must not call the board and must not block on a lock
// that any thread may hold while it calls the board (signal a flag, a condition
// variable or an eventfd guarded by a leaf lock).
using InterruptLine = std::function<void(bool asserted)>;

// Durations of the board's work, in nanoseconds.
struct Timing {
    std::int64_t addressRecognitionNs = 3'000'000'000;
    std::int64_t directoryRefreshNs = 200'000'000;
    std::int64_t statusRefreshNs = 50'000'000;
    std::int64_t slaveAccessNs = 30'000'000;  // read slave, write parameter
    std::int64_t idChangeNs = 60'000'000;
    // Bus cycle period = cycleBaseNs + cyclePerPointNs * transmission points
    // (defaults: 32 points 0.6 ms, 64: 1.1 ms, 128: 2.1 ms, 256: 4.1 ms).
    std::int64_t cycleBaseNs = 100'000;
    std::int64_t cyclePerPointNs = 15'625;
    std::int64_t cpuResetNs = 400'000'000;
    std::int64_t aliveTickNs = 1'000'000;  // REG_CPU_ALIVE increments this often
    std::int64_t settingsStoreNs = 300'000'000;
    std::int64_t firmwareLineNs = 40'000'000;
};

// What the board keeps across power cycles.
struct PersistentState {
    std::array<std::uint16_t, hw::SETTINGS_COUNT> settings{};
    std::uint16_t firmwareVersion = 0;
};

// Persistence hook. load() gives the kept state or nothing (then the bus
// description's values apply); save() stores it and reports success. Both are
// called with the board's mutex held; either may be empty.
struct Persistence {
    std::function<std::optional<PersistentState>()> load;
    std::function<bool(const PersistentState&)> save;
};
// Keeps the state in a small JSON file (written to a temporary file and renamed).
Persistence filePersistence(std::string path);

// Called when the board's next event time moves earlier than the time the last
// nextEventTime() returned (a port write started a command, the watchdog was
// armed, a control call gave the bus new work): the owner's pump should ask
// again. Same calling rules as InterruptLine.
using Wakeup = std::function<void()>;

struct BoardOptions {
    TimeSource clock;             // required
    InterruptLine interruptLine;  // may be empty
    Wakeup wakeup;                // may be empty
    Persistence persistence;
    Timing timing;
};

// Conditions of one slave that the board reports in its status word.
enum class SlaveFault {
    HardwareError,      // SS_HARDWARE_ERROR; the slave exchanges no data
    DpDnDisconnection,  // SS_DPDN_DISCONNECTION; the slave exchanges no data
    IdDuplicated,       // SS_ID_DUPLICATED (found by a status refresh)
    IdUnallocated,      // SS_ID_UNALLOCATED
    LowVoltage,         // SS_LOW_VOLTAGE
    LowSensingLevel,    // SS_LOW_SENSING_LEVEL; the level word reads a quarter
    IoDisconnection,    // SS_IO_DISCONNECTION
    IoShortCircuit,     // SS_IO_SHORT_CIRCUIT
    IoPowerLow,         // SS_IO_POWER_LOW
};
// Conditions of the master.
enum class MasterFault {
    TransmissionPowerLow,  // MS_TRANSMISSION_POWER_LOW; the bus stops
    DpDnShortCircuit,      // MS_DPDN_SHORT; the bus stops
    CpuStuck,              // commands never complete, the alive counter and bus stop
    FirmwareWriteFails,    // programming firmware lines answers FIRM_RESULT_WRITE_FAILED
};
// Names as the control commands spell them ("hardware-error", "cpu-stuck", ...).
std::optional<SlaveFault> slaveFaultByName(std::string_view name);
std::optional<MasterFault> masterFaultByName(std::string_view name);
const char* faultName(SlaveFault fault);
const char* faultName(MasterFault fault);

class Board {
public:
    static constexpr std::int64_t kNoEvent = std::numeric_limits<std::int64_t>::max();

    // Fails (with one line of text) when the description does not hold together or
    // the clock is missing.
    static Result<std::unique_ptr<Board>, std::string> create(const BusDescription& bus,
                                                              BoardOptions options);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // PCI configuration identity.
    std::uint8_t boardId() const;
    std::uint8_t variant() const;

    // Port accesses at offsets of the I/O range. Accesses the board does not decode
    // read as all ones and are otherwise ignored (and counted in dump()).
    std::uint16_t in16(hw::PortOffset offset);
    std::uint32_t in32(hw::PortOffset offset);
    void out16(hw::PortOffset offset, std::uint16_t value);
    void out32(hw::PortOffset offset, std::uint32_t value);

    // Earliest time at which the board's state changes on its own (a command ends,
    // a bus cycle carries new data, the watchdog expires, ...); kNoEvent if none.
    std::int64_t nextEventTime();
    // Brings the board to `now` (a time in the past is ignored).
    void advanceTo(std::int64_t now);

    // ---- control (the host's simulation commands) ----
    // Sets the inputs of an input or mixed slave (either ID of a mixed slave); the
    // value reaches the input image on the next bus cycle. Returns the number of the
    // cycle that carries it: completedCycles() >= that number means it is there.
    Result<std::uint64_t, std::string> setInput(hw::SlaveId id, std::uint64_t value);
    // The outputs of an output or mixed slave as received on the last completed cycle.
    Result<std::uint64_t, std::string> output(hw::SlaveId id);
    std::uint64_t completedCycles();
    Status<std::string> setSlaveFault(hw::SlaveId id, SlaveFault fault, bool on);
    void setMasterFault(MasterFault fault, bool on);
    Status<std::string> setSensingLevel(hw::SlaveId id, std::uint16_t level);
    // Bus changes made outside the host (a slave plugged in, pulled out, re-addressed
    // with a hand-held tool); the bus processor notices them on its next cycle.
    Status<std::string> addSlave(const SlaveConfig& slave);
    Status<std::string> removeSlave(hw::SlaveId id);
    Status<std::string> moveSlave(hw::SlaveId id, hw::SlaveId newId);
    // Readable state: settings, master, commands, slaves with I/O and statuses.
    std::string dump();
    // The board loses power and gets it back (pulled from its slot and plugged in
    // again): it starts as at power-on. What lives outside its volatile memory stays:
    // the persisted settings and firmware version (loaded through the persistence
    // hook as at creation; without a kept state, the stored ones it had), the slaves
    // on the field bus with their inputs, parameters and conditions, and the faults
    // set through this interface. Everything else (commands, update mode, a new image
    // not yet taken, the watchdog, latched statuses and interrupts, masks, images,
    // settings not yet stored) is gone. completedCycles() keeps counting.
    void powerCycle();

private:
    struct Impl;
    explicit Board(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::board
