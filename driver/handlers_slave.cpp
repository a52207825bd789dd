// Slave requests: IOCTL_VEXA_GET_SLAVE_INFO, IOCTL_VEXA_GET_SLAVE_NET_INFO,
// IOCTL_VEXA_READ_SLAVE_PARAM, IOCTL_VEXA_WRITE_SLAVE_PARAM, IOCTL_VEXA_REMOTE_ID_CHANGE.
//
// Their board work is not part of this build yet. Without a board the listing answers
// "not initialised" (QOR_ERR_BUFFER) for its valid modes and every slave ID is absent
// from the empty directory (QOR_ERR_SLAVE_ID); with a board a valid request answers
// QOR_ERR_NOT_SUPPORTED. Nothing reaches a port.
#include "driver/handlers.h"
#include "driver/hardware_context.h"
#include "driver/result_codes.h"

namespace vexa::driver {
namespace {

Status slaveRequest(DeviceRecord& device, std::int16_t id, std::uint32_t& result) {
    kernel::SpinLockGuard guard(device.deviceLock);
    result = isPresentSlave(device.hardware, id) ? QOR_ERR_NOT_SUPPORTED : QOR_ERR_SLAVE_ID;
    return Status::Success;
}

}  // namespace

// Count and IDs stay as sent on every failure.
Status handleGetSlaveInfo(DeviceRecord& device, Request& /*request*/,
                          VEXA_SLAVE_INFO_BLOCK& block) {
    if (block.mode < 0 || block.mode > 2) {
        block.result = QOR_ERR_AUTO_ADDRESS;
        return Status::Success;
    }
    block.result = boardInitialised(device) ? QOR_ERR_NOT_SUPPORTED : QOR_ERR_BUFFER;
    return Status::Success;
}

Status handleGetSlaveNetInfo(DeviceRecord& device, Request& /*request*/,
                             VEXA_NET_INFO_BLOCK& block) {
    return slaveRequest(device, block.slaveId, block.result);
}

Status handleReadSlaveParam(DeviceRecord& device, Request& /*request*/,
                            VEXA_SLAVE_PARAM_BLOCK& block) {
    return slaveRequest(device, block.slaveId, block.result);
}

Status handleWriteSlaveParam(DeviceRecord& device, Request& /*request*/,
                             VEXA_SLAVE_PARAM_BLOCK& block) {
    return slaveRequest(device, block.slaveId, block.result);
}

Status handleRemoteIdChange(DeviceRecord& device, Request& /*request*/,
                            VEXA_ID_CHANGE_BLOCK& block) {
    return slaveRequest(device, block.currentId, block.result);
}

}  // namespace vexa::driver
