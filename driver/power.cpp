// Power requests, the power-down hook, and the interrupt entry points of a device.
#include "driver/hardware_context.h"
#include "driver/io_data.h"
#include "driver/pnp.h"
#include "driver/process_table.h"
#include "driver/register_access.h"
#include "driver/wait_event.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {
namespace {

using kernel::DevicePowerState;
using kernel::Request;
using kernel::Status;

constexpr std::int32_t kFullPower = 1;
constexpr std::int32_t kOff = 4;

// A device power change asked for a held system request has completed (in the
// completing thread): the system request goes down now.
void devicePowerChanged(kernel::DeviceObject* /*device*/, DevicePowerState /*state*/,
                        Status /*status*/, void* context) {
    DeviceRecord& d = *static_cast<DeviceRecord*>(context);
    Request* held = d.heldSystemPowerRequest;
    d.heldSystemPowerRequest = nullptr;
    if (held != nullptr) {
        kernel::callDriver(d.lowerDevice, *held);
    }
}

// Completion step of a power-up: full power again, and the request succeeds.
Status poweredUp(kernel::DeviceObject* /*device*/, Request& request, void* context) {
    DeviceRecord& d = *static_cast<DeviceRecord*>(context);
    d.devicePowerState.store(kFullPower, std::memory_order_release);
    request.setStatus(Status::Success);
    return Status::Success;
}

Status systemPower(DeviceRecord& d, Request& request) {
    const DevicePowerState wanted = request.systemPowerState() == kernel::SystemPowerState::Working
                                        ? DevicePowerState::D0
                                        : DevicePowerState::D3;
    const std::int32_t current = d.devicePowerState.load(std::memory_order_acquire);
    if (static_cast<std::int32_t>(wanted) == current) {
        return kernel::callDriver(d.lowerDevice, request);
    }
    request.markPending();
    d.heldSystemPowerRequest = &request;
    const Status s = kernel::requestPowerChange(d.ownDevice, wanted, devicePowerChanged, &d);
    if (!kernel::isSuccess(s) && d.heldSystemPowerRequest == &request) {
        d.heldSystemPowerRequest = nullptr;
        kernel::callDriver(d.lowerDevice, request);
    }
    return Status::Pending;
}

Status devicePower(DeviceRecord& d, Request& request) {
    switch (request.devicePowerState()) {
        case DevicePowerState::D3:
            d.devicePowerState.store(kOff, std::memory_order_release);
            d.hooks.powerDown(d);
            return kernel::callDriver(d.lowerDevice, request);
        case DevicePowerState::D0: {
            // Coming back from off: every request answers 7 until a process registers
            // or resets the device. A full-power request at full power changes nothing.
            const std::int32_t previous = d.devicePowerState.exchange(kFullPower);
            if (previous != kFullPower) {
                d.deviceState.store(kStateResumed, std::memory_order_release);
            }
            request.setCompletionRoutine(poweredUp, &d);
            return kernel::callDriver(d.lowerDevice, request);
        }
        default:
            return kernel::callDriver(d.lowerDevice, request);
    }
}

}  // namespace

Status dispatchPower(kernel::DeviceObject* device, Request& request) {
    DeviceRecord& d = recordOf(device);
    if (request.powerMinor() != kernel::PowerMinor::SetPower) {
        return kernel::callDriver(d.lowerDevice, request);
    }
    return request.powerType() == kernel::PowerType::System ? systemPower(d, request)
                                                            : devicePower(d, request);
}

// A field that runs past point 255 is cleared up to the image end, as WriteOutput
// writes it: its in-image points must not stay switched on.
void clearPresentOutputs(HardwareContext& hw) {
    for (int id = 0; id < hw::SIDE_IDS; ++id) {  // the output side
        const auto slave = static_cast<std::int16_t>(id);
        if (isPresentSlave(hw, slave) && hw.outputPoints[slaveSlot(slave)] > 0) {
            WriteOutput(hw, static_cast<hw::SlaveId>(id), 0);
        }
    }
}

void powerDown(DeviceRecord& device) {
    kernel::SpinLockGuard guard(device.deviceLock);
    HardwareContext& hw = device.hardware;
    clearPresentOutputs(hw);
    maskAllInputChanges(hw);
    if (hw.initialised != 0) {
        WriteUpperMask(hw, hw::UPPER_MASK_ERRORS_OFF);
    }
    for (ProcessSlot& slot : device.slots) {
        if (slot.processId == 0) {
            continue;
        }
        clearAllNotifications(device, slot);
    }
}

// Deferred context: completes the waits of processes with news.
void deferredInterruptWork(kernel::Dpc* /*dpc*/, void* context, void* /*argument1*/,
                           void* /*argument2*/) {
    completePendingWaits(*static_cast<DeviceRecord*>(context));
}

}  // namespace vexa::driver
