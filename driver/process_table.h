// The table of registered processes (ProcessSlot[16] of the device record). Every
// function here runs in request or deferred context with the device lock held and
// touches no board port. The fields the interrupt service reads or writes (the
// identifier, the notification state, the record count, the error flags) change
// here in step with the interrupt.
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

// The slot's notification state, allocated (all kinds 0, no records) on first use;
// null when no memory is left. Only a process that registers a point gets one.
InputNotifications* notificationsFor(DeviceRecord& device, ProcessSlot& slot)
    REQUIRES(device.deviceLock);

// Drops the slot's input-change registrations and collected records: notification
// kinds, record count and records cleared (the notification state is freed),
// registration mask all ones. Identifier, error notification, error change and
// pending wait stay. For the device reset and the power-down hook.
void clearInputNotifications(DeviceRecord& device, ProcessSlot& slot) REQUIRES(device.deviceLock);

// True while the slot has at least one input point registered for notification.
bool hasInputRegistrations(const ProcessSlot& slot);

// Drops everything the slot asked to be told: its input-change registrations and
// records (as clearInputNotifications), its error notification and a waiting error
// change. Identifier and pending wait stay. For the power-down hook.
void clearAllNotifications(DeviceRecord& device, ProcessSlot& slot) REQUIRES(device.deviceLock);

// Makes the slot free: every field zero, registration mask all ones, notification
// state freed. The caller has already dealt with a pending wait.
void resetSlot(DeviceRecord& device, ProcessSlot& slot) REQUIRES(device.deviceLock);

// Frees every slot in use (first open of the device); free slots are already clear.
void resetAllSlots(DeviceRecord& device) REQUIRES(device.deviceLock);

// Sets every slot's registration mask to all ones (last close of the device).
void unregisterAllPoints(DeviceRecord& device) REQUIRES(device.deviceLock);

}  // namespace vexa::driver
