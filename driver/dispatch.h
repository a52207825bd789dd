// The driver's front door: open, cleanup, close and control requests of a device.
// All of them run in the requesting thread (request context).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/device_record.h"
#include "platform/kernel/request.h"
#include "platform/kernel/status.h"

namespace vexa::driver {

using BlockHandler = kernel::Status (*)(DeviceRecord& device, kernel::Request& request,
                                        std::uint8_t* block);

// How one control code is served.
struct Route {
    std::uint32_t code;
    std::uint32_t blockSize;
    std::size_t resultOffset;  // where the DeviceState check writes its answer
    bool checksDeviceState;
    // The handler gives the bus processor commands: it runs holding the device's
    // command lock (IOCTL_VEXA_GET_ERROR_STATUS takes it itself, for a refresh only).
    bool givesCommands;
    BlockHandler handler;
};

// The route of a served code, or null for unassigned and unknown codes.
const Route* findRoute(std::uint32_t controlCode);

// The one dispatch routine the driver registers for Create, Cleanup, Close and
// DeviceControl; it hands the request to the device's hook table.
kernel::Status dispatchRequest(kernel::DeviceObject* device, kernel::Request& request);

// Open: takes a remove-lock hold for the handle's life (fails with the remove lock's
// status once removal has begun); when DeviceState is 0 or 7 counts the handle, and
// the first counted open frees every process slot and masks the input changes.
kernel::Status dispatchOpen(kernel::DeviceObject* device, kernel::Request& request);

// Close (and cleanup, which only succeeds): never fails. A counted handle's close
// decrements the open count; the last one unregisters every point and masks the
// input changes. Then the handle's remove-lock hold is released.
kernel::Status dispatchClose(kernel::DeviceObject* device, kernel::Request& request);

// Control: unknown codes complete with success and 0 bytes, block untouched; a buffer
// shorter than the code's block completes with Status::BufferTooSmall and 0 bytes,
// block untouched, before any handler; codes that check DeviceState answer a nonzero
// DeviceState in the result field and do nothing else; every other request goes to
// its handler and completes with success and the block size (or stays pending).
kernel::Status dispatchControl(kernel::DeviceObject* device, kernel::Request& request);

}  // namespace vexa::driver
