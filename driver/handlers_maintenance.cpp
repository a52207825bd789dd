// Maintenance requests: IOCTL_VEXA_RESET_DEVICE, IOCTL_VEXA_WDT_ENABLE,
// IOCTL_VEXA_CPU_RESET, IOCTL_VEXA_SET_INIT_MODE, IOCTL_VEXA_GET_INIT_MODE,
// IOCTL_VEXA_SET_FIRM_UPDATE_MODE, IOCTL_VEXA_FIRM_WRITE, IOCTL_VEXA_GET_FIRM_VERSION.
//
// Argument checks that need no board come first and write nothing. Each handler then
// holds the device lock for its whole board dialogue, waits included (maintenance.h).
// A device without a board set up behind it answers QOR_ERR_BUFFER ("not
// initialised") and touches no port; a bus processor that does not answer in time
// gives QOR_ERR_TIMEOUT.
#include "driver/handlers.h"
#include "driver/hardware_context.h"
#include "driver/maintenance.h"
#include "driver/pnp.h"
#include "driver/process_table.h"
#include "driver/result_codes.h"

namespace vexa::driver {
namespace {

std::uint32_t resultOf(CommandOutcome outcome) {
    switch (outcome) {
        case CommandOutcome::Done:
            return QOR_OK;
        case CommandOutcome::Timeout:
            return QOR_ERR_TIMEOUT;
        case CommandOutcome::NotInitialised:
        default:
            return QOR_ERR_BUFFER;
    }
}

std::uint32_t resultOf(FirmwareLineOutcome outcome) {
    switch (outcome) {
        case FirmwareLineOutcome::Accepted:
            return QOR_OK;
        case FirmwareLineOutcome::Rejected:
            return QOR_ERR_FIRM_DATA;
        case FirmwareLineOutcome::WriteFailed:
            return QOR_ERR_FIRM_WRITE;
        case FirmwareLineOutcome::Timeout:
            return QOR_ERR_TIMEOUT;
        case FirmwareLineOutcome::NotInitialised:
        default:
            return QOR_ERR_BUFFER;
    }
}

}  // namespace

// Takes the device back to a clean state for the calling process: refused with
// QOR_ERR_IN_USE while another registered process has input points registered, with
// QOR_ERR_NO_PROCESS when the caller is not registered. Otherwise the outputs of the
// present slaves are set to 0, the errors reset, the input changes masked, the
// caller's input registrations and records dropped (its identifier and error
// notification stay), and DeviceState becomes 0 whatever it was.
Status handleResetDevice(DeviceRecord& device, Request& request, VEXA_PROCESS_BLOCK& block) {
    if (!isOwnProcess(request, block.processId)) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    for (const ProcessSlot& other : device.slots) {
        if (other.processId != 0 && other.processId != block.processId &&
            hasInputRegistrations(other)) {
            block.result = QOR_ERR_IN_USE;
            return Status::Success;
        }
    }
    ProcessSlot* caller = findSlot(device, block.processId);
    if (caller == nullptr) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    HardwareContext& hw = device.hardware;
    clearPresentOutputs(hw);
    ResetErrors(hw);  // nothing without a board
    maskAllInputChanges(hw);
    clearInputNotifications(device, *caller);
    device.deviceState.store(kStateOk, std::memory_order_release);
    block.result = QOR_OK;
    return Status::Success;
}

Status handleWdtEnable(DeviceRecord& device, Request& /*request*/, VEXA_WDT_BLOCK& block) {
    if (block.enable != 0 && block.enable != 1) {
        block.result = QOR_ERR_WDT_SETTING;
        return Status::Success;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    block.result = resultOf(
        EnableWatchdog(device.hardware, block.enable == 1, static_cast<std::uint16_t>(block.time)));
    return Status::Success;
}

Status handleCpuReset(DeviceRecord& device, Request& /*request*/, VEXA_RESULT_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    block.result = resultOf(ResetCpu(device.hardware));
    return Status::Success;
}

// The settings are checked as unsigned 16-bit values, in order; the first failing one
// is the result and nothing is written.
Status handleSetInitMode(DeviceRecord& device, Request& /*request*/, VEXA_INIT_MODE_BLOCK& block) {
    const Settings settings = {
        static_cast<std::uint16_t>(block.points),    static_cast<std::uint16_t>(block.startupMode),
        static_cast<std::uint16_t>(block.checkMode), static_cast<std::uint16_t>(block.recoveryMode),
        static_cast<std::uint16_t>(block.wdtOutput),
    };
    constexpr std::uint32_t kRangeErrors[hw::SETTINGS_COUNT] = {
        QOR_ERR_POINTS, QOR_ERR_STARTUP_MODE, QOR_ERR_CHECK_MODE, QOR_ERR_RECOVERY_MODE,
        QOR_ERR_WDT_OUTPUT};
    for (int k = 0; k < hw::SETTINGS_COUNT; ++k) {
        if (settings[k] > hw::SETTING_MAX[k]) {
            block.result = kRangeErrors[k];
            return Status::Success;
        }
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    block.result = resultOf(StoreSettings(device.hardware, settings));
    return Status::Success;
}

Status handleGetInitMode(DeviceRecord& device, Request& /*request*/, VEXA_INIT_MODE_BLOCK& block) {
    Settings settings = {};
    CommandOutcome outcome;
    {
        kernel::SpinLockGuard guard(device.deviceLock);
        outcome = ReadSettings(device.hardware, settings);
    }
    block.result = resultOf(outcome);
    if (outcome == CommandOutcome::Done) {
        block.points = static_cast<std::int16_t>(settings[hw::SET_TRANSMISSION_POINTS]);
        block.startupMode = static_cast<std::int16_t>(settings[hw::SET_STARTUP_MODE]);
        block.checkMode = static_cast<std::int16_t>(settings[hw::SET_DATA_CHECK]);
        block.recoveryMode = static_cast<std::int16_t>(settings[hw::SET_AUTO_RECOVERY]);
        block.wdtOutput = static_cast<std::int16_t>(settings[hw::SET_WDT_OUTPUT]);
    }
    return Status::Success;
}

Status handleSetFirmUpdateMode(DeviceRecord& device, Request& /*request*/,
                               VEXA_RESULT_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    block.result = resultOf(EnterFirmwareUpdate(device.hardware));
    return Status::Success;
}

// A line length outside 1..1023 is refused before the block is edited or the board is
// touched, with QOR_ERR_FIRM_DATA. Otherwise the line is edited in the block (its last
// byte becomes CR, the byte after it LF) and sent.
Status handleFirmWrite(DeviceRecord& device, Request& /*request*/, VEXA_FIRM_DATA_BLOCK& block) {
    if (block.length < 1 || block.length > VEXA_FIRM_LINE_BYTES - 1) {
        block.result = QOR_ERR_FIRM_DATA;
        return Status::Success;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    if (device.hardware.initialised == 0) {
        block.result = QOR_ERR_BUFFER;  // nothing sent, the line stays as it came
        return Status::Success;
    }
    block.result =
        resultOf(WriteFirmwareLine(device.hardware, block.mode, block.text, block.length));
    return Status::Success;
}

Status handleGetFirmVersion(DeviceRecord& device, Request& /*request*/,
                            VEXA_FIRM_VERSION_BLOCK& block) {
    std::uint16_t version = 0;
    CommandOutcome outcome;
    {
        kernel::SpinLockGuard guard(device.deviceLock);
        outcome = ReadFirmwareVersion(device.hardware, version);
    }
    block.result = resultOf(outcome);
    if (outcome == CommandOutcome::Done) {
        block.version = version;
    }
    return Status::Success;
}

}  // namespace vexa::driver
