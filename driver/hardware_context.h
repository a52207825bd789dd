// The few board-facing operations the request path needs, each a no-op on a context
// that is not initialised (no board behind the device). Called with the device lock
// held unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/device_record.h"

namespace vexa::driver {

// Slave slot of an ID: the ID for 0x000-0x0FF, ID - 0x100 for 0x200-0x2FF.
constexpr std::size_t slaveSlot(std::int16_t id) {
    const auto v = static_cast<std::uint16_t>(id);
    return v < 0x100 ? v : static_cast<std::size_t>(v - 0x100);
}

// An ID is valid when ID AND 0xFD00 is 0 and the slave directory lists it (an
// uninitialised context lists nothing).
bool isPresentSlave(const HardwareContext& hw, std::int16_t id);

// Masks every input-change interrupt: mask copy 0xFFFF, written to the board.
void maskAllInputChanges(HardwareContext& hw);

// Point counts of a slave as its information word 0x2B (kind and size) gives them.
struct PointCounts {
    std::uint16_t input = 0;
    std::uint16_t output = 0;
};
// Kind 0: size inputs; kind 1: size outputs; kind 2: size / 2 of each (rounded
// down); kind 3: nothing (the counts stay as they were).
std::optional<PointCounts> pointCountsOf(std::uint16_t kindSizeWord);

// SlaveDirectory changes, in step with the interrupt service, which reads the
// directory. `slot` is a slave slot (0-511).
void setDirectoryAddress(HardwareContext& hw, int slot, std::uint16_t address);
void setPointCounts(HardwareContext& hw, int slot, PointCounts counts);

// Runs `step` in step with the device's interrupt service when an interrupt is
// connected, as a plain call otherwise. Device lock held; `step` must not block and
// must reach guarded data only through pointers taken under the lock.
template <typename F>
void inStepWithInterrupt(const HardwareContext& hw, F&& step) {
    if (hw.interruptConnected && hw.interrupt != nullptr) {
        kernel::synchronizeExecution(hw.interrupt, step);
    } else {
        step();
    }
}

// Whether a board is set up behind the device (takes the device lock).
bool boardInitialised(DeviceRecord& device) EXCLUDES(device.deviceLock);

}  // namespace vexa::driver
