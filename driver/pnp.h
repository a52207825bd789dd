// Driver object set-up, add-device, and the Plug and Play, power and system-control
// request paths.
#pragma once

#include "driver/device_record.h"
#include "platform/kernel/driver.h"
#include "platform/kernel/request.h"
#include "platform/kernel/status.h"

namespace vexa::driver {

// Registers the driver's routines in `driver` (what the module's entry point does).
void registerDriverRoutines(kernel::DriverObject* driver);

// Fills the device's hook table (once per device, at add-device).
void fillHookTable(HookTable& hooks);

// Add-device (Plug and Play thread): creates the device with a zeroed record,
// registers the device interface, attaches to the stack (NoSuchDevice when that
// fails), names the device, enables the interface and marks the device ready.
kernel::Status addDevice(kernel::DriverObject* driver, kernel::DeviceObject* physicalDevice);

// Plug and Play requests (Plug and Play thread), each under a remove-lock hold.
kernel::Status dispatchPnp(kernel::DeviceObject* device, kernel::Request& request);

// Power requests.
kernel::Status dispatchPower(kernel::DeviceObject* device, kernel::Request& request);

// System-control requests: passed down under a remove-lock hold.
kernel::Status dispatchSystemControl(kernel::DeviceObject* device, kernel::Request& request);

// Power-down hook (device lock taken inside): outputs of present slaves to 0, input
// changes and error sources masked, every registered process's notification state and
// records cleared. Pending waits stay pending.
void powerDown(DeviceRecord& device);

// Sets the outputs of every present slave 0x000-0x0FF to 0 (nothing without a board).
// Device lock held.
void clearPresentOutputs(HardwareContext& hw);

// Deferred interrupt work of a device (deferred context): completes the waits of
// processes with news.
void deferredInterruptWork(kernel::Dpc* dpc, void* context, void* argument1, void* argument2);

}  // namespace vexa::driver
