#include "board/machine.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace vexa::board {

namespace {

constexpr std::uint32_t faultBit(SlaveFault f) {
    return 1u << static_cast<unsigned>(f);
}

// Status bits that follow the slave's conditions on every bus cycle.
constexpr std::pair<SlaveFault, std::uint32_t> kCycleConditions[] = {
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
constexpr std::pair<SlaveFault, std::uint32_t> kRefreshConditions[] = {
    {SlaveFault::IdDuplicated, hw::SS_ID_DUPLICATED},
};
constexpr std::uint32_t kNoExchange =
    faultBit(SlaveFault::HardwareError) | faultBit(SlaveFault::DpDnDisconnection);
constexpr std::uint16_t kSlaveRevision = 0x0102;

std::uint64_t pointMask(int n) {
    return n >= 64 ? ~0ull : (1ull << n) - 1;
}

std::string hex(std::uint64_t v, int width = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", width, static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

Machine::Machine(const BusDescription& bus, BoardOptions options)
    : options_(std::move(options)),
      boardId_(bus.boardId),
      variant_(bus.variant),
      mem_(hw::BOARD_WORDS, 0) {
    t_ = options_.clock();
    stored_ = bus.settings;
    firmwareVersion_ = bus.firmwareVersion;
    if (options_.persistence.load) {
        if (auto kept = options_.persistence.load()) {
            stored_ = kept->settings;
            firmwareVersion_ = kept->firmwareVersion;
        }
    }
    active_ = stored_;
    showSettings(stored_);
    mem_[hw::REG_FIRM_VERSION] = firmwareVersion_;
    for (const SlaveConfig& cfg : bus.slaves) {
        attachSlave(cfg);
    }
    aliveEpoch_ = t_;
    syncDirectory(true);
    nextCycleAt_ = t_ + cyclePeriod();
    setMasterStatus();
    intStatus_ = 0;  // power-on: nothing latched
}

// ---------------------------------------------------------------------------
// Time and events
// ---------------------------------------------------------------------------

bool Machine::cpuActive() const {
    return cpu_ == CpuState::Running && !stuck_;
}
bool Machine::busRunning() const {
    return cpuActive() && !powerLow_ && !dpdnShort_;
}

std::int64_t Machine::cyclePeriod() const {
    return options_.timing.cycleBaseNs +
           options_.timing.cyclePerPointNs *
               hw::transmissionPoints(active_[hw::SET_TRANSMISSION_POINTS]);
}

std::int64_t Machine::nextEvent() const {
    std::int64_t e = Board::kNoEvent;
    if (busRunning() && busDirty_) {
        e = std::min(e, nextCycleAt_);
    }
    if (command_ && cpuActive()) {
        e = std::min(e, command_->doneAt);
    }
    if (cpu_ == CpuState::Resetting && !stuck_) {
        e = std::min(e, resetDoneAt_);
    }
    if (settingsDoneAt_ && !stuck_) {
        e = std::min(e, *settingsDoneAt_);
    }
    if (firmwareLine_ && !stuck_) {
        e = std::min(e, firmwareLine_->doneAt);
    }
    if (wdtEnabled_) {
        e = std::min(e, wdtDeadline_);
    }
    return e;
}

void Machine::skipIdleCycles(std::int64_t until) {
    const std::int64_t period = cyclePeriod();
    if (!busRunning()) {
        nextCycleAt_ = until + period;  // the bus starts one period after it may run
        return;
    }
    if (!busDirty_ && nextCycleAt_ <= until) {
        const std::int64_t k = (until - nextCycleAt_) / period + 1;
        cycles_ += static_cast<std::uint64_t>(k);
        nextCycleAt_ += k * period;
    }
}

void Machine::advance(std::int64_t target) {
    target = std::max(target, t_);
    for (;;) {
        const std::int64_t e = nextEvent();
        if (e > target) {
            break;
        }
        const std::int64_t when = std::max(e, t_);
        skipIdleCycles(when);
        t_ = when;
        if (cpu_ == CpuState::Resetting && !stuck_ && resetDoneAt_ <= t_) {
            finishCpuReset();
        } else if (command_ && cpuActive() && command_->doneAt <= t_) {
            finishCommand();
        } else if (settingsDoneAt_ && !stuck_ && *settingsDoneAt_ <= t_) {
            finishSettingsStore();
        } else if (firmwareLine_ && !stuck_ && firmwareLine_->doneAt <= t_) {
            const FirmwareLine line = *firmwareLine_;
            firmwareLine_.reset();
            mem_[hw::REG_FIRM_RESULT] = runFirmwareLine(line);
        } else if (wdtEnabled_ && wdtDeadline_ <= t_) {
            watchdogExpired();
        } else {
            runCycle();
            ++cycles_;
            nextCycleAt_ += cyclePeriod();
        }
    }
    skipIdleCycles(target);
    t_ = target;
}

void Machine::sync() {
    advance(options_.clock());
}

std::int64_t Machine::nextEventTime() {
    sync();
    reportLine();
    announcedNext_ = nextEvent();
    return announcedNext_;
}

void Machine::advanceTo(std::int64_t now) {
    advance(now);
    reportLine();
}

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

std::uint16_t Machine::in16(hw::PortOffset offset) {
    sync();
    std::uint16_t result = hw::UNDECODED_WORD;
    const std::uint8_t code = static_cast<std::uint8_t>(addressLatch_ >> hw::ACCESS_CODE_SHIFT);
    const std::uint32_t address = addressLatch_ & hw::ADDRESS_FIELD_MASK;
    const bool odd = offset == hw::PORT_DATA_ODD;
    if ((offset == hw::PORT_DATA || odd) && code >= hw::ACCESS_WORD && code <= hw::ACCESS_DWORD &&
        address <= hw::BOARD_ADDRESS_MAX) {
        if (((address & 1) != 0) != odd && code != hw::ACCESS_DWORD) {
            ++protocolErrors_;  // the lane does not match the address; the lane wins
        }
        result = readWord((address & ~1u) | (odd ? 1u : 0u));
    } else {
        ++protocolErrors_;
    }
    reportLine();
    return result;
}

std::uint32_t Machine::in32(hw::PortOffset offset) {
    sync();
    std::uint32_t result = hw::UNDECODED_DWORD;
    const std::uint8_t code = static_cast<std::uint8_t>(addressLatch_ >> hw::ACCESS_CODE_SHIFT);
    const std::uint32_t address = addressLatch_ & hw::ADDRESS_FIELD_MASK;
    if (offset == hw::PORT_DATA && code == hw::ACCESS_DWORD && address <= hw::BOARD_ADDRESS_MAX) {
        const std::uint32_t even = address & ~1u;
        result = readWord(even) | static_cast<std::uint32_t>(readWord(even + 1)) << 16;
    } else if (offset == hw::PORT_INT_STATUS) {
        result = intStatus_;
        intStatus_ = 0;
    } else {
        ++protocolErrors_;
    }
    reportLine();
    return result;
}

void Machine::out16(hw::PortOffset offset, std::uint16_t value) {
    sync();
    const std::uint8_t code = static_cast<std::uint8_t>(addressLatch_ >> hw::ACCESS_CODE_SHIFT);
    const std::uint32_t address = addressLatch_ & hw::ADDRESS_FIELD_MASK;
    switch (offset) {
        case hw::PORT_DATA:
        case hw::PORT_DATA_ODD: {
            const bool odd = offset == hw::PORT_DATA_ODD;
            const std::uint8_t lane = odd ? hw::ACCESS_WORD_ODD : hw::ACCESS_WORD;
            if ((code != lane && code != hw::ACCESS_DWORD) || address > hw::BOARD_ADDRESS_MAX) {
                ++protocolErrors_;
                break;
            }
            if (((address & 1) != 0) != odd && code != hw::ACCESS_DWORD) {
                ++protocolErrors_;
            }
            writeWord((address & ~1u) | (odd ? 1u : 0u), value);
            break;
        }
        case hw::PORT_WDT_CONTROL:
            if (value == hw::WDT_ON) {
                wdtEnabled_ = true;
                wdtDeadline_ = t_ + std::int64_t{wdtTime_} * hw::WDT_TIME_UNIT_NS;
            } else if (value == hw::WDT_OFF) {
                wdtEnabled_ = false;
            } else {
                ++protocolErrors_;
            }
            break;
        case hw::PORT_WDT_TIME:
            wdtTime_ = value;
            if (wdtEnabled_) {
                wdtDeadline_ = t_ + std::int64_t{wdtTime_} * hw::WDT_TIME_UNIT_NS;
            }
            break;
        case hw::PORT_CPU_RESET:
            if (value == hw::CPU_RESET_REQUEST) {
                startCpuReset();
            } else {
                ++protocolErrors_;
            }
            break;
        case hw::PORT_INT_STATUS:
            inputMask_ = value;
            break;
        case hw::PORT_INT_MASK_HIGH:
            upperMask_ = value & hw::UPPER_MASK_ALL;
            break;
        default:
            ++protocolErrors_;
    }
    reportLine();
}

void Machine::out32(hw::PortOffset offset, std::uint32_t value) {
    sync();
    const std::uint8_t code = static_cast<std::uint8_t>(addressLatch_ >> hw::ACCESS_CODE_SHIFT);
    const std::uint32_t address = addressLatch_ & hw::ADDRESS_FIELD_MASK;
    if (offset == hw::PORT_ADDRESS) {
        addressLatch_ = value;
    } else if (offset == hw::PORT_DATA && code == hw::ACCESS_DWORD &&
               address <= hw::BOARD_ADDRESS_MAX) {
        const std::uint32_t even = address & ~1u;
        writeWord(even, static_cast<std::uint16_t>(value));
        writeWord(even + 1, static_cast<std::uint16_t>(value >> 16));
    } else {
        ++protocolErrors_;
    }
    reportLine();
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

std::uint16_t Machine::aliveValue() const {
    if (!aliveRunning_) {
        return aliveBase_;
    }
    return static_cast<std::uint16_t>(aliveBase_ +
                                      (t_ - aliveEpoch_) / options_.timing.aliveTickNs);
}

void Machine::stopAlive() {
    if (aliveRunning_) {
        aliveBase_ = aliveValue();
        aliveRunning_ = false;
    }
}

void Machine::startAlive() {
    if (!aliveRunning_) {
        aliveEpoch_ = t_;
        aliveRunning_ = true;
    }
}

std::uint16_t Machine::readWord(std::uint32_t address) {
    if (address == hw::REG_CPU_ALIVE) {
        return aliveValue();
    }
    return mem_[address];
}

void Machine::writeWord(std::uint32_t address, std::uint16_t value) {
    if (address >= hw::REG_OUTPUT_AREA && address < hw::REG_OUTPUT_AREA + hw::IMAGE_WORDS) {
        mem_[address] = value;
        busDirty_ = true;
    } else if (address >= hw::REG_INIT_SETTINGS &&
               address < hw::REG_INIT_SETTINGS + hw::SETTINGS_COUNT) {
        if (settingsUnlocked_) {
            mem_[address] = value;
        } else {
            ++ignoredWrites_;
        }
    } else if (address == hw::REG_SETTINGS_KEY) {
        settingsKey(value);
    } else if (address == hw::REG_COMMAND) {
        mem_[address] = value;
    } else if (address == hw::REG_COMMAND + 1u) {
        mem_[address] = value;
        latchCommand();
    } else if (address == hw::REG_CMD_KIND || address == hw::REG_CMD_TARGET ||
               address == hw::REG_CMD_NEW_ID) {
        mem_[address] = value;
    } else if (address == hw::REG_FIRM_MODE) {
        mem_[address] = value;
        if (value == hw::FIRM_MODE_UPDATE) {
            enterFirmwareMode();
        }
    } else if (address == hw::REG_FIRM_COMMAND) {
        mem_[address] = value;
        firmwareCommand(value);
    } else if (address >= hw::REG_FIRM_BUFFER &&
               address < hw::REG_FIRM_BUFFER + hw::FIRM_BUFFER_WORDS) {
        mem_[address] = value;
    } else if (address >= hw::INFO_BLOCK_AREA) {
        const std::uint32_t index = (address - hw::INFO_BLOCK_AREA) / hw::INFO_BLOCK_WORDS;
        const std::uint32_t word = (address - hw::INFO_BLOCK_AREA) % hw::INFO_BLOCK_WORDS;
        if (blockUsed_[index] && word >= 1 && word <= hw::INFO_PARAM_COUNT) {
            mem_[address] = value;
            paramWritten_[index] |= 1u << (word - 1);
        } else {
            ++ignoredWrites_;
        }
    } else {
        ++ignoredWrites_;  // read-only or unused word
    }
}

// ---------------------------------------------------------------------------
// Command channel
// ---------------------------------------------------------------------------

void Machine::latchCommand() {
    const std::uint32_t code =
        mem_[hw::REG_COMMAND] | static_cast<std::uint32_t>(mem_[hw::REG_COMMAND + 1]) << 16;
    std::uint16_t hs = mem_[hw::REG_HANDSHAKE];
    hs &= static_cast<std::uint16_t>(
        ~(hw::HS_COMMAND_DONE | hw::HS_RECOGNITION_RUNNING | hw::HS_STATUS_REFRESH_RUNNING));
    const bool cancelledRecognition = command_ && command_->code == hw::CMD_ADDRESS_RECOGNITION;
    command_.reset();
    if (cancelledRecognition) {
        syncDirectory(false);  // put back what the cancelled recognition had cleared
    }
    if (code == hw::CMD_ADDRESS_RECOGNITION) {
        hs |= hw::HS_RECOGNITION_RUNNING;
    } else if (code == hw::CMD_STATUS_REFRESH) {
        hs |= hw::HS_STATUS_REFRESH_RUNNING;
    }
    mem_[hw::REG_HANDSHAKE] = hs;
    if (code == hw::CMD_CLEAR || cpu_ != CpuState::Running) {
        return;
    }
    const Timing& tm = options_.timing;
    Command c;
    c.code = code;
    switch (code) {
        case hw::CMD_ERROR_RESET:
            c.doneAt = t_;
            break;
        case hw::CMD_ADDRESS_RECOGNITION:
            c.doneAt = t_ + tm.addressRecognitionNs;
            if (!stuck_) {
                for (int id = 0; id < hw::DIRECTORY_WORDS; ++id) {
                    mem_[hw::REG_SLAVE_DIRECTORY + id] = 0;  // rebuilt when it ends
                }
            }
            break;
        case hw::CMD_STATUS_REFRESH:
            c.doneAt = t_ + tm.statusRefreshNs;
            break;
        case hw::CMD_DIRECTORY_REFRESH:
            c.doneAt = t_ + tm.directoryRefreshNs;
            break;
        case hw::CMD_SLAVE_ACCESS:
            c.kind = mem_[hw::REG_CMD_KIND];
            c.target = mem_[hw::REG_CMD_TARGET];
            c.newId = mem_[hw::REG_CMD_NEW_ID];
            c.doneAt =
                t_ + (c.kind == hw::ACCESS_KIND_CHANGE_ID ? tm.idChangeNs : tm.slaveAccessNs);
            if (!stuck_) {
                masterBits_ = 0;
                setMasterStatus();
            }
            break;
        default:
            return;  // not a command: never answered
    }
    command_ = c;
    if (c.doneAt <= t_ && cpuActive()) {
        finishCommand();
    }
}

void Machine::finishCommand() {
    const Command c = *command_;
    command_.reset();
    std::uint16_t hs = mem_[hw::REG_HANDSHAKE];
    switch (c.code) {
        case hw::CMD_ERROR_RESET:
            errorReset();
            break;
        case hw::CMD_ADDRESS_RECOGNITION:
            syncDirectory(true);
            hs &= static_cast<std::uint16_t>(~hw::HS_RECOGNITION_RUNNING);
            break;
        case hw::CMD_STATUS_REFRESH:
            for (Slave& s : slaves_) {
                s.refreshStatus = 0;
                for (const auto& [fault, bit] : kRefreshConditions) {
                    if (s.faults & faultBit(fault)) {
                        s.refreshStatus |= bit;
                    }
                }
            }
            updateStatuses();
            hs &= static_cast<std::uint16_t>(~hw::HS_STATUS_REFRESH_RUNNING);
            break;
        case hw::CMD_DIRECTORY_REFRESH:
            syncDirectory(false);
            for (Slave& s : slaves_) {
                fillBlock(s, false);
            }
            break;
        case hw::CMD_SLAVE_ACCESS: {
            Slave* s = find(c.target);
            // A slave the processor has not yet taken into its directory is not reachable.
            const bool reachable = s != nullptr && s->block != 0 &&
                                   (s->faults & kNoExchange) == 0 && !powerLow_ && !dpdnShort_;
            if (c.kind == hw::ACCESS_KIND_READ && reachable) {
                slaveRead(*s);
            } else if (c.kind == hw::ACCESS_KIND_WRITE_PARAM && reachable) {
                slaveWriteParams(*s);
            } else if (c.kind == hw::ACCESS_KIND_CHANGE_ID) {
                if (changeId(c.target, c.newId, nullptr)) {
                    syncDirectory(false);
                } else {
                    masterBits_ |= hw::MS_ID_CHANGE_REFUSED;
                }
            } else {
                masterBits_ |= hw::MS_PARAM_ACCESS_ERROR;
            }
            break;
        }
    }
    mem_[hw::REG_HANDSHAKE] = hs | hw::HS_COMMAND_DONE;
    setMasterStatus();
}

void Machine::errorReset() {
    for (Slave& s : slaves_) {
        s.accessStatus = 0;
        s.refreshStatus = 0;
        s.latched = 0;
    }
    masterBits_ = 0;
    updateStatuses();
    busDirty_ = true;  // lasting conditions are latched again by the next cycle
}

void Machine::slaveRead(Slave& s) {
    fillBlock(s, true);
}

void Machine::slaveWriteParams(Slave& s) {
    const std::uint32_t index = (s.block - hw::INFO_BLOCK_AREA) / hw::INFO_BLOCK_WORDS;
    const std::uint32_t written = paramWritten_[index];
    for (int n = 1; n <= hw::INFO_PARAM_COUNT; ++n) {
        if ((written & (1u << (n - 1))) == 0) {
            continue;
        }
        const std::uint16_t v = mem_[s.block + hw::INFO_PARAM_WRITE + n];
        const ParamRange& range = s.cfg.paramRanges[n - 1];
        if (s.cfg.readOnlyParams & (1u << (n - 1))) {
            s.accessStatus |= hw::SS_PARAM_ACCESS;
        } else if (v < range.min || v > range.max) {
            s.accessStatus |= hw::SS_PARAM_OUT_OF_RANGE;
        } else {
            s.cfg.params[n - 1] = v;
        }
    }
    fillBlock(s, true);
    updateStatuses();
}

bool Machine::changeId(hw::SlaveId from, hw::SlaveId to, std::string* why) {
    Slave* s = find(from);
    auto refuse = [&](const std::string& text) {
        if (why) {
            *why = text;
        }
        return false;
    };
    if (s == nullptr) {
        return refuse("no slave " + hex(from, 3));
    }
    SlaveConfig moved = s->cfg;
    moved.id = to;
    std::vector<SlaveConfig> others;
    for (const Slave& o : slaves_) {
        if (&o != s) {
            others.push_back(o.cfg);
        }
    }
    if (std::string problem = checkSlave(moved, others); !problem.empty()) {
        return refuse(problem);
    }
    const int oldFirst = hw::firstPoint(s->cfg.id);
    if (s->cfg.kind != SlaveKind::Output) {
        std::array<std::uint16_t, hw::IMAGE_WORDS> image{};
        std::copy_n(mem_.begin() + hw::REG_INPUT_AREA, hw::IMAGE_WORDS, image.begin());
        writeField(image, oldFirst, pointsPerSide(*s), 0);
        for (int w = 0; w < hw::IMAGE_WORDS; ++w) {
            if (image[w] != mem_[hw::REG_INPUT_AREA + w]) {
                mem_[hw::REG_INPUT_AREA + w] = image[w];
                raise(1u << w);
            }
        }
    }
    s->cfg.id = canonicalId(moved);
    s->accessStatus = s->refreshStatus = s->latched = 0;
    fillBlock(*s, false);
    updateStatuses();
    busDirty_ = true;
    return true;
}

// ---------------------------------------------------------------------------
// Settings, reset, firmware, watchdog
// ---------------------------------------------------------------------------

void Machine::showSettings(const std::array<std::uint16_t, hw::SETTINGS_COUNT>& values) {
    for (int i = 0; i < hw::SETTINGS_COUNT; ++i) {
        mem_[hw::REG_INIT_SETTINGS + i] = values[i];
    }
}

void Machine::settingsKey(std::uint16_t value) {
    if (settingsDoneAt_) {
        ++ignoredWrites_;  // busy storing
        return;
    }
    if (value == hw::SETTINGS_UNLOCK_CODE) {
        settingsUnlocked_ = true;
        return;
    }
    const bool commit = value == hw::SETTINGS_COMMIT_CODE && settingsUnlocked_;
    settingsUnlocked_ = false;
    if (commit) {
        std::array<std::uint16_t, hw::SETTINGS_COUNT> staged{};
        bool valid = true;
        for (int i = 0; i < hw::SETTINGS_COUNT; ++i) {
            staged[i] = mem_[hw::REG_INIT_SETTINGS + i];
            valid = valid && staged[i] <= hw::SETTING_MAX[i];
        }
        if (valid) {
            settingsPending_ = staged;
            settingsDoneAt_ = t_ + options_.timing.settingsStoreNs;
            mem_[hw::REG_SETTINGS_BUSY] = hw::SETTINGS_BUSY;
            return;
        }
    }
    showSettings(stored_);  // an aborted or invalid store leaves the stored values
}

void Machine::finishSettingsStore() {
    stored_ = settingsPending_;
    settingsDoneAt_.reset();
    mem_[hw::REG_SETTINGS_BUSY] = 0;
    showSettings(stored_);
    persist();
}

void Machine::persist() {
    if (options_.persistence.save &&
        !options_.persistence.save(PersistentState{stored_, firmwareVersion_})) {
        ++persistFailures_;
    }
}

void Machine::startCpuReset() {
    cpu_ = CpuState::Resetting;
    resetDoneAt_ = t_ + options_.timing.cpuResetNs;
    stopAlive();
    command_.reset();
    firmwareLine_.reset();
    mem_[hw::REG_HANDSHAKE] = 0;
    if (settingsUnlocked_ || settingsDoneAt_) {
        settingsUnlocked_ = false;
        settingsDoneAt_.reset();  // a store cut short by the reset is lost
        mem_[hw::REG_SETTINGS_BUSY] = 0;
        showSettings(stored_);
    }
    setMasterStatus();
}

void Machine::finishCpuReset() {
    cpu_ = CpuState::Running;
    mem_[hw::REG_HANDSHAKE] = 0;  // commands written during the reset are dropped
    active_ = stored_;
    if (image_ && image_->complete()) {
        firmwareVersion_ = image_->version();
        mem_[hw::REG_FIRM_VERSION] = firmwareVersion_;
        persist();
    }
    image_.reset();
    mem_[hw::REG_FIRM_MODE] = 0;
    mem_[hw::REG_FIRM_RESULT] = 0;
    masterBits_ = 0;
    for (Slave& s : slaves_) {
        s.accessStatus = s.refreshStatus = s.latched = 0;
    }
    const int tpWords = hw::transmissionPoints(active_[hw::SET_TRANSMISSION_POINTS]) / 16;
    for (int w = tpWords; w < hw::IMAGE_WORDS; ++w) {
        mem_[hw::REG_INPUT_AREA + w] = 0;
    }
    syncDirectory(true);
    updateStatuses();
    startAlive();
    nextCycleAt_ = t_ + cyclePeriod();
    busDirty_ = true;
    setMasterStatus();
}

void Machine::enterFirmwareMode() {
    if (!cpuActive()) {
        return;
    }
    cpu_ = CpuState::FirmwareUpdate;
    command_.reset();
    image_.emplace();
    mem_[hw::REG_FIRM_RESULT] = hw::FIRM_RESULT_BUSY;
    setMasterStatus();
}

void Machine::firmwareCommand(std::uint16_t value) {
    if (value == hw::FIRM_CMD_IDLE) {
        firmwareLine_.reset();
        mem_[hw::REG_FIRM_RESULT] = hw::FIRM_RESULT_BUSY;
        return;
    }
    if ((value != hw::FIRM_CMD_PROGRAM && value != hw::FIRM_CMD_VERIFY) ||
        cpu_ == CpuState::Resetting) {
        return;
    }
    FirmwareLine line;
    line.command = value;
    bool ended = false;
    for (int k = 0; k < hw::FIRM_BUFFER_WORDS && !ended; ++k) {
        const std::uint16_t word = mem_[hw::REG_FIRM_BUFFER + k];
        for (char c : {static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)}) {
            if (c == '\n') {
                ended = true;
                break;
            }
            line.text += c;
        }
    }
    if (!ended) {
        line.text = "(no line end)";
    } else if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
    }
    line.doneAt = t_ + options_.timing.firmwareLineNs;
    firmwareLine_ = line;
    mem_[hw::REG_FIRM_RESULT] = hw::FIRM_RESULT_BUSY;
}

std::uint16_t Machine::runFirmwareLine(const FirmwareLine& line) {
    if (cpu_ != CpuState::FirmwareUpdate || !image_) {
        return hw::FIRM_RESULT_REJECTED;
    }
    const auto record = parseHexRecord(line.text);
    if (!record) {
        return hw::FIRM_RESULT_REJECTED;
    }
    return line.command == hw::FIRM_CMD_PROGRAM ? image_->program(*record, firmwareWriteFails_)
                                                : image_->verify(*record);
}

void Machine::watchdogExpired() {
    wdtEnabled_ = false;
    ++wdtExpiries_;
    if (active_[hw::SET_WDT_OUTPUT] == hw::WDT_OUTPUT_CLEAR) {
        for (int w = 0; w < hw::IMAGE_WORDS; ++w) {
            mem_[hw::REG_OUTPUT_AREA + w] = 0;
        }
        busDirty_ = true;
    }
    raise(hw::INT_CPU_EVENT);
}

// ---------------------------------------------------------------------------
// Bus
// ---------------------------------------------------------------------------

hw::SlaveId Machine::canonicalId(const SlaveConfig& c) const {
    if (c.kind == SlaveKind::Mixed) {
        return static_cast<hw::SlaveId>(c.id & hw::SLAVE_ADDRESS_MASK);
    }
    return c.id;
}

void Machine::attachSlave(const SlaveConfig& cfg) {
    Slave s;
    s.cfg = cfg;
    s.cfg.id = canonicalId(cfg);
    s.serial = nextSerial_++;
    slaves_.push_back(s);
}

std::uint16_t Machine::reportedLevel(const Slave& s) const {
    const bool low = (s.faults & faultBit(SlaveFault::LowSensingLevel)) != 0;
    return static_cast<std::uint16_t>(low ? s.cfg.sensingLevel / 4 : s.cfg.sensingLevel);
}

int Machine::pointsPerSide(const Slave& s) const {
    return s.cfg.kind == SlaveKind::Mixed ? s.cfg.points / 2 : s.cfg.points;
}

Machine::Slave* Machine::find(hw::SlaveId id) {
    if (!hw::validSlaveId(id)) {
        return nullptr;
    }
    const bool inputSide = hw::inputSideId(id);
    for (Slave& s : slaves_) {
        if (hw::firstPoint(s.cfg.id) != hw::firstPoint(id)) {
            continue;
        }
        if (s.cfg.kind == SlaveKind::Mixed || (s.cfg.kind == SlaveKind::Input) == inputSide) {
            return &s;
        }
    }
    return nullptr;
}

std::uint64_t Machine::readField(const std::array<std::uint16_t, hw::IMAGE_WORDS>& image, int first,
                                 int count) const {
    std::uint64_t v = 0;
    for (int k = 0; k < count; ++k) {
        const int p = first + k;
        if (image[p / 16] & (1u << (p % 16))) {
            v |= 1ull << k;
        }
    }
    return v;
}

void Machine::writeField(std::array<std::uint16_t, hw::IMAGE_WORDS>& image, int first, int count,
                         std::uint64_t value) const {
    for (int k = 0; k < count; ++k) {
        const int p = first + k;
        const std::uint16_t bit = static_cast<std::uint16_t>(1u << (p % 16));
        if (value & (1ull << k)) {
            image[p / 16] |= bit;
        } else {
            image[p / 16] &= static_cast<std::uint16_t>(~bit);
        }
    }
}

void Machine::runCycle() {
    if (directoryDirty_) {
        syncDirectory(false);
    }
    const int tp = hw::transmissionPoints(active_[hw::SET_TRANSMISSION_POINTS]);
    std::array<std::uint16_t, hw::IMAGE_WORDS> out{};
    std::array<std::uint16_t, hw::IMAGE_WORDS> in{};
    std::copy_n(mem_.begin() + hw::REG_OUTPUT_AREA, hw::IMAGE_WORDS, out.begin());
    std::copy_n(mem_.begin() + hw::REG_INPUT_AREA, hw::IMAGE_WORDS, in.begin());
    bool statusChanged = false;
    const bool autoRecovery = active_[hw::SET_AUTO_RECOVERY] != 0;
    for (Slave& s : slaves_) {
        if ((s.faults & kNoExchange) == 0) {
            const int first = hw::firstPoint(s.cfg.id);
            const int carried = std::clamp(tp - first, 0, pointsPerSide(s));
            if (s.cfg.kind != SlaveKind::Input) {
                s.receivedOutput = readField(out, first, carried);
            }
            if (s.cfg.kind != SlaveKind::Output) {
                writeField(in, first, carried, s.input);
                s.inputPending = false;
            }
        }
        std::uint32_t conditions = 0;
        for (const auto& [fault, bit] : kCycleConditions) {
            if (s.faults & faultBit(fault)) {
                conditions |= bit;
            }
        }
        const std::uint32_t now =
            (autoRecovery ? 0 : s.latched) | conditions | s.accessStatus | s.refreshStatus;
        if (now & ~s.latched) {
            raise(hw::INT_SLAVE_STATUS);
        }
        if (now != s.latched) {
            statusChanged = true;
            s.latched = now;
        }
    }
    for (int w = tp / 16; w < hw::IMAGE_WORDS; ++w) {
        in[w] = 0;
    }
    for (int w = 0; w < hw::IMAGE_WORDS; ++w) {
        if (in[w] != mem_[hw::REG_INPUT_AREA + w]) {
            mem_[hw::REG_INPUT_AREA + w] = in[w];
            raise(1u << w);
        }
    }
    if (statusChanged) {
        updateStatuses();
    }
    busDirty_ = false;
}

void Machine::syncDirectory(bool reallocate) {
    if (reallocate) {
        blockUsed_.fill(false);
        for (Slave& s : slaves_) {
            s.block = 0;
        }
    }
    // Blocks are handed out in directory order: output-side IDs, then input-side IDs.
    std::vector<Slave*> order;
    for (Slave& s : slaves_) {
        order.push_back(&s);
    }
    std::sort(order.begin(), order.end(),
              [](const Slave* a, const Slave* b) { return a->cfg.id < b->cfg.id; });
    std::array<std::uint16_t, hw::DIRECTORY_WORDS> directory{};
    for (Slave* s : order) {
        if (s->block == 0) {
            const auto free = std::find(blockUsed_.begin(), blockUsed_.end(), false);
            if (free == blockUsed_.end()) {
                continue;  // cannot happen: slaves never share points, so at most 512
            }
            const auto index = static_cast<std::uint32_t>(free - blockUsed_.begin());
            *free = true;
            s->block =
                static_cast<std::uint16_t>(hw::INFO_BLOCK_AREA + index * hw::INFO_BLOCK_WORDS);
            paramWritten_[index] = 0;
            fillBlock(*s, true);
        }
        const int address = hw::firstPoint(s->cfg.id);
        if (s->cfg.kind != SlaveKind::Input) {
            directory[address] = s->block;
        }
        if (s->cfg.kind != SlaveKind::Output) {
            directory[hw::INPUT_SIDE_BASE + address] = s->block;
        }
    }
    bool changed = false;
    for (int id = 0; id < hw::DIRECTORY_WORDS; ++id) {
        if (mem_[hw::REG_SLAVE_DIRECTORY + id] != directory[id]) {
            mem_[hw::REG_SLAVE_DIRECTORY + id] = directory[id];
            changed = true;
        }
    }
    if (changed) {
        raise(hw::INT_DIRECTORY_CHANGED);
    }
    directoryDirty_ = false;
}

void Machine::fillBlock(Slave& s, bool parametersToo) {
    if (s.block == 0) {
        return;
    }
    const std::uint32_t b = s.block;
    if (parametersToo) {
        for (int n = 1; n <= hw::INFO_PARAM_COUNT; ++n) {
            mem_[b + hw::INFO_PARAM_WRITE + n] = s.cfg.params[n - 1];
            mem_[b + hw::INFO_PARAM_REPORTED + n] = s.cfg.params[n - 1];
        }
        paramWritten_[(b - hw::INFO_BLOCK_AREA) / hw::INFO_BLOCK_WORDS] = 0;
    }
    const std::uint16_t kind = s.cfg.kind == SlaveKind::Input    ? hw::KIND_INPUT
                               : s.cfg.kind == SlaveKind::Output ? hw::KIND_OUTPUT
                                                                 : hw::KIND_MIXED;
    mem_[b + hw::INFO_SLAVE_OWN_ID] = s.cfg.id;
    mem_[b + hw::INFO_SENSING_LEVEL] = reportedLevel(s);
    mem_[b + hw::INFO_KIND_SIZE] = hw::kindSizeWord(kind, s.cfg.points);
    mem_[b + hw::INFO_MODEL_CODE] = s.cfg.model;
    mem_[b + hw::INFO_REVISION] = kSlaveRevision;
    mem_[b + hw::INFO_SERIAL_LOW] = static_cast<std::uint16_t>(s.serial);
    mem_[b + hw::INFO_SERIAL_HIGH] = static_cast<std::uint16_t>(s.serial >> 16);
}

void Machine::updateStatuses() {
    std::fill_n(mem_.begin() + hw::REG_STATUS_TABLE_LOW, 2 * hw::SIDE_IDS, 0);
    std::fill_n(mem_.begin() + hw::REG_STATUS_TABLE_HIGH, 2 * hw::SIDE_IDS, 0);
    std::fill_n(mem_.begin() + hw::REG_ERROR_MAP_LOW, hw::ERROR_MAP_WORDS, 0);
    std::fill_n(mem_.begin() + hw::REG_ERROR_MAP_HIGH, hw::ERROR_MAP_WORDS, 0);
    for (Slave& s : slaves_) {
        const std::uint32_t st = s.latched | s.accessStatus | s.refreshStatus;
        if (st & ~s.latched) {
            raise(hw::INT_SLAVE_STATUS);
        }
        s.latched = st;
        if (st == 0) {
            continue;
        }
        const int address = hw::firstPoint(s.cfg.id);
        auto put = [&](hw::BoardAddress table, hw::BoardAddress map) {
            mem_[table + 2 * address] = static_cast<std::uint16_t>(st);
            mem_[table + 2 * address + 1] = static_cast<std::uint16_t>(st >> 16);
            mem_[map + address / 16] |= static_cast<std::uint16_t>(1u << (address % 16));
        };
        if (s.cfg.kind != SlaveKind::Input) {
            put(hw::REG_STATUS_TABLE_LOW, hw::REG_ERROR_MAP_LOW);
        }
        if (s.cfg.kind != SlaveKind::Output) {
            put(hw::REG_STATUS_TABLE_HIGH, hw::REG_ERROR_MAP_HIGH);
        }
    }
    setMasterStatus();
}

std::uint16_t Machine::masterStatusWord() const {
    std::uint16_t w = masterBits_;
    if (cpu_ == CpuState::Running) {
        w |= hw::MS_NORMAL_OPERATION;
    }
    if (powerLow_) {
        w |= hw::MS_TRANSMISSION_POWER_LOW;
    }
    if (dpdnShort_) {
        w |= hw::MS_DPDN_SHORT;
    }
    for (int i = 0; i < hw::ERROR_MAP_WORDS; ++i) {
        if (mem_[hw::REG_ERROR_MAP_LOW + i] || mem_[hw::REG_ERROR_MAP_HIGH + i]) {
            w |= hw::MS_SLAVE_STATUS;
            break;
        }
    }
    return w;
}

void Machine::setMasterStatus() {
    const std::uint16_t old = mem_[hw::REG_MASTER_STATUS];
    const std::uint16_t now = masterStatusWord();
    if ((old & hw::MS_NORMAL_OPERATION) && !(now & hw::MS_NORMAL_OPERATION)) {
        raise(hw::INT_MASTER_NOT_READY);
    }
    if (now & hw::MS_MASTER_ERROR & ~old) {
        raise(hw::INT_MASTER_ERROR);
    }
    mem_[hw::REG_MASTER_STATUS] = now;
}

void Machine::raise(std::uint32_t bits) {
    intStatus_ |= bits;
}

void Machine::reportLine() {
    const std::uint32_t enabled =
        ~(static_cast<std::uint32_t>(inputMask_) | static_cast<std::uint32_t>(upperMask_) << 16);
    const bool level = (intStatus_ & enabled) != 0;
    if (level != line_) {
        line_ = level;
        if (options_.interruptLine) {
            options_.interruptLine(level);
        }
    }
    const std::int64_t next = nextEvent();
    if (next < announcedNext_) {
        announcedNext_ = next;
        if (options_.wakeup) {
            options_.wakeup();
        }
    }
}

// ---------------------------------------------------------------------------
// Control
// ---------------------------------------------------------------------------

Result<std::uint64_t, std::string> Machine::setInput(hw::SlaveId id, std::uint64_t value) {
    sync();
    Slave* s = find(id);
    if (s == nullptr || s->cfg.kind == SlaveKind::Output) {
        return Err{"no input slave " + hex(id, 3)};
    }
    if (value & ~pointMask(pointsPerSide(*s))) {
        return Err{"value " + hex(value) + " has bits above the slave's " +
                   std::to_string(pointsPerSide(*s)) + " input points"};
    }
    s->input = value;
    s->inputPending = true;
    busDirty_ = true;
    reportLine();
    return cycles_ + 1;
}

Result<std::uint64_t, std::string> Machine::output(hw::SlaveId id) {
    sync();
    reportLine();
    Slave* s = find(id);
    if (s == nullptr || s->cfg.kind == SlaveKind::Input) {
        return Err{"no output slave " + hex(id, 3)};
    }
    return s->receivedOutput;
}

std::uint64_t Machine::completedCycles() {
    sync();
    reportLine();
    return cycles_;
}

Status<std::string> Machine::setSlaveFault(hw::SlaveId id, SlaveFault fault, bool on) {
    sync();
    Slave* s = find(id);
    if (s == nullptr) {
        return Err{"no slave " + hex(id, 3)};
    }
    if (on) {
        s->faults |= faultBit(fault);
    } else {
        s->faults &= ~faultBit(fault);
    }
    if (s->block != 0) {
        mem_[s->block + hw::INFO_SENSING_LEVEL] = reportedLevel(*s);
    }
    busDirty_ = true;
    reportLine();
    return {};
}

void Machine::setMasterFault(MasterFault fault, bool on) {
    sync();
    switch (fault) {
        case MasterFault::TransmissionPowerLow:
            powerLow_ = on;
            break;
        case MasterFault::DpDnShortCircuit:
            dpdnShort_ = on;
            break;
        case MasterFault::CpuStuck:
            if (on && !stuck_) {
                stopAlive();
            } else if (!on && stuck_ && cpu_ != CpuState::Resetting) {
                startAlive();
            }
            stuck_ = on;
            break;
        case MasterFault::FirmwareWriteFails:
            firmwareWriteFails_ = on;
            break;
    }
    setMasterStatus();
    busDirty_ = true;
    advance(t_);  // work that was held back may now be due
    reportLine();
}

Status<std::string> Machine::setSensingLevel(hw::SlaveId id, std::uint16_t level) {
    sync();
    Slave* s = find(id);
    if (s == nullptr) {
        return Err{"no slave " + hex(id, 3)};
    }
    s->cfg.sensingLevel = level;
    if (s->block != 0) {
        mem_[s->block + hw::INFO_SENSING_LEVEL] = reportedLevel(*s);
    }
    reportLine();
    return {};
}

Status<std::string> Machine::addSlave(const SlaveConfig& slave) {
    sync();
    std::vector<SlaveConfig> others;
    for (const Slave& o : slaves_) {
        others.push_back(o.cfg);
    }
    if (std::string problem = checkSlave(slave, others); !problem.empty()) {
        return Err{problem};
    }
    for (int i = 0; i < hw::INFO_PARAM_COUNT; ++i) {
        if (slave.params[i] < slave.paramRanges[i].min ||
            slave.params[i] > slave.paramRanges[i].max) {
            return Err{"params: parameter " + std::to_string(i + 1) + " outside its range"};
        }
    }
    attachSlave(slave);
    directoryDirty_ = true;
    busDirty_ = true;
    reportLine();
    return {};
}

Status<std::string> Machine::removeSlave(hw::SlaveId id) {
    sync();
    Slave* s = find(id);
    if (s == nullptr) {
        return Err{"no slave " + hex(id, 3)};
    }
    if (s->cfg.kind != SlaveKind::Output) {
        s->input = 0;  // the points it drove fall to 0 with the next cycle's image
        std::array<std::uint16_t, hw::IMAGE_WORDS> image{};
        std::copy_n(mem_.begin() + hw::REG_INPUT_AREA, hw::IMAGE_WORDS, image.begin());
        writeField(image, hw::firstPoint(s->cfg.id), pointsPerSide(*s), 0);
        for (int w = 0; w < hw::IMAGE_WORDS; ++w) {
            if (image[w] != mem_[hw::REG_INPUT_AREA + w]) {
                mem_[hw::REG_INPUT_AREA + w] = image[w];
                raise(1u << w);
            }
        }
    }
    if (s->block != 0) {
        blockUsed_[(s->block - hw::INFO_BLOCK_AREA) / hw::INFO_BLOCK_WORDS] = false;
    }
    slaves_.erase(slaves_.begin() + (s - slaves_.data()));
    updateStatuses();
    directoryDirty_ = true;
    busDirty_ = true;
    reportLine();
    return {};
}

Status<std::string> Machine::moveSlave(hw::SlaveId id, hw::SlaveId newId) {
    sync();
    std::string why;
    if (!changeId(id, newId, &why)) {
        return Err{why};
    }
    directoryDirty_ = true;
    reportLine();
    return {};
}

std::string Machine::describeSlave(const Slave& s) {
    std::ostringstream o;
    const int n = pointsPerSide(s);
    o << "slave " << hex(s.cfg.id, 3) << ' ' << kindName(s.cfg.kind) << ' ' << s.cfg.points
      << " points model " << hex(s.cfg.model, 4) << " block " << hex(s.block, 4) << " level "
      << s.cfg.sensingLevel;
    if (s.cfg.kind != SlaveKind::Output) {
        o << " in " << hex(s.input, (n + 3) / 4) << (s.inputPending ? " (pending)" : "");
    }
    if (s.cfg.kind != SlaveKind::Input) {
        o << " out " << hex(s.receivedOutput, (n + 3) / 4);
    }
    o << " status " << hex(s.latched, 8);
    if (s.faults) {
        o << " faults";
        for (unsigned f = 0; f <= static_cast<unsigned>(SlaveFault::IoPowerLow); ++f) {
            if (s.faults & (1u << f)) {
                o << ' ' << faultName(static_cast<SlaveFault>(f));
            }
        }
    }
    return o.str();
}

std::string Machine::dump() {
    sync();
    reportLine();
    std::ostringstream o;
    const char* cpu = cpu_ == CpuState::Running     ? "running"
                      : cpu_ == CpuState::Resetting ? "resetting"
                                                    : "firmware update";
    o << "board id " << hex(boardId_, 2) << " variant " << hex(variant_, 2) << " time " << t_
      << " ns\n";
    o << "cpu " << cpu << (stuck_ ? " (stuck)" : "") << " alive " << hex(aliveValue(), 4)
      << " master status " << hex(mem_[hw::REG_MASTER_STATUS], 4) << " handshake "
      << hex(mem_[hw::REG_HANDSHAKE], 4) << " command "
      << (command_ ? hex(command_->code, 8) : std::string("none")) << '\n';
    o << "master faults" << (powerLow_ ? " transmission-power-low" : "")
      << (dpdnShort_ ? " dpdn-short-circuit" : "")
      << (firmwareWriteFails_ ? " firmware-write-fails" : "") << '\n';
    o << "settings stored";
    for (auto v : stored_) {
        o << ' ' << v;
    }
    o << " active";
    for (auto v : active_) {
        o << ' ' << v;
    }
    o << (settingsUnlocked_ ? " unlocked" : "") << (settingsDoneAt_ ? " storing" : "") << '\n';
    o << "firmware version " << hex(firmwareVersion_, 4)
      << (image_ ? (image_->complete() ? " (new image complete)" : " (receiving image)") : "")
      << '\n';
    o << "watchdog " << (wdtEnabled_ ? "on" : "off") << " time " << wdtTime_ << " ms expiries "
      << wdtExpiries_ << '\n';
    o << "interrupt status " << hex(intStatus_, 8) << " input mask " << hex(inputMask_, 4)
      << " upper mask " << hex(upperMask_, 2) << " line " << (line_ ? "asserted" : "released")
      << '\n';
    o << "bus " << (busRunning() ? "running" : "stopped") << " points "
      << hw::transmissionPoints(active_[hw::SET_TRANSMISSION_POINTS]) << " period " << cyclePeriod()
      << " ns cycles " << cycles_ << '\n';
    for (auto [name, base] : {std::pair{"input image ", hw::REG_INPUT_AREA},
                              std::pair{"output image", hw::REG_OUTPUT_AREA}}) {
        o << name;
        for (int w = 0; w < hw::IMAGE_WORDS; ++w) {
            char buf[8];
            std::snprintf(buf, sizeof buf, " %04X", mem_[base + w]);
            o << buf;
        }
        o << '\n';
    }
    std::vector<const Slave*> order;
    for (const Slave& s : slaves_) {
        order.push_back(&s);
    }
    std::sort(order.begin(), order.end(),
              [](const Slave* a, const Slave* b) { return a->cfg.id < b->cfg.id; });
    for (const Slave* s : order) {
        o << describeSlave(*s) << '\n';
    }
    o << "protocol errors " << protocolErrors_ << " ignored writes " << ignoredWrites_
      << " persistence failures " << persistFailures_ << '\n';
    return o.str();
}

}  // namespace vexa::board
