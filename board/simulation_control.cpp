// The host's control calls: inputs a slave reports, outputs it received, slave and
// master faults, sensing levels, and bus changes made outside the host.
#include "board/machine.h"

#include <algorithm>

namespace vexa::board {

namespace {

// Gives the low n bits set, so n = 12 gives 0xFFF. For 64 or more the mask is all ones, since
// shifting a 64-bit one by 64 is undefined.
std::uint64_t pointMask(int n) {
    return n >= 64 ? ~0ull : (1ull << n) - 1;
}

}  // namespace

// Refuses unknown ids and output-only slaves. The value is stored as pending and the bus is marked
// dirty. The returned number is the cycle expected to carry it, one past the cycles completed so
// far.
Result<std::uint64_t, std::string> Machine::setInput(hw::SlaveId id, std::uint64_t value,
                                                     std::int64_t* carriedAt) {
    sync();
    Slave* s = find(id);
    if (s == nullptr || s->cfg.kind == SlaveKind::Output) {
        return Err{"no input slave " + hexText(id, 3)};
    }
    // With 16 points per side the mask is 0xFFFF, so a value of 0x10000 is refused and nothing
    // changes.
    if (value & ~pointMask(pointsPerSide(*s))) {
        return Err{"value " + hexText(value) + " has bits above the slave's " +
                   std::to_string(pointsPerSide(*s)) + " input points"};
    }
    s->input = value;
    s->inputPending = true;
    busDirty_ = true;
    reportLine();
    if (carriedAt != nullptr) {
        // A dirty bus skips no cycle: the next cycle event is the carrying one.
        *carriedAt = nextCycleAt_;
    }
    return cycles_ + 1;
}

Result<std::uint64_t, std::string> Machine::output(hw::SlaveId id) {
    sync();
    reportLine();
    Slave* s = find(id);
    if (s == nullptr || s->cfg.kind == SlaveKind::Input) {
        return Err{"no output slave " + hexText(id, 3)};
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
        return Err{"no slave " + hexText(id, 3)};
    }
    if (on) {
        s->faults |= faultBit(fault);
    } else {
        s->faults &= ~faultBit(fault);
    }
    // A block of 0 means the slave has no info block, so only slaves with a block get their
    // reported level refreshed.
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
            // Alive stops only when the fault turns from off to on. It restarts only when the
            // fault turns from on to off and the CPU is not resetting. Repeating the same value
            // changes nothing else.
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
        return Err{"no slave " + hexText(id, 3)};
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
    // checkSlave compares the new config against every attached slave's config, and a nonempty
    // message is the refusal. After that, each parameter must lie within its own inclusive range.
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
        return Err{"no slave " + hexText(id, 3)};
    }
    // The input points are cleared and the info block freed before the erase, because s points
    // into slaves_ and is invalid once erased. Its index comes from pointer arithmetic.
    clearInputPoints(*s);
    if (s->block != 0) {
        blockUsed_[(s->block - hw::INFO_BLOCK_AREA) / hw::INFO_BLOCK_WORDS] = false;
    }
    slaves_.erase(slaves_.begin() + (s - slaves_.data()));
    // The tables are rebuilt without the removed slave, so its status and error-map bits
    // disappear.
    updateStatuses();
    directoryDirty_ = true;
    busDirty_ = true;
    reportLine();
    return {};
}

Status<std::string> Machine::moveSlave(hw::SlaveId id, hw::SlaveId newId) {
    sync();
    std::string why;
    // changeId reports its refusal through why. On success, only the directory is marked dirty,
    // not the bus.
    if (!changeId(id, newId, &why)) {
        return Err{why};
    }
    directoryDirty_ = true;
    reportLine();
    return {};
}

}  // namespace vexa::board
