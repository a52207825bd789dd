// Power-on state, time and the event loop: every entry point brings the board to
// the clock's time by running the events that fell due, in time order.
#include "board/machine.h"

#include <algorithm>
#include <cstdio>

namespace vexa::board {

std::string hexText(std::uint64_t v, int width) {
    char buf[32];
    // The width is a minimum: hexText(0x1A, 4) gives "0x001A", and width 0 gives "0x1A".
    std::snprintf(buf, sizeof buf, "0x%0*llX", width, static_cast<unsigned long long>(v));
    return buf;
}

Machine::Machine(const BusDescription& bus, BoardOptions options)
    : options_(std::move(options)),
      boardId_(bus.boardId),
      variant_(bus.variant),
      mem_(hw::BOARD_WORDS) {
    t_ = options_.clock();
    stored_ = bus.settings;
    firmwareVersion_ = bus.firmwareVersion;
    // When the loader returns a kept state, its settings and version replace those of the
    // description.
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
    // At power-on the alive counter starts from aliveBase_.
    aliveEpoch_ = t_;
    syncDirectory(true);
    nextCycleAt_ = t_ + cyclePeriod();
    setMasterStatus();
    // Discards bits raised during setup, such as the directory-changed bit that syncDirectory
    // raises when slaves first fill the zeroed directory.
    intStatus_ = 0;  // power-on: nothing latched
}

void Machine::powerCycle() {
    // Work that fell due before now takes effect on the old board before its state is copied.
    sync();
    // A board at power-on with what it keeps: the persisted state when there is one
    // (loaded as at creation), else the stored settings and version it had.
    BusDescription store;
    store.boardId = boardId_;
    store.variant = variant_;
    store.settings = stored_;
    store.firmwareVersion = firmwareVersion_;
    // fresh starts with no slaves. Blocks, statuses and received outputs of the old slaves are not
    // copied, so syncDirectory(true) below hands out blocks anew.
    Machine fresh(store, options_);
    // The field bus and the simulated conditions are not the board's.
    for (const Slave& s : slaves_) {
        Slave kept;
        kept.cfg = s.cfg;
        kept.serial = s.serial;
        kept.input = s.input;
        kept.inputPending = s.inputPending;
        kept.faults = s.faults;
        fresh.slaves_.push_back(kept);
    }
    fresh.nextSerial_ = nextSerial_;
    if (stuck_) {
        // A stuck board stays stuck, with its alive counter frozen at the power-on value.
        fresh.stopAlive();
        fresh.stuck_ = true;
    }
    fresh.powerLow_ = powerLow_;
    fresh.dpdnShort_ = dpdnShort_;
    fresh.firmwareWriteFails_ = firmwareWriteFails_;
    fresh.syncDirectory(true);
    fresh.setMasterStatus();
    fresh.intStatus_ = 0;
    // Counters and what the owner was last told carry on.
    fresh.cycles_ = cycles_;
    fresh.protocolErrors_ = protocolErrors_;
    fresh.ignoredWrites_ = ignoredWrites_;
    fresh.line_ = line_;
    // Keeping these lets reportLine tell the owner only of real changes from what it last heard.
    fresh.announcedNext_ = announcedNext_;
    *this = std::move(fresh);
    reportLine();
}

bool Machine::cpuActive() const {
    return cpu_ == CpuState::Running && !stuck_;
}
bool Machine::busRunning() const {
    return cpuActive() && !powerLow_ && !dpdnShort_;
}

std::int64_t Machine::cyclePeriod() const {
    // For example, a base of 1000 with 10 per point over 64 points gives 1640 ns.
    return options_.timing.cycleBaseNs +
           options_.timing.cyclePerPointNs *
               hw::transmissionPoints(active_[hw::SET_TRANSMISSION_POINTS]);
}

std::int64_t Machine::nextEvent() const {
    std::int64_t e = Board::kNoEvent;
    // A clean cycle changes nothing, so it is not an event; skipIdleCycles counts clean cycles
    // instead.
    if (busRunning() && busDirty_) {
        e = std::min(e, nextCycleAt_);
    }
    if (command_ && cpuActive()) {
        e = std::min(e, command_->doneAt);
    }
    // A stuck CPU freezes the reset, settings and firmware timers, but the watchdog keeps running.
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
        // For example, with the next cycle at 100, a period of 40 and until at 190, k is 3 (cycles
        // at 100, 140 and 180) and the next cycle is at 220.
        const std::int64_t k = (until - nextCycleAt_) / period + 1;
        cycles_ += static_cast<std::uint64_t>(k);
        nextCycleAt_ += k * period;
    }
}

void Machine::advance(std::int64_t target) {
    // Time never moves backward.
    target = std::max(target, t_);
    for (;;) {
        const std::int64_t e = nextEvent();
        if (e > target) {
            break;
        }
        // An overdue event runs at the present time, not in the past.
        const std::int64_t when = std::max(e, t_);
        skipIdleCycles(when);
        t_ = when;
        // Events due together run one per pass in this order: reset end, command, settings store,
        // firmware line, watchdog, then the bus cycle.
        if (cpu_ == CpuState::Resetting && !stuck_ && resetDoneAt_ <= t_) {
            finishCpuReset();
        } else if (command_ && cpuActive() && command_->doneAt <= t_) {
            finishCommand();
        } else if (settingsDoneAt_ && !stuck_ && *settingsDoneAt_ <= t_) {
            finishSettingsStore();
        } else if (firmwareLine_ && !stuck_ && firmwareLine_->doneAt <= t_) {
            finishFirmwareLine();
        } else if (wdtEnabled_ && wdtDeadline_ <= t_) {
            watchdogExpired();
        } else {
            runCycle();
            ++cycles_;
            nextCycleAt_ += cyclePeriod();
        }
    }
    // Counts the clean cycles after the last event before the clock is set to target.
    skipIdleCycles(target);
    t_ = target;
}

void Machine::sync() {
    advance(options_.clock());
}

std::int64_t Machine::nextEventTime() {
    sync();
    reportLine();
    // Recording the time the owner was told lets reportLine wake it only when work moves earlier
    // than that.
    announcedNext_ = nextEvent();
    return announcedNext_;
}

void Machine::advanceTo(std::int64_t now) {
    // Advances to the given time rather than to the clock's.
    advance(now);
    reportLine();
}

}  // namespace vexa::board
