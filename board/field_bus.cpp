// The field bus: slaves, bus cycles carrying outputs and inputs, the slave
// directory and the information blocks.
#include "board/machine.h"

#include <algorithm>

namespace vexa::board {

namespace {

// Written into the revision word of every information block by fillBlock, whatever the slave's
// model.
constexpr std::uint16_t kSlaveRevision = 0x0102;

}  // namespace

// Works on a copy of the input area, so only words that really change are written back and raised;
// input word w raises bit 1u << w. A slave with 8 inputs starting at point 20 touches only word 1.
void Machine::clearInputPoints(const Slave& s) {
    if (s.cfg.kind == SlaveKind::Output) {
        return;
    }
    std::array<std::uint16_t, hw::IMAGE_WORDS> image{};
    std::copy_n(mem_.begin() + hw::REG_INPUT_AREA, hw::IMAGE_WORDS, image.begin());
    writeField(image, hw::firstPoint(s.cfg.id), pointsPerSide(s), 0);
    for (int w = 0; w < hw::IMAGE_WORDS; ++w) {
        if (image[w] != mem_[hw::REG_INPUT_AREA + w]) {
            mem_[hw::REG_INPUT_AREA + w] = image[w];
            raise(1u << w);
        }
    }
}

// Mixed slaves are stored with their ID masked. find still matches them from either side through
// firstPoint.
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
    // Each attached slave takes the next serial number, and powerCycle carries the counter over.
    s.serial = nextSerial_++;
    slaves_.push_back(s);
}

std::uint16_t Machine::reportedLevel(const Slave& s) const {
    const bool low = (s.faults & faultBit(SlaveFault::LowSensingLevel)) != 0;
    // This is an integer quarter: a level of 100 reads as 25, and any level below 4 reads as 0.
    return static_cast<std::uint16_t>(low ? s.cfg.sensingLevel / 4 : s.cfg.sensingLevel);
}

int Machine::pointsPerSide(const Slave& s) const {
    // A mixed slave's points are split between its two sides: 16 points give 8 each, and 7 points
    // give 3 each.
    return s.cfg.kind == SlaveKind::Mixed ? s.cfg.points / 2 : s.cfg.points;
}

// Returns the first slave in slaves_ order whose first point matches and whose kind fits the side
// of id. A mixed slave answers on either side, an input slave only on input-side IDs, and other
// kinds only on output-side IDs.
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

// Bit k of the result is point first+k, where point p is bit p%16 of word p/16. For example,
// first=18 and count=3 read bits 2 to 4 of word 1. count must not exceed 64.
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
        // Slaves in a no-exchange condition keep their last received output and their old input
        // points, but their status is still worked out below.
        if ((s.faults & kNoExchange) == 0) {
            const int first = hw::firstPoint(s.cfg.id);
            // With tp=32, a 16-point slave starting at point 24 carries 8 points, and one starting
            // at point 40 carries none.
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
        // With auto recovery the status follows the present conditions. Without it, latched bits
        // stay until something else clears s.latched, as finishCpuReset does.
        const std::uint32_t now =
            (autoRecovery ? 0 : s.latched) | conditions | s.accessStatus | s.refreshStatus;
        // Only newly set bits raise the interrupt; bits that clear do not.
        if (now & ~s.latched) {
            raise(hw::INT_SLAVE_STATUS);
        }
        if (now != s.latched) {
            statusChanged = true;
            s.latched = now;
        }
    }
    // Words past the transmission range read as zero: with tp=32, words 2 onward are zeroed.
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
    // nextEvent schedules cycles only while busDirty_ is set; skipIdleCycles counts the clean
    // ones.
    busDirty_ = false;
}

void Machine::syncDirectory(bool reallocate) {
    // Reallocation frees every block, so all slaves get new blocks in sorted order.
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
            // Takes the lowest free index. Index 2, for example, gives the block address
            // INFO_BLOCK_AREA + 2 * INFO_BLOCK_WORDS.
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
        // A mixed slave gets both entries, pointing at the same block; slots with no slave stay 0.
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
    // The directory interrupt is raised only when a word actually changed.
    if (changed) {
        raise(hw::INT_DIRECTORY_CHANGED);
    }
    directoryDirty_ = false;
}

// Slaves without a block are skipped. Parameters fill offsets +1 to +INFO_PARAM_COUNT of both
// areas and reset the block's written mask.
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
    // The serial is stored low word first: 0x00020003 is written as 0x0003, then 0x0002.
    mem_[b + hw::INFO_SERIAL_LOW] = static_cast<std::uint16_t>(s.serial);
    mem_[b + hw::INFO_SERIAL_HIGH] = static_cast<std::uint16_t>(s.serial >> 16);
}

}  // namespace vexa::board
