// I/O data requests: IOCTL_VEXA_DATA, IOCTL_VEXA_READ_RAW_DATA,
// IOCTL_VEXA_ECHO_BACK_RAW_DATA. The work is the data path's (data_handlers.h).
#include "driver/data_handlers.h"
#include "driver/handlers.h"

namespace vexa::driver {

Status handleData(DeviceRecord& device, Request& /*request*/, VEXA_DATA_BLOCK& block) {
    HandleData(device, block);
    return Status::Success;
}

Status handleReadRawData(DeviceRecord& device, Request& /*request*/, VEXA_RAW_DATA_BLOCK& block) {
    HandleReadRawData(device, block);
    return Status::Success;
}

Status handleEchoBackRawData(DeviceRecord& device, Request& /*request*/,
                             VEXA_RAW_DATA_BLOCK& block) {
    HandleEchoBackRawData(device, block);
    return Status::Success;
}

}  // namespace vexa::driver
