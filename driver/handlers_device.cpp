// IOCTL_VEXA_QUERY_DEVICE_NAME: the board's model name (from the matched board record;
// empty while no board has been matched).
#include <cstring>

#include "driver/handlers.h"
#include "driver/result_codes.h"

namespace vexa::driver {

Status handleQueryDeviceName(DeviceRecord& device, Request& /*request*/,
                             VEXA_DEVICE_NAME_BLOCK& block) {
    static_assert(sizeof block.modelName == sizeof device.modelName);
    {
        kernel::SpinLockGuard guard(device.deviceLock);
        std::memcpy(block.modelName, device.modelName, sizeof block.modelName);
    }
    block.modelName[VEXA_MODEL_NAME_UNITS - 1] = 0;
    block.result = QOR_OK;
    return Status::Success;
}

}  // namespace vexa::driver
