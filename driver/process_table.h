// The table of registered processes (ProcessSlot[16] of the device record). Every
// function here runs with the device lock held; none of them touches the board.
#pragma once

#include <cstdint>

#include "driver/device_record.h"

namespace vexa::driver {

// The slot holding `processId`, or null (also for identifier 0, which marks free slots).
ProcessSlot* findSlot(DeviceRecord& device, std::uint32_t processId) REQUIRES(device.deviceLock);

enum class RegisterOutcome { Registered, AlreadyRegistered, TableFull };

// Stores `processId` (nonzero) in the lowest-numbered free slot unless a slot holds it.
RegisterOutcome registerProcess(DeviceRecord& device, std::uint32_t processId)
    REQUIRES(device.deviceLock);

// Makes the slot free: every field zero, registration mask all ones. The caller has
// already dealt with a pending wait.
void resetSlot(ProcessSlot& slot);

// Drops the slot's input-change registrations and collected records: notification
// kinds, record count and records cleared, registration mask all ones.
void clearInputNotifications(ProcessSlot& slot);

// True while the slot has at least one input point registered for notification.
bool hasInputRegistrations(const ProcessSlot& slot);

// Drops everything the slot asked to be told: its input-change registrations and
// records (as clearInputNotifications), its error notification and a waiting error
// change. Identifier and pending wait stay.
void clearAllNotifications(ProcessSlot& slot);

// Frees every slot (first open of the device).
void resetAllSlots(DeviceRecord& device) REQUIRES(device.deviceLock);

// Sets every slot's registration mask to all ones (last close of the device).
void unregisterAllPoints(DeviceRecord& device) REQUIRES(device.deviceLock);

}  // namespace vexa::driver
