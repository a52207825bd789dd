// Error status and notification requests: IOCTL_VEXA_GET_ERROR_STATUS,
// IOCTL_VEXA_RESET_ERROR_STATUS, IOCTL_VEXA_NOTIFY_INPUT_CHANGE,
// IOCTL_VEXA_NOTIFY_ERROR_STATUS, IOCTL_VEXA_GET_INPUT_CHANGE,
// IOCTL_VEXA_GET_ERROR_CHANGE.
//
// Request context. Each takes the device lock for its table and board work; what the
// interrupt service shares (notification state, records, error flags, previous input
// words, the accumulated error status) changes in step with the interrupt.
#include <cstring>
#include <optional>

#include "driver/change_records.h"
#include "driver/command_channel.h"
#include "driver/handlers.h"
#include "driver/hardware_context.h"
#include "driver/process_table.h"
#include "driver/register_access.h"
#include "driver/result_codes.h"
#include "driver/status_collection.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {
namespace {

// The registered slot of the block's process, or null when the identifier is not the
// sender's own or not registered. Device lock held.
ProcessSlot* callerSlot(DeviceRecord& device, const Request& request, std::uint32_t processId)
    REQUIRES(device.deviceLock) {
    return isOwnProcess(request, processId) ? findSlot(device, processId) : nullptr;
}

// Whether any registered process still has a point of input word `w` registered.
bool wordRegistered(const DeviceRecord& device, int w) REQUIRES(device.deviceLock) {
    for (const ProcessSlot& slot : device.slots) {
        if (slot.processId != 0 && slot.registrationMask[w] != kNoneRegistered) {
            return true;
        }
    }
    return false;
}

}  // namespace

