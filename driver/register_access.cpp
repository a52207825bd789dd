/*
 * Carries out every board access as a pair: an address-port write built from the board address and
 * an access kind, followed by a data-port transfer. The request forms wrap that pair in
 * `exclusive`, so the interrupt service cannot come between the address and its data. The
 * *InService forms issue the pair directly. Word and double-word writes that land in the output
 * image are mirrored into OutputShadow after the port write. The delays go straight to the kernel
 * clock, except BusyWaitMilliseconds, which measures its own wait on the performance counter.
 */
#include "driver/register_access.h"

#include <algorithm>

#include "platform/kernel/clock.h"
#include "platform/kernel/interrupt.h"
#include "platform/kernel/port_io.h"

namespace vexa::driver {

namespace {

// The range is half-open: REG_OUTPUT_AREA is inside it, and REG_OUTPUT_AREA + IMAGE_WORDS is the
// first address outside it.
constexpr bool inOutputImage(hw::BoardAddress address) {
    return address >= hw::REG_OUTPUT_AREA && address < hw::REG_OUTPUT_AREA + hw::IMAGE_WORDS;
}

// Runs one channel access with the interrupt service excluded while an interrupt is
// connected, otherwise as a plain call (the device lock already serialises requests).
template <typename F>
void exclusive(const HardwareContext& hw, F&& access) {
    // Both the connected flag and a non-null interrupt are needed; otherwise the access runs as a
    // plain call.
    if (hw.interruptConnected && hw.interrupt != nullptr) {
        kernel::synchronizeExecution(hw.interrupt, access);
    } else {
        access();
    }
}

std::uint16_t rawReadWord(const HardwareContext& hw, hw::BoardAddress address) {
    kernel::writePort32(hw.addressPort, hw::addressPortValue(address, hw::ACCESS_WORD));
    // An odd address takes its 16 bits from the upper half of the data register at dataPort + 2,
    // and an even address from the lower half at dataPort. The address-port value uses ACCESS_WORD
    // in both cases.
    const std::uint32_t data = (address & 1) != 0 ? hw.dataPort + 2 : hw.dataPort;
    return kernel::readPort16(data);
}

std::uint32_t rawReadDword(const HardwareContext& hw, hw::BoardAddress address) {
    kernel::writePort32(hw.addressPort, hw::addressPortValue(address, hw::ACCESS_DWORD));
    return kernel::readPort32(hw.dataPort);
}

}  // namespace

std::uint16_t ReadWord(const HardwareContext& hw, hw::BoardAddress address) {
    std::uint16_t value = 0;
    exclusive(hw, [&] { value = rawReadWord(hw, address); });
    return value;
}

void ReadWords(const HardwareContext& hw, hw::BoardAddress first, std::uint32_t words,
               std::uint16_t* out) {
    if (words == 0) {
        return;
    }
    exclusive(hw, [&] {
        // The burst object lives until the end of the lambda, so every word read below happens
        // inside one burst.
        const kernel::PortBurst burst;
        // `left &= left - 1` clears the lowest set bit, and ctz gives that bit's index. For
        // example, words = 0b1010 reads first + 1 into out[1], then first + 3 into out[3], and
        // leaves the other entries of out untouched.
        for (std::uint32_t left = words; left != 0; left &= left - 1) {
            const int w = __builtin_ctz(left);
            out[w] = rawReadWord(hw, static_cast<hw::BoardAddress>(first + w));
        }
    });
}

void WriteWord(HardwareContext& hw, hw::BoardAddress address, std::uint16_t value) {
    // An odd address selects both ACCESS_WORD_ODD and the upper data-port half; an even address
    // selects ACCESS_WORD and dataPort.
    const bool odd = (address & 1) != 0;
    exclusive(hw, [&] {
        kernel::writePort32(hw.addressPort, hw::addressPortValue(address, odd ? hw::ACCESS_WORD_ODD
                                                                              : hw::ACCESS_WORD));
        kernel::writePort16(odd ? hw.dataPort + 2 : hw.dataPort, value);
    });
    // The shadow is updated after the exclusive step, at index address - REG_OUTPUT_AREA.
    if (inOutputImage(address)) {
        hw.OutputShadow[address - hw::REG_OUTPUT_AREA] = value;
    }
}

std::uint32_t ReadDword(const HardwareContext& hw, hw::BoardAddress address) {
    std::uint32_t value = 0;
    exclusive(hw, [&] { value = rawReadDword(hw, address); });
    return value;
}

void WriteDword(HardwareContext& hw, hw::BoardAddress address, std::uint32_t value) {
    exclusive(hw, [&] {
        kernel::writePort32(hw.addressPort, hw::addressPortValue(address, hw::ACCESS_DWORD));
        kernel::writePort32(hw.dataPort, value);
    });
    // Each half is checked on its own, so a double word that straddles a boundary of the image
    // updates only the word that lies inside it.
    if (inOutputImage(address)) {
        hw.OutputShadow[address - hw::REG_OUTPUT_AREA] = static_cast<std::uint16_t>(value);
    }
    if (inOutputImage(static_cast<hw::BoardAddress>(address + 1))) {
        hw.OutputShadow[address + 1 - hw::REG_OUTPUT_AREA] =
            static_cast<std::uint16_t>(value >> 16);
    }
}

void WritePort(const HardwareContext& hw, hw::PortOffset offset, std::uint16_t value) {
    kernel::writePort16(hw.portBase + offset, value);
}

void WriteInputChangeMask(HardwareContext& hw, std::uint16_t mask) {
    // The interrupt service reads the copy; it changes in step with it.
    exclusive(hw, [&] {
        // The copy and the port change inside one exclusion, so the interrupt service never sees a
        // copy that differs from the mask written to the board.
        hw.inputChangeMask = mask;
        WritePort(hw, hw::PORT_INT_STATUS, mask);
    });
}

void WriteUpperMask(HardwareContext& hw, std::uint16_t mask) {
    hw.upperMask = mask;
    WritePort(hw, hw::PORT_INT_MASK_HIGH, mask);
}

std::uint16_t ReadWordInService(const HardwareContext& hw, hw::BoardAddress address) {
    return rawReadWord(hw, address);
}

std::uint32_t ReadDwordInService(const HardwareContext& hw, hw::BoardAddress address) {
    return rawReadDword(hw, address);
}

void WriteDwordInService(const HardwareContext& hw, hw::BoardAddress address, std::uint32_t value) {
    kernel::writePort32(hw.addressPort, hw::addressPortValue(address, hw::ACCESS_DWORD));
    kernel::writePort32(hw.dataPort, value);
}

std::uint32_t ReadInterruptStatusInService(const HardwareContext& hw) {
    return kernel::readPort32(hw.interruptPort);
}

void StallMicroseconds(std::uint32_t us) {
    kernel::stallMicroseconds(us);
}

void BusyWaitMilliseconds(std::uint32_t ms) {
    std::int64_t frequency = 0;
    const std::int64_t start = kernel::queryPerformanceCounter(&frequency);
    // The value is clamped to at least 1, so a counter frequency below 1000 never yields zero
    // counts per millisecond. For example, a frequency of 10,000,000 gives 10,000 counts per ms,
    // so ms = 5 gives end = 50,000.
    const std::int64_t countsPerMs = frequency / 1000 > 0 ? frequency / 1000 : 1;
    const std::int64_t end = static_cast<std::int64_t>(ms) * countsPerMs;
    // The rest of the wait as one stall per round: a stall may give the processor
    // away for most of its length (many boards wait at once while they start).
    for (std::int64_t elapsed = kernel::queryPerformanceCounter() - start; elapsed < end;
         elapsed = kernel::queryPerformanceCounter() - start) {
        // The remaining counts are converted to microseconds; with 10,000 counts per ms, 20,000
        // counts left gives 2,000 µs. The clamp to 1 below still stalls when less than a
        // microsecond remains. The loop re-reads the counter after each stall, so an overrun stall
        // ends the wait.
        const std::int64_t leftUs = (end - elapsed) * 1000 / countsPerMs;
        kernel::stallMicroseconds(static_cast<std::uint32_t>(std::max<std::int64_t>(1, leftUs)));
    }
}

void SleepMilliseconds(std::uint32_t ms) {
    kernel::sleepMilliseconds(ms);
}

}  // namespace vexa::driver
