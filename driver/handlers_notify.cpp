// Error status and notification requests: IOCTL_VEXA_GET_ERROR_STATUS,
// IOCTL_VEXA_RESET_ERROR_STATUS, IOCTL_VEXA_NOTIFY_INPUT_CHANGE,
// IOCTL_VEXA_NOTIFY_ERROR_STATUS, IOCTL_VEXA_GET_INPUT_CHANGE,
// IOCTL_VEXA_GET_ERROR_CHANGE.
//
// Their table work (per-process notification state and records, the accumulated error
// status) is done here under the device lock, in step with the interrupt. Reading the
// error status from the board, the error reset command and input-point registration are
// not part of this build yet: without a board they answer as for a context that is not
// initialised (QOR_ERR_BUFFER for a refresh, QOR_ERR_SLAVE_ID for any ID), with one
// QOR_ERR_NOT_SUPPORTED.
#include <cstring>

#include "driver/handlers.h"
#include "driver/hardware_context.h"
#include "driver/process_table.h"
#include "driver/register_access.h"
#include "driver/result_codes.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {
namespace {

// The registered slot of the block's process, or null when the identifier is not the
// sender's own or not registered. Device lock held.
ProcessSlot* callerSlot(DeviceRecord& device, const Request& request, std::uint32_t processId)
    REQUIRES(device.deviceLock) {
    return isOwnProcess(request, processId) ? findSlot(device, processId) : nullptr;
}

}  // namespace

Status handleGetErrorStatus(DeviceRecord& device, Request& /*request*/,
                            VEXA_ERROR_STATUS_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    const bool refresh = block.refresh != 0;
    if (device.hardware.initialised != 0) {
        block.result = QOR_ERR_NOT_SUPPORTED;
        return Status::Success;
    }
    if (refresh) {
        block.result = QOR_ERR_BUFFER;
        return Status::Success;
    }
    // The list comes from the accumulated tables; reading further statuses from the
    // board needs a started board.
    const std::uint32_t* low = device.statusLow;
    const std::uint32_t* high = device.statusHigh;
    const std::uint32_t flags = device.masterFlags;
    VEXA_ERROR_STATUS_BLOCK* out = &block;
    inStepWithInterrupt(device.hardware, [out, low, high, flags, refresh] {
        const std::int16_t keep = out->refresh;
        std::memset(out, 0, sizeof *out);
        out->refresh = keep;
        std::int16_t count = 0;
        const auto add = [&](std::int16_t id, std::uint32_t status) {
            if (status != 0 && count < VEXA_MAX_LIST_ENTRIES) {
                out->slaveId[count] = id;
                out->status[count] = refresh ? status : (status & ~hw::SS_ID_DUPLICATED);
                ++count;
            }
        };
        for (int i = 0; i < hw::SIDE_IDS; ++i)
            add(static_cast<std::int16_t>(i), low[i]);
        for (int i = 0; i < hw::SIDE_IDS; ++i)
            add(static_cast<std::int16_t>(hw::INPUT_SIDE_BASE + i), high[i]);
        out->count = count;
        out->masterFlags = flags;
    });
    return Status::Success;
}

Status handleResetErrorStatus(DeviceRecord& device, Request& /*request*/,
                              VEXA_RESULT_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    if (device.hardware.initialised != 0) {
        block.result = QOR_ERR_NOT_SUPPORTED;
        return Status::Success;
    }
    std::uint32_t* flags = &device.masterFlags;
    std::uint32_t* low = device.statusLow;
    std::uint32_t* high = device.statusHigh;
    inStepWithInterrupt(device.hardware, [flags, low, high] {
        *flags = 0;
        std::memset(low, 0, 256 * sizeof *low);
        std::memset(high, 0, 256 * sizeof *high);
    });
    block.result = QOR_OK;
    return Status::Success;
}

Status handleNotifyInputChange(DeviceRecord& device, Request& /*request*/,
                               VEXA_NOTIFY_INPUT_BLOCK& block) {
    if (static_cast<std::uint16_t>(block.kind) > 3) {
        block.result = QOR_ERR_CHANGE_LOGIC;
        return Status::Success;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    block.result =
        isPresentSlave(device.hardware, block.slaveId) ? QOR_ERR_NOT_SUPPORTED : QOR_ERR_SLAVE_ID;
    return Status::Success;
}

// Mode 0 turns the process's error notification on and unmasks the error sources;
// mode 1 turns it off and masks them again when no other process wants them.
Status handleNotifyErrorStatus(DeviceRecord& device, Request& request,
                               VEXA_NOTIFY_ERROR_BLOCK& block) {
    if (block.mode > 1) {
        block.result = QOR_ERR_MASK;
        return Status::Success;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    ProcessSlot* slot = callerSlot(device, request, block.processId);
    if (slot == nullptr) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    slot->errorNotificationOn = block.mode == 0 ? 1 : 0;
    HardwareContext& hw = device.hardware;
    if (hw.initialised != 0) {
        bool othersWant = false;
        for (const ProcessSlot& other : device.slots) {
            othersWant |= &other != slot && other.processId != 0 && other.errorNotificationOn;
        }
        if (block.mode == 0 || !othersWant) {
            WriteUpperMask(hw,
                           block.mode == 0 ? hw::UPPER_MASK_ERRORS_ON : hw::UPPER_MASK_ERRORS_OFF);
        }
    }
    block.result = QOR_OK;
    return Status::Success;
}

// Hands the process its change records and empties them; the block's process
// identifier comes back 0 with them.
Status handleGetInputChange(DeviceRecord& device, Request& request,
                            VEXA_INPUT_CHANGE_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    ProcessSlot* slot = callerSlot(device, request, block.processId);
    if (slot == nullptr) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    VEXA_INPUT_CHANGE_BLOCK* out = &block;
    inStepWithInterrupt(device.hardware, [out, slot] {
        std::memset(out, 0, sizeof *out);
        out->count = slot->recordCount;
        std::memcpy(out->rising, slot->risingRecords, sizeof out->rising);
        std::memcpy(out->falling, slot->fallingRecords, sizeof out->falling);
        std::memset(slot->risingRecords, 0, sizeof slot->risingRecords);
        std::memset(slot->fallingRecords, 0, sizeof slot->fallingRecords);
        slot->recordCount = 0;
    });
    return Status::Success;
}

Status handleGetErrorChange(DeviceRecord& device, Request& request,
                            VEXA_ERROR_CHANGE_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    ProcessSlot* slot = callerSlot(device, request, block.processId);
    if (slot == nullptr) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    VEXA_ERROR_CHANGE_BLOCK* out = &block;
    inStepWithInterrupt(device.hardware, [out, slot] {
        out->changed = slot->errorChange == 1 ? 1u : 0u;
        slot->errorChange = 0;
    });
    block.result = QOR_OK;
    return Status::Success;
}

}  // namespace vexa::driver
