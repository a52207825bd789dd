/*
 * Builds and tears down a device's hardware context for the Plug and Play start and stop paths.
 * StartBoard resolves the board record, rewrites the context in step with the interrupt, then
 * programs the masks, clears the output image, refreshes the directory, reads the transmission
 * points and finally restores the notifications of processes still registered. StopBoard and
 * DisconnectBoardInterrupt undo this under the device lock, and each change to the context is
 * again made in step with the interrupt while one is connected.
 */
#include "driver/board_start.h"

#include <algorithm>

#include "driver/board_table.h"
#include "driver/command_channel.h"
#include "driver/hardware_context.h"
#include "driver/register_access.h"

namespace vexa::driver {

namespace {

constexpr hw::PortOffset kAddressPortOffset = hw::PORT_ADDRESS;
constexpr hw::PortOffset kDataPortOffset = hw::PORT_DATA;

// Runs `step` with the interrupt service excluded while the device's interrupt is
// connected (the service routine reads the context), otherwise as a plain call.
template <typename F>
void inStepWithDeviceInterrupt(DeviceRecord& device, F&& step) {
    // Both the flag and the pointer are checked: before the interrupt is connected, or after
    // DisconnectBoardInterrupt, the step runs as a direct call.
    if (device.interruptConnected && device.interrupt != nullptr) {
        kernel::synchronizeExecution(device.interrupt, step);
    } else {
        step();
    }
}

void clearOutputImage(HardwareContext& hw) {
    // Writes dwords, so each write zeroes two words; a 16-word image, for instance, takes eight
    // writes at word offsets 0, 2, ..., 14.
    for (int w = 0; w < hw::IMAGE_WORDS; w += 2) {
        WriteDword(hw, static_cast<hw::BoardAddress>(hw::REG_OUTPUT_AREA + w), 0);
    }
}

// A start after a stop: the processes still registered keep their notifications.
// The input words they watch are unmasked again (changes count from now on) and the
// error sources are enabled again when one of them asked for error notices. Device
// lock held.
void restoreNotifications(DeviceRecord& device) REQUIRES(device.deviceLock) {
    HardwareContext& hw = device.hardware;
    // Starts fully masked; bit w is cleared when any occupied slot has a registration in input
    // word w, so one slot registered only in word 2 leaves every bit set but bit 2.
    std::uint16_t inputMask = hw::INPUT_MASK_ALL;
    bool errorsWanted = false;
    for (const ProcessSlot& slot : device.slots) {
        // A process ID of 0 marks a free slot.
        if (slot.processId == 0) {
            continue;
        }
        for (std::size_t w = 0; w < kImageWords; ++w) {
            if (slot.registrationMask[w] != kNoneRegistered) {
                inputMask = static_cast<std::uint16_t>(inputMask & ~(1u << w));
            }
        }
        errorsWanted = errorsWanted || slot.errorNotificationOn != 0;
    }
    if (inputMask != hw::INPUT_MASK_ALL) {
        // Order matters: the baseline words are captured in step with the interrupt before
        // WriteInputChangeMask lowers the mask, and masked words keep their old baseline.
        const HardwareContext* board = &hw;
        std::uint16_t* previous = device.previousInputWords;
        inStepWithInterrupt(hw, [board, previous, inputMask] {
            for (std::size_t w = 0; w < kImageWords; ++w) {
                if ((inputMask & (1u << w)) == 0) {
                    previous[w] = ReadWordInService(
                        *board, static_cast<hw::BoardAddress>(hw::REG_INPUT_AREA + w));
                }
            }
        });
        WriteInputChangeMask(hw, inputMask);
    }
    // Otherwise the error sources stay off, as StartBoard set them.
    if (errorsWanted) {
        WriteUpperMask(hw, hw::UPPER_MASK_ERRORS_ON);
    }
}

}  // namespace

// The values the step needs are copied to locals first, so the lambda running in step with the
// interrupt touches only the context.
bool StartBoard(DeviceRecord& device) {
    kernel::SpinLockGuard guard(device.deviceLock);
    HardwareContext& hw = device.hardware;
    const BoardRecord* record =
        SelectBoardRecord(BoardTable, device.boardKey, device.boardVariantCode);
    HardwareContext* context = &hw;
    const std::uint32_t base = device.ports[0].base;
    kernel::Interrupt* interrupt = device.interrupt;
    const bool connected = device.interruptConnected;
    const std::atomic<bool>* removed = &device.removed;
    inStepWithDeviceInterrupt(device, [context, record, base, interrupt, connected, removed] {
        *context = HardwareContext{};
        // Checked after the context reset, so an unmatched board leaves it cleared rather than
        // holding values from an earlier start.
        if (record == nullptr) {
            return;
        }
        context->deviceRemoved = removed;
        context->boardRecord = record;
        context->portBase = base;
        context->interrupt = interrupt;
        context->interruptConnected = connected;
        context->addressPort = base + kAddressPortOffset;
        context->dataPort = base + kDataPortOffset;
        context->watchdogControlPort = base + hw::PORT_WDT_CONTROL;
        context->cpuResetPort = base + hw::PORT_CPU_RESET;
        context->interruptPort = base + hw::PORT_INT_STATUS;
        // Set last; the command functions check this flag and answer NotInitialised while it is
        // zero.
        context->initialised = 1;
    });
    if (record == nullptr) {
        return false;
    }
    std::copy(std::begin(record->modelName), std::end(record->modelName),
              std::begin(device.modelName));

    WriteInputChangeMask(hw, hw::INPUT_MASK_ALL);
    WriteUpperMask(hw, hw::UPPER_MASK_ERRORS_OFF);
    clearOutputImage(hw);
    // Its outcome is not checked; StartBoard still returns true.
    RefreshDirectory(hw);  // a master that is not ready leaves the directory empty
    std::uint16_t settings[hw::SETTINGS_COUNT] = {};
    for (int k = 0; k < hw::SETTINGS_COUNT; ++k) {
        settings[k] = ReadWord(hw, static_cast<hw::BoardAddress>(hw::REG_INIT_SETTINGS + k));
    }
    // Derived from the SET_TRANSMISSION_POINTS settings word by hw::transmissionPoints.
    hw.transmissionPoints =
        static_cast<std::uint16_t>(hw::transmissionPoints(settings[hw::SET_TRANSMISSION_POINTS]));
    restoreNotifications(device);
    return true;
}

void StopBoard(DeviceRecord& device) {
    kernel::SpinLockGuard guard(device.deviceLock);
    HardwareContext& hw = device.hardware;
    // The mask is written only on an initialised context, whose port addresses are filled in; a
    // context cleared by a failed start or an earlier stop is only reset below.
    if (hw.initialised != 0) {
        WriteInputChangeMask(hw, hw::INPUT_MASK_ALL);
    }
    HardwareContext* context = &hw;
    inStepWithDeviceInterrupt(device, [context] { *context = HardwareContext{}; });
}

void DisconnectBoardInterrupt(DeviceRecord& device) {
    kernel::SpinLockGuard guard(device.deviceLock);
    // A second call returns here, since the flag is already false.
    if (!device.interruptConnected || device.interrupt == nullptr) {
        return;
    }
    kernel::Interrupt* interrupt = device.interrupt;
    HardwareContext* context = &device.hardware;
    // The context drops the interrupt inside a synchronised step while it is still connected; only
    // then is the interrupt disconnected and the record's pointer cleared.
    kernel::synchronizeExecution(interrupt, [context] {
        context->interrupt = nullptr;
        context->interruptConnected = false;
    });
    device.interruptConnected = false;
    kernel::disconnectInterrupt(interrupt);
    device.interrupt = nullptr;
}

}  // namespace vexa::driver
