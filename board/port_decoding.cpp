// The port protocol (address latch, data lanes, access codes, the direct ports)
// and the board's word address space behind the data port: which words read what,
// which take writes, and what a write sets off.
#include "board/machine.h"

namespace vexa::board {

// The access code sits above ACCESS_CODE_SHIFT in the latch, with the word address below it. A
// read is decoded only through a data port, with a code from ACCESS_WORD to ACCESS_DWORD and an
// address in range. Otherwise UNDECODED_WORD is returned and a protocol error is counted. sync
// runs first so that time-driven state is current.
std::uint16_t Machine::in16(hw::PortOffset offset) {
    sync();
    std::uint16_t result = hw::UNDECODED_WORD;
    const std::uint8_t code = static_cast<std::uint8_t>(addressLatch_ >> hw::ACCESS_CODE_SHIFT);
    const std::uint32_t address = addressLatch_ & hw::ADDRESS_FIELD_MASK;
    const bool odd = offset == hw::PORT_DATA_ODD;
    if ((offset == hw::PORT_DATA || odd) && code >= hw::ACCESS_WORD && code <= hw::ACCESS_DWORD &&
        address <= hw::BOARD_ADDRESS_MAX) {
        // With a word code, the address's low bit must match the lane port. A mismatch is counted
        // but still served. Under a DWORD code, either port reaches its half without error.
        if (((address & 1) != 0) != odd && code != hw::ACCESS_DWORD) {
            ++protocolErrors_;  // the lane does not match the address; the lane wins
        }
        // The lane picks the word: with latch address 0x11, a read through PORT_DATA returns word
        // 0x10.
        result = readWord((address & ~1u) | (odd ? 1u : 0u));
    } else {
        ++protocolErrors_;
    }
    reportLine();
    return result;
}

// A dword read puts the even word in the low half and the following word in the high half. Reading
// PORT_INT_STATUS returns the pending interrupt bits and clears them, so a second read gives 0
// until something is raised again.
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
            // A write must carry its own lane's code or DWORD. A code for the other lane writes
            // nothing and counts one error.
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
            watchdogControl(value);
            break;
        case hw::PORT_WDT_TIME:
            watchdogTime(value);
            break;
        case hw::PORT_CPU_RESET:
            // Only the exact CPU_RESET_REQUEST value starts a reset. Any other value is counted
            // and otherwise ignored.
            if (value == hw::CPU_RESET_REQUEST) {
                startCpuReset();
            } else {
                ++protocolErrors_;
            }
            break;
        case hw::PORT_INT_STATUS:
            // Writing this port sets the input mask, while reading it returns and clears the
            // interrupt status.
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
    // The address port is the only one that skips sync.
    if (offset == hw::PORT_ADDRESS) {
        // The latch is read only by the data accesses that follow, and nothing
        // that happens in time reads or changes it: the clock is not read, due
        // work waits for the next access that can see it.
        addressLatch_ = value;
        return;
    }
    sync();
    const std::uint8_t code = static_cast<std::uint8_t>(addressLatch_ >> hw::ACCESS_CODE_SHIFT);
    const std::uint32_t address = addressLatch_ & hw::ADDRESS_FIELD_MASK;
    if (offset == hw::PORT_DATA && code == hw::ACCESS_DWORD && address <= hw::BOARD_ADDRESS_MAX) {
        const std::uint32_t even = address & ~1u;
        // The low half is written before the high half, so if the even word is REG_COMMAND, the
        // command latches only after both words are stored.
        writeWord(even, static_cast<std::uint16_t>(value));
        writeWord(even + 1, static_cast<std::uint16_t>(value >> 16));
    } else {
        ++protocolErrors_;
    }
    reportLine();
}

// Only REG_CPU_ALIVE is computed on read, and every other word comes straight from mem_, so all
// side effects of the address space live in writeWord.
std::uint16_t Machine::readWord(std::uint32_t address) {
    if (address == hw::REG_CPU_ALIVE) {
        return aliveValue();
    }
    return mem_[address];
}

// Dispatches by address range. Any word outside the listed ranges stays unchanged and is counted
// as an ignored write. Writes to the output area mark the bus dirty so that the next cycle carries
// them.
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
        // The mode word is stored whatever its value, but only FIRM_MODE_UPDATE enters firmware
        // mode.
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
        // Blocks of INFO_BLOCK_WORDS start at INFO_BLOCK_AREA. In a used block, only words 1 to
        // INFO_PARAM_COUNT take writes, and each one sets bit word minus 1 in paramWritten_. For
        // example, block word 3 sets bit 2, while word 0 is always ignored.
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

}  // namespace vexa::board
