#include "driver/process_table.h"

#include <cstring>

namespace vexa::driver {

ProcessSlot* findSlot(DeviceRecord& device, std::uint32_t processId) {
    if (processId == 0) {
        return nullptr;
    }
    for (ProcessSlot& slot : device.slots) {
        if (slot.processId == processId) {
            return &slot;
        }
    }
    return nullptr;
}

RegisterOutcome registerProcess(DeviceRecord& device, std::uint32_t processId) {
    if (findSlot(device, processId) != nullptr) {
        return RegisterOutcome::AlreadyRegistered;
    }
    for (ProcessSlot& slot : device.slots) {
        if (slot.processId == 0) {
            slot.processId = processId;
            return RegisterOutcome::Registered;
        }
    }
    return RegisterOutcome::TableFull;
}

void clearInputNotifications(ProcessSlot& slot) {
    std::memset(slot.notificationKinds, 0, sizeof slot.notificationKinds);
    slot.recordCount = 0;
    std::memset(slot.risingRecords, 0, sizeof slot.risingRecords);
    std::memset(slot.fallingRecords, 0, sizeof slot.fallingRecords);
    for (std::uint16_t& word : slot.registrationMask) {
        word = kNoneRegistered;
    }
}

bool hasInputRegistrations(const ProcessSlot& slot) {
    for (std::uint16_t word : slot.registrationMask) {
        if (word != kNoneRegistered) {
            return true;
        }
    }
    return false;
}

void clearAllNotifications(ProcessSlot& slot) {
    clearInputNotifications(slot);
    slot.errorNotificationOn = 0;
    slot.errorChange = 0;
}

void resetSlot(ProcessSlot& slot) {
    slot.processId = 0;
    clearInputNotifications(slot);
    slot.errorNotificationOn = 0;
    slot.errorChange = 0;
    slot.pendingWait = nullptr;
}

void resetAllSlots(DeviceRecord& device) {
    for (ProcessSlot& slot : device.slots) {
        resetSlot(slot);
    }
}

void unregisterAllPoints(DeviceRecord& device) {
    for (ProcessSlot& slot : device.slots) {
        for (std::uint16_t& word : slot.registrationMask) {
            word = kNoneRegistered;
        }
    }
}

}  // namespace vexa::driver
