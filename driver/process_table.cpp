/*
 * Keeps the device record's fixed table of process slots: it finds a slot by nonzero identifier,
 * claims the first free slot for a new process, allocates a slot's notification state on first
 * use, and clears or frees slots. Each write to a field the interrupt service reads goes through
 * inStepWithInterrupt. Memory being dropped is moved out inside that step and released only after
 * the step returns. A slot counts as free for registration when its identifier is 0.
 */
#include "driver/process_table.h"

#include <algorithm>
#include <new>
#include <utility>

#include "driver/hardware_context.h"

namespace vexa::driver {
namespace {

// A slot with identifier 0 but leftover notification state or a pending wait still counts as in
// use, so resetAllSlots frees it as well.
bool inUse(const ProcessSlot& slot) {
    return slot.processId != 0 || slot.notifications != nullptr || slot.pendingWait != nullptr;
}

}  // namespace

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
    // The duplicate check runs before the free-slot scan, so a process already held in a later
    // slot gets AlreadyRegistered instead of a second slot.
    if (findSlot(device, processId) != nullptr) {
        return RegisterOutcome::AlreadyRegistered;
    }
    for (ProcessSlot& slot : device.slots) {
        if (slot.processId == 0) {
            ProcessSlot* s = &slot;
            inStepWithInterrupt(device.hardware, [s, processId] { s->processId = processId; });
            return RegisterOutcome::Registered;
        }
    }
    return RegisterOutcome::TableFull;
}

InputNotifications* notificationsFor(DeviceRecord& device, ProcessSlot& slot) {
    if (slot.notifications == nullptr) {
        // With nothrow new, a failed allocation returns null instead of throwing. The slot keeps
        // no state, so a later call tries again.
        std::unique_ptr<InputNotifications> fresh(new (std::nothrow) InputNotifications{});
        if (fresh == nullptr) {
            return nullptr;
        }
        ProcessSlot* s = &slot;
        inStepWithInterrupt(device.hardware, [s, &fresh] { s->notifications = std::move(fresh); });
    }
    return slot.notifications.get();
}

void clearInputNotifications(DeviceRecord& device, ProcessSlot& slot) {
    std::unique_ptr<InputNotifications> dropped;
    ProcessSlot* s = &slot;
    inStepWithInterrupt(device.hardware, [s, &dropped] {
        dropped = std::move(s->notifications);
        s->recordCount = 0;
    });
    std::fill(std::begin(slot.registrationMask), std::end(slot.registrationMask), kNoneRegistered);
    // `dropped` is freed here, outside the step with the interrupt.
}

bool hasInputRegistrations(const ProcessSlot& slot) {
    return std::any_of(std::begin(slot.registrationMask), std::end(slot.registrationMask),
                       [](std::uint16_t word) { return word != kNoneRegistered; });
}

void clearAllNotifications(DeviceRecord& device, ProcessSlot& slot) {
    clearInputNotifications(device, slot);
    ProcessSlot* s = &slot;
    inStepWithInterrupt(device.hardware, [s] {
        s->errorNotificationOn = 0;
        s->errorChange = 0;
    });
}

void resetSlot(DeviceRecord& device, ProcessSlot& slot) {
    clearInputNotifications(device, slot);
    ProcessSlot* s = &slot;
    // The identifier goes to 0 in the same step as the error flags, so the interrupt never sees a
    // free slot with error notification on.
    inStepWithInterrupt(device.hardware, [s] {
        s->processId = 0;
        s->errorNotificationOn = 0;
        s->errorChange = 0;
    });
    slot.pendingWait = nullptr;
}

void resetAllSlots(DeviceRecord& device) {
    for (ProcessSlot& slot : device.slots) {
        if (inUse(slot)) {
            resetSlot(device, slot);
        }
    }
}

void unregisterAllPoints(DeviceRecord& device) {
    for (ProcessSlot& slot : device.slots) {
        std::fill(std::begin(slot.registrationMask), std::end(slot.registrationMask),
                  kNoneRegistered);
    }
}

}  // namespace vexa::driver
