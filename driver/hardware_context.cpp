#include "driver/hardware_context.h"

#include "driver/register_access.h"

namespace vexa::driver {

bool isPresentSlave(const HardwareContext& hw, std::int16_t id) {
    if ((static_cast<std::uint16_t>(id) & 0xFD00) != 0 || hw.initialised == 0) {
        return false;
    }
    return hw.infoBlockAddress[slaveSlot(id)] != 0;
}

void maskAllInputChanges(HardwareContext& hw) {
    if (hw.initialised == 0) {
        return;
    }
    WriteInputChangeMask(hw, 0xFFFF);  // the copy changes in step with the interrupt
}

bool boardInitialised(DeviceRecord& device) {
    kernel::SpinLockGuard guard(device.deviceLock);
    return device.hardware.initialised != 0;
}

}  // namespace vexa::driver