// With refresh, the bus processor refreshes the statuses first (a time-out gives
// 21000, no board 10100, and the block stays as sent). Then the block is cleared but
// for its refresh field and filled from the accumulated status after a collection step.
Status handleGetErrorStatus(DeviceRecord& device, Request& /*request*/,
                            VEXA_ERROR_STATUS_BLOCK& block) {
    const bool refreshed = block.refresh != 0;
    // A refresh is a bus-processor command; a plain look at the tables is not. The
    // refresh runs stepwise: a board that does not end it (up to 10 s) keeps only
    // this request waiting, not every request that needs the device lock.
    std::optional<kernel::SpinLockGuard> commands;
    if (refreshed) {
        commands.emplace(device.commandLock);
        switch (RequestStatusRefresh(device)) {
            case CommandOutcome::Timeout:
                block.result = QOR_ERR_TIMEOUT;
                return Status::Success;
            case CommandOutcome::NotInitialised:
                block.result = QOR_ERR_BUFFER;
                return Status::Success;
            default:
                break;
        }
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    DeviceRecord* d = &device;
    VEXA_ERROR_STATUS_BLOCK* out = &block;
    inStepWithInterrupt(device.hardware, [d, out, refreshed] {
        const std::int16_t keep = out->refresh;
        std::memset(out, 0, sizeof *out);
        out->refresh = keep;
        CollectStatuses(*d);
        ListStatuses(*d, *out, refreshed);
    });
    return Status::Success;
}

// The accumulated status is emptied and the board's statuses reset, the command and
// the emptying in one step with the interrupt: a status the board latches again
// afterwards reaches the tables with the next interrupt, and none from before the
// reset is left behind.
Status handleResetErrorStatus(DeviceRecord& device, Request& /*request*/,
                              VEXA_RESULT_BLOCK& block) {
    kernel::SpinLockGuard guard(device.deviceLock);
    ResetAndClearStatuses(device);
    block.result = QOR_OK;
    return Status::Success;
}

// Checks in order: kind (20217), slave ID (20100), point within the slave and within
// the 256-point image (20214), registered process (20004); a failed check changes
// nothing. Kind 0 stops notifying the point; 1, 2, 3 ask for rising, falling or both
// edges from now on and unmask the point's input word.
Status handleNotifyInputChange(DeviceRecord& device, Request& request,
                               VEXA_NOTIFY_INPUT_BLOCK& block) {
    const auto kind = static_cast<std::uint16_t>(block.kind);
    if (kind > 3) {
        block.result = QOR_ERR_CHANGE_LOGIC;
        return Status::Success;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    HardwareContext& hw = device.hardware;
    if (!isPresentSlave(hw, block.slaveId)) {
        block.result = QOR_ERR_SLAVE_ID;
        return Status::Success;
    }
    const int imagePoint = hw::firstPoint(static_cast<hw::SlaveId>(block.slaveId)) + block.point;
    if (block.point < 0 || block.point >= hw.inputPoints[slaveSlot(block.slaveId)] ||
        imagePoint >= hw::IMAGE_POINTS) {
        block.result = QOR_ERR_BIT_NUMBER;
        return Status::Success;
    }
    ProcessSlot* slot = callerSlot(device, request, block.processId);
    if (slot == nullptr) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    const int w = imagePoint / 16;
    const auto bit = static_cast<std::uint16_t>(1u << (imagePoint % 16));
    if (kind != 0) {
        InputNotifications* wanted = notificationsFor(device, *slot);
        if (wanted == nullptr) {
            block.result = QOR_ERR_MEMORY;
            return Status::Success;
        }
        // Only changes from now on count: the previous word is the board's word now.
        const HardwareContext* board = &hw;
        std::uint16_t* previous = &device.previousInputWords[w];
        inStepWithInterrupt(hw, [board, previous, wanted, imagePoint, w, kind] {
            *previous =
                ReadWordInService(*board, static_cast<hw::BoardAddress>(hw::REG_INPUT_AREA + w));
            wanted->kinds[imagePoint] = kind;
        });
        slot->registrationMask[w] &= static_cast<std::uint16_t>(~bit);
        WriteInputChangeMask(hw, static_cast<std::uint16_t>(hw.inputChangeMask & ~(1u << w)));
    } else {
        if (InputNotifications* wanted = slot->notifications.get()) {
            inStepWithInterrupt(hw, [wanted, imagePoint] { wanted->kinds[imagePoint] = 0; });
        }
        slot->registrationMask[w] |= bit;
        if (!wordRegistered(device, w)) {
            WriteInputChangeMask(hw, static_cast<std::uint16_t>(hw.inputChangeMask | (1u << w)));
        }
    }
    block.result = QOR_OK;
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
    const std::int16_t on = block.mode == 0 ? 1 : 0;
    inStepWithInterrupt(device.hardware, [slot, on] { slot->errorNotificationOn = on; });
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

// Hands the process its change records and empties them: the records are taken in
// step with the interrupt and expanded into the block after the device lock is
// released. The block comes back whole, zero but for the records and their count
// (its process identifier 0). The block is cleared as the request's buffer
// (what the caller set in it, not its 409,616 bytes) and the ranges the records
// take are declared, so that only those travel back.
Status handleGetInputChange(DeviceRecord& device, Request& request,
                            VEXA_INPUT_CHANGE_BLOCK& block) {
    ChangeRecord taken[kRecordLimit];
    int count = 0;
    {
        kernel::SpinLockGuard guard(device.deviceLock);
        ProcessSlot* slot = callerSlot(device, request, block.processId);
        if (slot == nullptr) {
            block.result = QOR_ERR_NO_PROCESS;
            return Status::Success;
        }
        inStepWithInterrupt(device.hardware, [slot, &taken, &count] {
            count = slot->recordCount;
            if (count > 0 && slot->notifications != nullptr) {
                std::memcpy(taken, slot->notifications->records, count * sizeof taken[0]);
            }
            slot->recordCount = 0;
        });
    }
    request.clearSystemBuffer();
    ExpandChangeRecords(taken, count, block);
    const ChangeBlockRanges set = ChangeBlockSetRanges(count);
    for (int i = 0; i < 3; ++i) {
        request.noteWritten(set.offset[i], set.length[i]);
    }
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
