// The command channel to the bus processor: a command is latched when its high
// word is written, runs for its time and raises the completion bit. Error reset,
// address recognition, status refresh, directory refresh and the three slave
// accesses (read, parameter write, ID change).
#include "board/machine.h"

#include <algorithm>

namespace vexa::board {

// The 32-bit code is the word at REG_COMMAND with the next word as its high half: 0x0005 and
// 0x0001 give 0x00010005. The completion and running bits are cleared, and any command in flight
// is dropped before the new code is looked at.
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
    // The clear code, or a CPU that is not running, leaves the handshake cleared with no command
    // kept, so no completion follows.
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
            // While stuck_, the directory is left as it is, but the command is still kept with its
            // end time.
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
                // Master bits are cleared when the access starts, so those set on completion
                // report only this access.
                masterBits_ = 0;
                setMasterStatus();
            }
            break;
        default:
            return;  // not a command: never answered
    }
    command_ = c;
    // A command of zero duration, such as the error reset, completes inside the latch; any other
    // stays in command_ until its doneAt.
    if (c.doneAt <= t_ && cpuActive()) {
        finishCommand();
    }
}

void Machine::finishCommand() {
    // command_ is emptied before the work, so no command is pending once the completion bit is
    // set.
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
            statusRefresh();
            hs &= static_cast<std::uint16_t>(~hw::HS_STATUS_REFRESH_RUNNING);
            break;
        case hw::CMD_DIRECTORY_REFRESH:
            syncDirectory(false);
            // A directory refresh refills every slave's block with false, while a slave read
            // refills only the target with true.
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
                // An ID change does not need a reachable slave; a refusal sets
                // MS_ID_CHANGE_REFUSED instead of the access error.
                if (changeId(c.target, c.newId, nullptr)) {
                    syncDirectory(false);
                } else {
                    masterBits_ |= hw::MS_ID_CHANGE_REFUSED;
                }
            } else {
                // Reached by an unreachable read or parameter write and by any other access kind.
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

// refreshStatus is rebuilt from the faults present now; only faults listed in kRefreshConditions
// appear in it.
void Machine::statusRefresh() {
    for (Slave& s : slaves_) {
        s.refreshStatus = 0;
        for (const auto& [fault, bit] : kRefreshConditions) {
            if (s.faults & faultBit(fault)) {
                s.refreshStatus |= bit;
            }
        }
    }
    updateStatuses();
}

void Machine::slaveRead(Slave& s) {
    fillBlock(s, true);
}

void Machine::slaveWriteParams(Slave& s) {
    // The slave's info block number, from its block address; paramWritten_ holds one mask per
    // block with bit n - 1 set for each written parameter n.
    const std::uint32_t index = (s.block - hw::INFO_BLOCK_AREA) / hw::INFO_BLOCK_WORDS;
    const std::uint32_t written = paramWritten_[index];
    for (int n = 1; n <= hw::INFO_PARAM_COUNT; ++n) {
        if ((written & (1u << (n - 1))) == 0) {
            continue;
        }
        const std::uint16_t v = mem_[s.block + hw::INFO_PARAM_WRITE + n];
        const ParamRange& range = s.cfg.paramRanges[n - 1];
        // A read-only or out-of-range value only sets a status bit and leaves the parameter
        // unchanged: with range 0-15, writing 20 sets SS_PARAM_OUT_OF_RANGE.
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
        return refuse("no slave " + hexText(from, 3));
    }
    SlaveConfig moved = s->cfg;
    moved.id = to;
    std::vector<SlaveConfig> others;
    for (const Slave& o : slaves_) {
        if (&o != s) {
            others.push_back(o.cfg);
        }
    }
    // The moved slave is fitted against every other slave; on refusal `why`, when given, receives
    // the problem text.
    if (std::string problem = checkSlave(moved, others); !problem.empty()) {
        return refuse(problem);
    }
    // The slave's input points are cleared before the ID changes, while they still lie at the old
    // position.
    clearInputPoints(*s);
    s->cfg.id = canonicalId(moved);
    s->accessStatus = s->refreshStatus = s->latched = 0;
    fillBlock(*s, false);
    updateStatuses();
    busDirty_ = true;
    return true;
}

}  // namespace vexa::board
