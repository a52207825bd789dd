// Slave status tables, error maps and the master status word, with the error
// sources they raise.
#include "board/machine.h"

#include <algorithm>

namespace vexa::board {

// Rebuilds both status tables and both error maps from scratch. A slave's latched status only
// gains access and refresh bits here, and any newly gained bit raises INT_SLAVE_STATUS. Each point
// address takes two table words, low half then high half, and one error-map bit.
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
            // Point address 35 fills table words 70 and 71 and sets bit 3 of map word 2.
            mem_[map + address / 16] |= static_cast<std::uint16_t>(1u << (address % 16));
        };
        // Every kind but Input goes in the low table and every kind but Output in the high one, so
        // any other kind appears in both.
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
    // The slave-status bit depends on the error maps, so it is correct only after updateStatuses
    // has filled them.
    for (int i = 0; i < hw::ERROR_MAP_WORDS; ++i) {
        if (mem_[hw::REG_ERROR_MAP_LOW + i] || mem_[hw::REG_ERROR_MAP_HIGH + i]) {
            w |= hw::MS_SLAVE_STATUS;
            break;
        }
    }
    return w;
}

// Interrupts are raised only on changes. INT_MASTER_NOT_READY fires when normal operation goes
// from set to clear, and INT_MASTER_ERROR fires when any master-error bit turns on that was off.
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

}  // namespace vexa::board
