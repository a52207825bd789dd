// The settings store: setting words written behind the unlock code, stored by the
// commit code (busy for the store time), saved through the persistence hook. They
// take effect at the next CPU reset.
#include "board/machine.h"

namespace vexa::board {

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

}  // namespace vexa::board
