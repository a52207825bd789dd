// I/O data requests: IOCTL_VEXA_DATA, IOCTL_VEXA_READ_RAW_DATA,
// IOCTL_VEXA_ECHO_BACK_RAW_DATA.
//
// A device of this build runs without a board behind it (no board start yet), so the
// slave directory is empty: every slave ID is absent, and the raw image reads answer
// "not initialised" (QOR_ERR_BUFFER) instead of claiming an all-zero image.
#include "driver/handlers.h"
#include "driver/hardware_context.h"
#include "driver/result_codes.h"

namespace vexa::driver {

Status handleData(DeviceRecord& device, Request& /*request*/, VEXA_DATA_BLOCK& block) {
    const std::int16_t count = block.count;
    if (count > VEXA_MAX_LIST_ENTRIES) {
        block.result = QOR_ERR_SLAVE_COUNT;  // refused before any board access
        return Status::Success;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    for (std::int16_t i = 0; i < count; ++i) {
        if (!isPresentSlave(device.hardware, block.slaveId[i])) {
            block.result = QOR_ERR_SLAVE_ID;
            return Status::Success;
        }
    }
    return Status::Success;
}

namespace {

Status rawImage(DeviceRecord& device, VEXA_RAW_DATA_BLOCK& block) {
    if (!boardInitialised(device)) {
        block.result = QOR_ERR_BUFFER;
    }
    return Status::Success;
}

}  // namespace

Status handleReadRawData(DeviceRecord& device, Request& /*request*/, VEXA_RAW_DATA_BLOCK& block) {
    return rawImage(device, block);
}

Status handleEchoBackRawData(DeviceRecord& device, Request& /*request*/,
                             VEXA_RAW_DATA_BLOCK& block) {
    return rawImage(device, block);
}

}  // namespace vexa::driver
