// Access to the board: the word primitives over the two-step address/data channel,
// the ports that are written directly, and the delays of the board dialogue.
//
// Callers: request handlers, board start and stop, with the device lock held (the
// context is guarded by it, so naming `device.hardware` to pass it here is checked
// at the call site); the interrupt service uses the *InService forms instead.
//
// Indivisibility of the channel: the address write and its data transfer form one
// access. Request paths serialise their accesses with the device lock; against the
// interrupt service, which reads board words itself, every access of a request path
// runs synchronised with the device's interrupt while one is connected. The
// interrupt service already runs under that interrupt's lock, so its own accesses
// need (and must take) nothing more.
//
// None of the primitives checks `initialised`; the command and data layers do.
#pragma once

#include <cstdint>

#include "driver/device_record.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {

// ---- Word primitives (request context, device lock held) ----

std::uint16_t ReadWord(const HardwareContext& hw, hw::BoardAddress address);
// Reads the word at first + w into out[w] for every bit w (0-31) of `words`, each as
// its own two-step access (ReadWord's), all of them in one step synchronised with the
// interrupt and in one burst of port accesses (kernel::PortBurst): one exclusion of
// the interrupt service and one hold of the port map instead of one per word, and
// the board sees the words of one instant.
void ReadWords(const HardwareContext& hw, hw::BoardAddress first, std::uint32_t words,
               std::uint16_t* out);
// A write into the output image (0x1000-0x100F) also updates OutputShadow.
void WriteWord(HardwareContext& hw, hw::BoardAddress address, std::uint16_t value);
// `address` is even; bits 0-15 are the word at `address`, bits 16-31 the next word.
std::uint32_t ReadDword(const HardwareContext& hw, hw::BoardAddress address);
// `address` is even; a write into the output image updates both OutputShadow words.
void WriteDword(HardwareContext& hw, hw::BoardAddress address, std::uint32_t value);

// ---- Direct ports (request context, device lock held) ----

// 16-bit write of a port at `offset` from the port base (PORT_WDT_CONTROL,
// PORT_WDT_TIME, PORT_CPU_RESET, PORT_INT_STATUS, PORT_INT_MASK_HIGH).
void WritePort(const HardwareContext& hw, hw::PortOffset offset, std::uint16_t value);
// Writes `mask` to the input-change mask (PORT_INT_STATUS) and keeps the copy.
void WriteInputChangeMask(HardwareContext& hw, std::uint16_t mask);
// Writes `mask` to the upper mask (PORT_INT_MASK_HIGH) and keeps the copy.
void WriteUpperMask(HardwareContext& hw, std::uint16_t mask);

// ---- Interrupt service forms (interrupt context, under the interrupt's lock) ----

std::uint16_t ReadWordInService(const HardwareContext& hw, hw::BoardAddress address);
std::uint32_t ReadDwordInService(const HardwareContext& hw, hw::BoardAddress address);
// A double word outside the output image (no OutputShadow to keep), written by a
// request path in step with the interrupt.
void WriteDwordInService(const HardwareContext& hw, hw::BoardAddress address, std::uint32_t value);
// 32-bit read of PORT_INT_STATUS; the board clears what it returns.
std::uint32_t ReadInterruptStatusInService(const HardwareContext& hw);

// True once the device is being removed: a wait on the board ends at its next poll
// (as a time-out or as not initialised), and its request fails.
inline bool boardGone(const HardwareContext& hw) {
    return hw.deviceRemoved != nullptr && hw.deviceRemoved->load(std::memory_order_acquire);
}

// ---- Delays, all through the kernel stand-in's clock ----

// Processor stall of `us` microseconds; allowed with locks held.
void StallMicroseconds(std::uint32_t us);
// Busy wait of `ms` milliseconds measured on the performance counter, as stalls of
// what is left of it; allowed with locks held.
void BusyWaitMilliseconds(std::uint32_t ms);
// Thread delay of `ms` milliseconds; never with the device lock held.
void SleepMilliseconds(std::uint32_t ms);

}  // namespace vexa::driver
