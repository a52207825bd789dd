// Reset of the bus processor and its alive counter: the counter stops during the
// reset; when the reset ends the stored settings and a complete new firmware image
// take effect, statuses clear and the blocks are handed out afresh.
#include "board/machine.h"

namespace vexa::board {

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

}  // namespace vexa::board
