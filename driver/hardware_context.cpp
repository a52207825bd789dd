#include "driver/hardware_context.h"

#include "driver/register_access.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {

bool isPresentSlave(const HardwareContext& hw, std::int16_t id) {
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

bool boardInitialised(DeviceRecord& device) {
    kernel::SpinLockGuard guard(device.deviceLock);
    return device.hardware.initialised != 0;
}

}  // namespace vexa::driver
