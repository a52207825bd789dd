// The board's interrupt service: input edges into the registered processes' change
// records, error events into the accumulated error status and the processes'
// error-change flags; deferred work then completes the waits (wait_event.h).
//
// Interrupt context, under the line's interrupt lock. It never takes the device lock
// and runs no command dialogue; it reads board words through the raw primitives
// (the interrupt lock already keeps every request's access out of the channel). Every
// field it touches is changed by request paths only in step with it.
#pragma once

#include <optional>

#include "driver/device_record.h"
#include "hw/qornet_registers.h"
#include "platform/kernel/interrupt.h"

namespace vexa::driver {

// The input slave that owns image point `point` (0-255), and the point's place in it.
struct InputSlavePoint {
    hw::SlaveId id = 0;
    int offset = 0;
};
// Searches only the input-side IDs 0x2FF down to 0x200: the first present slave x
// with x <= point < x + its input points. Nothing when none owns the point. Under
// the device lock or the interrupt's lock.
std::optional<InputSlavePoint> FindInputSlave(const HardwareContext& hw, int point);

// Service routine of a device; `context` is the DeviceRecord. Claims the interrupt
// when the unmasked interrupt status (read, and so cleared, here) is not 0; not while
// the board is not set up, no interrupt is connected or the device is powered off.
bool BoardInterruptService(kernel::Interrupt* interrupt, void* context);

}  // namespace vexa::driver
