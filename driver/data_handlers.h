// Request handlers of the data path: IOCTL_VEXA_DATA, IOCTL_VEXA_READ_RAW_DATA and
// IOCTL_VEXA_ECHO_BACK_RAW_DATA.
//
// Request context, called by dispatch with the block in the request's system buffer
// and without the device lock; each handler takes the device lock for its whole
// board work, writes its outcome into the block's result field and completes
// nothing itself (dispatch completes the request with the block size).
#pragma once

#include "driver/device_record.h"
#include "driver/vexa_ioctl.h"

namespace vexa::driver {

// Reads inputs, writes outputs or echoes outputs back for up to 128 slaves. Any
// invalid or absent ID, and any slave whose field for the operation would run past
// point 255, gives 20100 before the board is touched; a count above 128 gives 20216
// likewise. A slave without the points the operation needs gives 20100 with the
// earlier entries carried out.
void HandleData(DeviceRecord& device, VEXA_DATA_BLOCK& block) EXCLUDES(device.deviceLock);
// The board's input image, words 0 .. transmission points / 16 - 1; the rest 0.
// A context that is not initialised gives 10100 and leaves the words as sent.
void HandleReadRawData(DeviceRecord& device, VEXA_RAW_DATA_BLOCK& block)
    EXCLUDES(device.deviceLock);
// The board's output image (as the board holds it), likewise.
void HandleEchoBackRawData(DeviceRecord& device, VEXA_RAW_DATA_BLOCK& block)
    EXCLUDES(device.deviceLock);

}  // namespace vexa::driver
