// Control request handlers, one per served code. Each runs in the requesting thread
// (request context) after the dispatcher has checked the buffer lengths and, for the
// codes that check it, DeviceState. A handler works on the block in place and returns
// Status::Pending only when it kept the request (IOCTL_VEXA_WAIT_EVENT); otherwise the
// dispatcher completes the request with success and the block size.
//
// The block's process identifier must be the requesting process's own (the kernel
// request carries it from the peer's credentials): a block naming another process is
// answered as an unregistered identifier, QOR_ERR_NO_PROCESS, and changes nothing.
#pragma once

#include <cstdint>

#include "driver/device_record.h"
#include "driver/vexa_ioctl.h"
#include "platform/kernel/request.h"
#include "platform/kernel/status.h"

namespace vexa::driver {

using kernel::Request;
using kernel::Status;

// True when the block's process identifier is the sender's own and nonzero.
inline bool isOwnProcess(const Request& request, std::uint32_t blockProcessId) {
    return blockProcessId != 0 && blockProcessId == request.requestorProcessId();
}

// Process registration and waiting.
Status handleInit(DeviceRecord& device, Request& request, VEXA_PROCESS_BLOCK& block);
Status handleExit(DeviceRecord& device, Request& request, VEXA_PROCESS_BLOCK& block);
Status handleWaitEvent(DeviceRecord& device, Request& request, VEXA_WAIT_BLOCK& block);

// Device identity.
Status handleQueryDeviceName(DeviceRecord& device, Request& request, VEXA_DEVICE_NAME_BLOCK& block);

// I/O data.
Status handleData(DeviceRecord& device, Request& request, VEXA_DATA_BLOCK& block);
Status handleReadRawData(DeviceRecord& device, Request& request, VEXA_RAW_DATA_BLOCK& block);
Status handleEchoBackRawData(DeviceRecord& device, Request& request, VEXA_RAW_DATA_BLOCK& block);

// Slaves.
Status handleGetSlaveInfo(DeviceRecord& device, Request& request, VEXA_SLAVE_INFO_BLOCK& block);
Status handleGetSlaveNetInfo(DeviceRecord& device, Request& request, VEXA_NET_INFO_BLOCK& block);
Status handleReadSlaveParam(DeviceRecord& device, Request& request, VEXA_SLAVE_PARAM_BLOCK& block);
Status handleWriteSlaveParam(DeviceRecord& device, Request& request, VEXA_SLAVE_PARAM_BLOCK& block);
Status handleRemoteIdChange(DeviceRecord& device, Request& request, VEXA_ID_CHANGE_BLOCK& block);

// Error status and notifications.
Status handleGetErrorStatus(DeviceRecord& device, Request& request, VEXA_ERROR_STATUS_BLOCK& block);
Status handleResetErrorStatus(DeviceRecord& device, Request& request, VEXA_RESULT_BLOCK& block);
Status handleNotifyInputChange(DeviceRecord& device, Request& request,
                               VEXA_NOTIFY_INPUT_BLOCK& block);
Status handleNotifyErrorStatus(DeviceRecord& device, Request& request,
                               VEXA_NOTIFY_ERROR_BLOCK& block);
Status handleGetInputChange(DeviceRecord& device, Request& request, VEXA_INPUT_CHANGE_BLOCK& block);
Status handleGetErrorChange(DeviceRecord& device, Request& request, VEXA_ERROR_CHANGE_BLOCK& block);

// Maintenance.
Status handleResetDevice(DeviceRecord& device, Request& request, VEXA_PROCESS_BLOCK& block);
Status handleWdtEnable(DeviceRecord& device, Request& request, VEXA_WDT_BLOCK& block);
Status handleCpuReset(DeviceRecord& device, Request& request, VEXA_RESULT_BLOCK& block);
Status handleSetInitMode(DeviceRecord& device, Request& request, VEXA_INIT_MODE_BLOCK& block);
Status handleGetInitMode(DeviceRecord& device, Request& request, VEXA_INIT_MODE_BLOCK& block);
Status handleSetFirmUpdateMode(DeviceRecord& device, Request& request, VEXA_RESULT_BLOCK& block);
Status handleFirmWrite(DeviceRecord& device, Request& request, VEXA_FIRM_DATA_BLOCK& block);
Status handleGetFirmVersion(DeviceRecord& device, Request& request, VEXA_FIRM_VERSION_BLOCK& block);

}  // namespace vexa::driver
