// Slave requests: IOCTL_VEXA_GET_SLAVE_INFO, IOCTL_VEXA_GET_SLAVE_NET_INFO,
// IOCTL_VEXA_READ_SLAVE_PARAM, IOCTL_VEXA_WRITE_SLAVE_PARAM, IOCTL_VEXA_REMOTE_ID_CHANGE.
//
// Request context. The listing runs without the device lock (slave_list.h) and takes
// it again for each slave's words; every other handler holds it for its whole run.
// Before a parameter access or an ID change the statuses on the board are collected
// into the accumulated error status, so that the access's own error reset does not
// lose them.
#include "driver/command_channel.h"
#include "driver/handlers.h"
#include "driver/hardware_context.h"
#include "driver/register_access.h"
#include "driver/result_codes.h"
#include "driver/slave_list.h"
#include "driver/status_collection.h"

namespace vexa::driver {
namespace {

constexpr std::uint32_t kSlaveReadPauseMs = 10;

std::uint32_t resultOf(CommandOutcome outcome) {
    switch (outcome) {
        case CommandOutcome::Done:
            return QOR_OK;
        case CommandOutcome::NotInitialised:
            return QOR_ERR_BUFFER;
        case CommandOutcome::MasterNotReady:
            return QOR_ERR_MASTER;
        case CommandOutcome::Timeout:
            return QOR_ERR_TIMEOUT;
        case CommandOutcome::ParameterError:
            return QOR_ERR_PARAM_TARGET;
        case CommandOutcome::Refused:
            return QOR_ERR_TARGET_ID;
        case CommandOutcome::SlaveStatusBit2:
            return QOR_ERR_PARAM_VALUE;
        case CommandOutcome::SlaveStatusBit3:
            return QOR_ERR_PARAM_ACCESS;
        case CommandOutcome::ParameterNumberOutOfRange:
            return QOR_ERR_PARAM_NUMBER;
    }
    return QOR_ERR_NOT_SUPPORTED;
}

}  // namespace

// Lists the slaves (mode 0 current, 1 re-detected, 2 refreshed) with their words
// 0x27 and 0x28 and point counts. After a re-detection, or when the listing found
// the board's directory changed, the accumulated error status is reset and every
// listed slave is read afresh from the bus. A failed listing leaves count and IDs as
// sent; a time-out while reading a slave keeps the entries filled before it.
Status handleGetSlaveInfo(DeviceRecord& device, Request& /*request*/,
                          VEXA_SLAVE_INFO_BLOCK& block) {
    const SlaveList list = ListSlaves(device, block.mode);
    if (list.invalidMode) {
        block.result = QOR_ERR_AUTO_ADDRESS;
        return Status::Success;
    }
    if (list.outcome != CommandOutcome::Done) {
        block.result = resultOf(list.outcome);
        return Status::Success;
    }
    block.count = static_cast<std::int16_t>(list.count);
    for (int i = 0; i < list.count; ++i) {
        block.slaveId[i] = static_cast<std::int16_t>(list.ids[i]);
    }
    const bool refresh = block.mode == kListRedetect || list.changed;
    if (refresh) {
        kernel::SpinLockGuard guard(device.deviceLock);
        ResetAndClearStatuses(device);
    }
    for (int i = 0; i < list.count; ++i) {
        std::uint16_t words[kInfoWords] = {};
        CommandOutcome read = CommandOutcome::NotInitialised;
        {
            kernel::SpinLockGuard guard(device.deviceLock);
            if (device.hardware.initialised != 0) {
                read = ReadSlaveWords(device.hardware, list.ids[i], refresh, words);
            }
        }
        if (read != CommandOutcome::Done) {
            block.result = resultOf(read);
            return Status::Success;
        }
        block.word27[i] = words[0];
        block.word28[i] = words[1];
        if (const auto counts = pointCountsOf(words[kInfoKindSizePosition])) {
            block.inputPoints[i] = counts->input;
            block.outputPoints[i] = counts->output;
        }
        SleepMilliseconds(kSlaveReadPauseMs);
    }
    block.result = QOR_OK;
    return Status::Success;
}

// The words as the bus processor last filled the information block; no command.
Status handleGetSlaveNetInfo(DeviceRecord& device, Request& /*request*/,
                             VEXA_NET_INFO_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    const auto id = static_cast<hw::SlaveId>(block.slaveId);
    if (!isPresentSlave(device.hardware, block.slaveId)) {
        block.result = QOR_ERR_SLAVE_ID;
        return Status::Success;
    }
    std::uint16_t words[kInfoWords];
    for (int i = 0; i < kInfoWords; ++i) {
        words[i] = block.word[i];  // positions 2 and 3 come back as sent
    }
    ReadSlaveWords(device.hardware, id, false, words);
    for (int i = 0; i < kInfoWords; ++i) {
        block.word[i] = words[i];
    }
    block.result = QOR_OK;
    return Status::Success;
}

// A parameter access error reported by the master gives 20210, as for a write; the
// value stays as sent.
Status handleReadSlaveParam(DeviceRecord& device, Request& /*request*/,
                            VEXA_SLAVE_PARAM_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    if (!isPresentSlave(device.hardware, block.slaveId)) {
        block.result = QOR_ERR_SLAVE_ID;
        return Status::Success;
    }
    CollectStatusesInStep(device);
    const ParameterRead read =
        ReadParameter(device.hardware, static_cast<hw::SlaveId>(block.slaveId), block.number);
    if (read.outcome == CommandOutcome::Done) {
        block.value = static_cast<std::int16_t>(read.value);
    }
    block.result = resultOf(read.outcome);
    return Status::Success;
}

Status handleWriteSlaveParam(DeviceRecord& device, Request& /*request*/,
                             VEXA_SLAVE_PARAM_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    if (!isPresentSlave(device.hardware, block.slaveId)) {
        block.result = QOR_ERR_SLAVE_ID;
        return Status::Success;
    }
    CollectStatusesInStep(device);
    block.result = resultOf(WriteParameter(device.hardware, static_cast<hw::SlaveId>(block.slaveId),
                                           block.number, static_cast<std::uint16_t>(block.value)));
    return Status::Success;
}

// The current ID must be present; the new one goes to the bus processor unchecked,
// which refuses what it cannot do (20202). On success the directory is refreshed.
Status handleRemoteIdChange(DeviceRecord& device, Request& /*request*/,
                            VEXA_ID_CHANGE_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    if (!isPresentSlave(device.hardware, block.currentId)) {
        block.result = QOR_ERR_SLAVE_ID;
        return Status::Success;
    }
    CollectStatusesInStep(device);
    block.result = resultOf(ChangeId(device.hardware, static_cast<hw::SlaveId>(block.currentId),
                                     static_cast<hw::SlaveId>(block.newId)));
    return Status::Success;
}

}  // namespace vexa::driver
