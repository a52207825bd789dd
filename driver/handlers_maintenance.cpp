// Maintenance requests: IOCTL_VEXA_RESET_DEVICE, IOCTL_VEXA_WDT_ENABLE,
// IOCTL_VEXA_CPU_RESET, IOCTL_VEXA_SET_INIT_MODE, IOCTL_VEXA_GET_INIT_MODE,
// IOCTL_VEXA_SET_FIRM_UPDATE_MODE, IOCTL_VEXA_FIRM_WRITE, IOCTL_VEXA_GET_FIRM_VERSION.
//
// Argument checks that need no board come first and write nothing. The device reset
// is complete; the other requests' board work is not part of this build yet, so after
// their argument checks they answer "not initialised" (QOR_ERR_BUFFER) without a board
// and "not supported" (QOR_ERR_NOT_SUPPORTED) with one, rather than report a board
// operation that did not happen.
#include "driver/command_channel.h"
#include "driver/handlers.h"
#include "driver/hardware_context.h"
#include "driver/pnp.h"
#include "driver/process_table.h"
#include "driver/result_codes.h"

namespace vexa::driver {
namespace {

// The board work of these requests is not part of this build yet: without a board the
// answer is "not initialised", with one "not supported", never a success that did
// nothing.
Status needsBoard(DeviceRecord& device, std::uint32_t& result) {
    result = boardInitialised(device) ? QOR_ERR_NOT_SUPPORTED : QOR_ERR_BUFFER;
    return Status::Success;
}

}  // namespace

// Takes the device back to a clean state for the calling process: refused with
// QOR_ERR_IN_USE while another registered process has input points registered, with
// QOR_ERR_NO_PROCESS when the caller is not registered. Otherwise the outputs of the
// present slaves are set to 0, the input changes masked, the caller's input
// registrations and records dropped (its identifier and error notification stay), and
// DeviceState becomes 0 whatever it was.
Status handleResetDevice(DeviceRecord& device, Request& request, VEXA_PROCESS_BLOCK& block) {
    if (!isOwnProcess(request, block.processId)) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    for (const ProcessSlot& other : device.slots) {
        if (other.processId == 0 || other.processId == block.processId) {
            continue;
        }
        for (std::uint16_t word : other.registrationMask) {
            if (word != kNoneRegistered) {
                block.result = QOR_ERR_IN_USE;
                return Status::Success;
            }
        }
    }
    ProcessSlot* slot = findSlot(device, block.processId);
    if (slot == nullptr) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    HardwareContext& hw = device.hardware;
    clearPresentOutputs(hw);
    if (hw.initialised != 0) {
        ResetErrors(hw);
    }
    maskAllInputChanges(hw);
    clearInputNotifications(device, *slot);
    device.deviceState.store(kStateOk, std::memory_order_release);
    block.result = QOR_OK;
    return Status::Success;
}

Status handleWdtEnable(DeviceRecord& device, Request& /*request*/, VEXA_WDT_BLOCK& block) {
    if (block.enable != 0 && block.enable != 1) {
        block.result = QOR_ERR_WDT_SETTING;
        return Status::Success;
    }
    return needsBoard(device, block.result);
}

Status handleCpuReset(DeviceRecord& device, Request& /*request*/, VEXA_RESULT_BLOCK& block) {
    return needsBoard(device, block.result);
}

// The settings are checked as unsigned 16-bit values; the first failing one is the result.
Status handleSetInitMode(DeviceRecord& device, Request& /*request*/, VEXA_INIT_MODE_BLOCK& block) {
    struct Check {
        std::int16_t value;
        std::uint16_t max;
        std::uint32_t error;
    };
    const Check checks[] = {
        {block.points, 3, QOR_ERR_POINTS},         {block.startupMode, 1, QOR_ERR_STARTUP_MODE},
        {block.checkMode, 16, QOR_ERR_CHECK_MODE}, {block.recoveryMode, 1, QOR_ERR_RECOVERY_MODE},
        {block.wdtOutput, 1, QOR_ERR_WDT_OUTPUT},
    };
    for (const Check& c : checks) {
        if (static_cast<std::uint16_t>(c.value) > c.max) {
            block.result = c.error;
            return Status::Success;
        }
    }
    return needsBoard(device, block.result);
}

Status handleGetInitMode(DeviceRecord& device, Request& /*request*/, VEXA_INIT_MODE_BLOCK& block) {
    return needsBoard(device, block.result);
}

Status handleSetFirmUpdateMode(DeviceRecord& device, Request& /*request*/,
                               VEXA_RESULT_BLOCK& block) {
    return needsBoard(device, block.result);
}

// A line length outside 1..1023 is refused before the block is edited or the board is
// touched, with QOR_ERR_FIRM_DATA.
Status handleFirmWrite(DeviceRecord& device, Request& /*request*/, VEXA_FIRM_DATA_BLOCK& block) {
    if (block.length < 1 || block.length > VEXA_FIRM_LINE_BYTES - 1) {
        block.result = QOR_ERR_FIRM_DATA;
        return Status::Success;
    }
    return needsBoard(device, block.result);
}

Status handleGetFirmVersion(DeviceRecord& device, Request& /*request*/,
                            VEXA_FIRM_VERSION_BLOCK& block) {
    return needsBoard(device, block.result);
}

}  // namespace vexa::driver
