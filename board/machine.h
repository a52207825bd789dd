// The board's behaviour behind its ports, without locking: Board owns one Machine
// and calls it only with its mutex held.
//
// One class, one file per rule of the board:
//   machine.cpp                 power-on state, time and the event loop
//   port_decoding.cpp           port protocol and the board's word address space
//   interrupts.cpp              interrupt status, masks, the line and the owner's wake-up
//   bus_processor_commands.cpp  the command channel: error reset, recognition, status
//                               and directory refresh, slave accesses, ID change
//   settings_store.cpp          unlock, commit, busy time, persistence
//   cpu_reset.cpp               bus-processor reset and the alive counter
//   firmware_update.cpp         update mode and firmware lines
//   watchdog.cpp                watchdog ports and expiry
//   field_bus.cpp               bus cycles, slaves, directory and information blocks
//   status_tables.cpp           slave status tables, error maps, master status
//   simulation_control.cpp      the host's control calls: inputs, faults, bus changes
//   state_dump.cpp              the readable state
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/intel_hex.h"

namespace vexa::board {

constexpr std::uint32_t faultBit(SlaveFault f) {
    return 1u << static_cast<unsigned>(f);
}
// Status bits that follow the slave's conditions on every bus cycle.
inline constexpr std::pair<SlaveFault, std::uint32_t> kCycleConditions[] = {
    {SlaveFault::HardwareError, hw::SS_HARDWARE_ERROR},
    {SlaveFault::DpDnDisconnection, hw::SS_DPDN_DISCONNECTION},
    {SlaveFault::IdUnallocated, hw::SS_ID_UNALLOCATED},
    {SlaveFault::LowVoltage, hw::SS_LOW_VOLTAGE},
    {SlaveFault::LowSensingLevel, hw::SS_LOW_SENSING_LEVEL},
    {SlaveFault::IoDisconnection, hw::SS_IO_DISCONNECTION},
    {SlaveFault::IoShortCircuit, hw::SS_IO_SHORT_CIRCUIT},
    {SlaveFault::IoPowerLow, hw::SS_IO_POWER_LOW},
};
// Status bits that only a status refresh finds.
inline constexpr std::pair<SlaveFault, std::uint32_t> kRefreshConditions[] = {
    {SlaveFault::IdDuplicated, hw::SS_ID_DUPLICATED},
};
// Conditions under which a slave exchanges nothing with the master.
inline constexpr std::uint32_t kNoExchange =
    faultBit(SlaveFault::HardwareError) | faultBit(SlaveFault::DpDnDisconnection);

// "0x" and upper-case hex digits, at least `width` of them.
std::string hexText(std::uint64_t v, int width = 0);

// Words that start as zeros without being written: the memory comes zeroed from
// the system (calloc), so a page of it costs nothing until the board touches it.
// A host makes hundreds of boards at start, each with 64 Ki words mostly never used.
class ZeroedWords {
public:
    explicit ZeroedWords(std::size_t count)
        : words_(static_cast<std::uint16_t*>(std::calloc(count, sizeof(std::uint16_t)))) {
        if (words_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    std::uint16_t& operator[](std::size_t i) { return words_.get()[i]; }
    const std::uint16_t& operator[](std::size_t i) const { return words_.get()[i]; }
    std::uint16_t* begin() { return words_.get(); }
    const std::uint16_t* begin() const { return words_.get(); }

private:
    struct Free {
        void operator()(std::uint16_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint16_t, Free> words_;
};

class Machine {
public:
    Machine(const BusDescription& bus, BoardOptions options);

    std::uint8_t boardId() const { return boardId_; }
    std::uint8_t variant() const { return variant_; }

    // Each entry point first advances to the clock's time and finishes by
    // reporting a changed interrupt level, except the address port write, which
    // only latches the address.
    std::uint16_t in16(hw::PortOffset offset);
    std::uint32_t in32(hw::PortOffset offset);
    void out16(hw::PortOffset offset, std::uint16_t value);
    void out32(hw::PortOffset offset, std::uint32_t value);
    std::int64_t nextEventTime();
    void advanceTo(std::int64_t now);

    Result<std::uint64_t, std::string> setInput(hw::SlaveId id, std::uint64_t value,
                                                std::int64_t* carriedAt);
    Result<std::uint64_t, std::string> output(hw::SlaveId id);
    std::uint64_t completedCycles();
    Status<std::string> setSlaveFault(hw::SlaveId id, SlaveFault fault, bool on);
    void setMasterFault(MasterFault fault, bool on);
    Status<std::string> setSensingLevel(hw::SlaveId id, std::uint16_t level);
    Status<std::string> addSlave(const SlaveConfig& slave);
    Status<std::string> removeSlave(hw::SlaveId id);
    Status<std::string> moveSlave(hw::SlaveId id, hw::SlaveId newId);
    std::string dump();
    void powerCycle();

private:
    enum class CpuState { Running, Resetting, FirmwareUpdate };

    struct Slave {
        SlaveConfig cfg;
        std::uint16_t block = 0;  // information block address, 0 = not yet given
        std::uint32_t serial = 0;
        std::uint64_t input = 0;  // what the slave reports
        bool inputPending = false;
        std::uint64_t receivedOutput = 0;
        std::uint32_t faults = 0;         // bit per SlaveFault
        std::uint32_t accessStatus = 0;   // SS_PARAM_* from parameter writes
        std::uint32_t refreshStatus = 0;  // SS_ID_* found by the last status refresh
        std::uint32_t latched = 0;        // the status word the tables show
    };

    struct Command {
        std::uint32_t code = 0;
        std::uint16_t kind = 0;
        hw::SlaveId target = 0;
        hw::SlaveId newId = 0;
        std::int64_t doneAt = 0;
    };

    struct FirmwareLine {
        std::uint16_t command = 0;
        std::string text;
        std::int64_t doneAt = 0;
    };

    // ---- time and events (machine.cpp) ----
    void sync();  // advance to the clock, then report the interrupt level
    void advance(std::int64_t target);
    std::int64_t nextEvent() const;
    void skipIdleCycles(std::int64_t until);
    std::int64_t cyclePeriod() const;
    bool cpuActive() const;
    bool busRunning() const;

    // ---- word address space (port_decoding.cpp) ----
    std::uint16_t readWord(std::uint32_t address);
    void writeWord(std::uint32_t address, std::uint16_t value);

    // ---- interrupts (interrupts.cpp) ----
    void raise(std::uint32_t bits);
    // Reports a changed line level and tells the owner of earlier work.
    void reportLine();

    // ---- command channel (bus_processor_commands.cpp) ----
    void latchCommand();
    void finishCommand();
    void errorReset();
    void statusRefresh();
    void slaveRead(Slave& s);
    void slaveWriteParams(Slave& s);
    bool changeId(hw::SlaveId from, hw::SlaveId to, std::string* why);

    // ---- settings store (settings_store.cpp) ----
    void settingsKey(std::uint16_t value);
    void finishSettingsStore();
    void showSettings(const std::array<std::uint16_t, hw::SETTINGS_COUNT>& values);
    void persist();

    // ---- CPU reset and alive counter (cpu_reset.cpp) ----
    void startCpuReset();
    void finishCpuReset();
    std::uint16_t aliveValue() const;
    void stopAlive();
    void startAlive();

    // ---- firmware update (firmware_update.cpp) ----
    void enterFirmwareMode();
    void firmwareCommand(std::uint16_t value);
    void finishFirmwareLine();
    std::uint16_t runFirmwareLine(const FirmwareLine& line);

    // ---- watchdog (watchdog.cpp) ----
    void watchdogControl(std::uint16_t value);
    void watchdogTime(std::uint16_t value);
    void watchdogExpired();

    // ---- field bus (field_bus.cpp) ----
    void runCycle();
    void syncDirectory(bool reallocate);
    void fillBlock(Slave& s, bool parametersToo);
    Slave* find(hw::SlaveId id);
    int pointsPerSide(const Slave& s) const;
    // Sensing level word: a quarter of the slave's level while it reports a low one.
    std::uint16_t reportedLevel(const Slave& s) const;
    std::uint64_t readField(const std::array<std::uint16_t, hw::IMAGE_WORDS>& image, int first,
                            int count) const;
    void writeField(std::array<std::uint16_t, hw::IMAGE_WORDS>& image, int first, int count,
                    std::uint64_t value) const;
    // Drops a slave's input points to 0 in the input image (it left or moved),
    // raising the interrupt bit of every word that changed.
    void clearInputPoints(const Slave& s);
    hw::SlaveId canonicalId(const SlaveConfig& c) const;
    // Puts a slave on the bus under its canonical ID with the next serial number.
    void attachSlave(const SlaveConfig& cfg);

    // ---- status tables and master status (status_tables.cpp) ----
    void updateStatuses();
    std::uint16_t masterStatusWord() const;
    void setMasterStatus();

    // ---- readable state (state_dump.cpp) ----
    std::string describeSlave(const Slave& s);

    BoardOptions options_;
    std::uint8_t boardId_;
    std::uint8_t variant_;
    ZeroedWords mem_;  // the 64 Ki-word board address space

    // Slaves and the field bus.
    std::vector<Slave> slaves_;
    std::array<std::uint32_t, hw::SLAVE_SLOTS> paramWritten_{};  // per block: +n written
    std::array<bool, hw::SLAVE_SLOTS> blockUsed_{};
    std::uint32_t nextSerial_ = 0x00A10001;
    std::int64_t nextCycleAt_ = 0;
    std::uint64_t cycles_ = 0;
    bool busDirty_ = true;
    bool directoryDirty_ = true;

    // Time and the bus processor.
    std::int64_t t_ = 0;
    CpuState cpu_ = CpuState::Running;
    bool stuck_ = false;
    bool powerLow_ = false;
    bool dpdnShort_ = false;
    bool firmwareWriteFails_ = false;
    std::int64_t resetDoneAt_ = 0;
    std::uint16_t aliveBase_ = 0x1234;
    std::int64_t aliveEpoch_ = 0;
    bool aliveRunning_ = true;
    std::uint16_t masterBits_ = 0;  // MS_PARAM_ACCESS_ERROR, MS_ID_CHANGE_REFUSED
    std::optional<Command> command_;

    // Settings.
    std::array<std::uint16_t, hw::SETTINGS_COUNT> stored_{};
    std::array<std::uint16_t, hw::SETTINGS_COUNT> active_{};
    bool settingsUnlocked_ = false;
    std::optional<std::int64_t> settingsDoneAt_;
    std::array<std::uint16_t, hw::SETTINGS_COUNT> settingsPending_{};
    std::uint16_t firmwareVersion_ = 0;
    int persistFailures_ = 0;

    // Firmware update.
    std::optional<FirmwareImage> image_;
    std::optional<FirmwareLine> firmwareLine_;

    // Watchdog.
    bool wdtEnabled_ = false;
    std::uint16_t wdtTime_ = 0;
    std::int64_t wdtDeadline_ = 0;
    int wdtExpiries_ = 0;

    // Ports and interrupts.
    std::uint32_t addressLatch_ = 0;
    std::uint32_t intStatus_ = 0;
    std::uint16_t inputMask_ = hw::INPUT_MASK_ALL;
    std::uint16_t upperMask_ = hw::UPPER_MASK_ALL;
    bool line_ = false;
    std::int64_t announcedNext_ = Board::kNoEvent;  // last next event time told to the owner
    std::uint64_t protocolErrors_ = 0;
    std::uint64_t ignoredWrites_ = 0;
};

}  // namespace vexa::board
