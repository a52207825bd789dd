// The watchdog: a time in milliseconds, started by WDT_ON and restarted by writing
// the time again; on expiry it stops, raises the bus-processor event and clears the
// output image unless setting 4 keeps it.
#include "board/machine.h"

namespace vexa::board {

void Machine::watchdogControl(std::uint16_t value) {
    if (value == hw::WDT_ON) {
        wdtEnabled_ = true;
        wdtDeadline_ = t_ + std::int64_t{wdtTime_} * hw::WDT_TIME_UNIT_NS;
    } else if (value == hw::WDT_OFF) {
        wdtEnabled_ = false;
    } else {
        ++protocolErrors_;
    }
}

void Machine::watchdogTime(std::uint16_t value) {
    wdtTime_ = value;
    if (wdtEnabled_) {
        wdtDeadline_ = t_ + std::int64_t{wdtTime_} * hw::WDT_TIME_UNIT_NS;
    }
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

}  // namespace vexa::board
