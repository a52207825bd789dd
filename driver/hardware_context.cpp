/*
 * Checks slave presence, masks input-change interrupts, turns a slave's kind-and-size word into
 * point counts and updates the directory arrays that the interrupt service reads. The directory
 * writes go through inStepWithInterrupt, so the service never sees a slot half written.
 */
#include "driver/hardware_context.h"

#include "driver/register_access.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {

bool isPresentSlave(const HardwareContext& hw, std::int16_t id) {
    // The ID is checked before slaveSlot indexes the directory, so an out-of-range ID never
    // reaches the array. For example, ID 0x205 maps to slot 0x105.
    if (!hw::validSlaveId(static_cast<hw::SlaveId>(id)) || hw.initialised == 0) {
        return false;
    }
    return hw.infoBlockAddress[slaveSlot(id)] != 0;
}

void maskAllInputChanges(HardwareContext& hw) {
    if (hw.initialised == 0) {
        return;
    }
    WriteInputChangeMask(hw, hw::INPUT_MASK_ALL);  // the copy changes in step with the interrupt
}

std::optional<PointCounts> pointCountsOf(std::uint16_t kindSizeWord) {
    // The size field holds the count less one. A field value of 7 gives 8 points, so kind 2 then
    // yields 4 inputs and 4 outputs.
    const auto size = static_cast<std::uint16_t>((kindSizeWord & hw::SIZE_FIELD) + 1);
    switch ((kindSizeWord & hw::KIND_FIELD) >> hw::KIND_SHIFT) {
        case hw::KIND_INPUT:
            return PointCounts{size, 0};
        case hw::KIND_OUTPUT:
            return PointCounts{0, size};
        case hw::KIND_MIXED:
            return PointCounts{static_cast<std::uint16_t>(size / 2),
                               static_cast<std::uint16_t>(size / 2)};
        default:
            return std::nullopt;
    }
}

void setDirectoryAddress(HardwareContext& hw, int slot, std::uint16_t address) {
    HardwareContext* context = &hw;
    inStepWithInterrupt(hw,
                        [context, slot, address] { context->infoBlockAddress[slot] = address; });
}

void setPointCounts(HardwareContext& hw, int slot, PointCounts counts) {
    HardwareContext* context = &hw;
    inStepWithInterrupt(hw, [context, slot, counts] {
        context->inputPoints[slot] = counts.input;
        context->outputPoints[slot] = counts.output;
    });
}

bool boardInitialised(DeviceRecord& device) {
    kernel::SpinLockGuard guard(device.deviceLock);
    return device.hardware.initialised != 0;
}

}  // namespace vexa::driver
