// Board start and stop.
//
// Plug and Play thread (start, stop, remove), one at a time per device. StartBoard
// and StopBoard take the device lock themselves; the context is filled and cleared
// in step with the interrupt, so the service routine never sees it half-built.
#pragma once

#include "driver/device_record.h"
#include "platform/kernel/interrupt.h"

namespace vexa::driver {

// Selects the board record for the device's board key and variant code, copies its
// model name into the device record, sets up the context (port addresses from the
// first port range, the interrupt), masks every input-change interrupt and the error
// sources, clears the output image, refreshes the SlaveDirectory (a master that is
// not ready leaves it empty) and reads the transmission points from the settings.
// False, with the context left cleared and no port touched, when no board record
// matches.
bool StartBoard(DeviceRecord& device) EXCLUDES(device.deviceLock);

// Masks every input-change interrupt when the board was started, then clears the
// whole context.
void StopBoard(DeviceRecord& device) EXCLUDES(device.deviceLock);

// Disconnects the device's interrupt when one is connected (stop, remove, surprise
// removal), first taking it out of the context so that no later board access
// synchronises with it. Plug and Play thread; not from interrupt or deferred context.
void DisconnectBoardInterrupt(DeviceRecord& device);

}  // namespace vexa::driver
