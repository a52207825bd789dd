// Driver object set-up, the hook table and add-device.
#include "driver/board_start.h"
#include "driver/dispatch.h"
#include "driver/hardware_context.h"
#include "driver/interrupt_service.h"
#include "driver/naming.h"
#include "driver/pnp.h"
#include "driver/wait_event.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/log.h"

namespace vexa::driver {
namespace {

using kernel::MajorFunction;
using kernel::Status;

// {B2F5757C-A506-4F3C-A519-72B121EE8BC6}
constexpr kernel::Guid kInterfaceClass{
    0xB2F5757C, 0xA506, 0x4F3C, {0xA5, 0x19, 0x72, 0xB1, 0x21, 0xEE, 0x8B, 0xC6}};

// Set as the driver's unload routine; it does no work.
void unloadDriver(kernel::DriverObject*) {}

}  // namespace

// Create, Cleanup, Close and DeviceControl share the single dispatchRequest entry, while Plug and
// Play, power and system control each get their own routine; addDevice is installed as the
// add-device routine here.
void registerDriverRoutines(kernel::DriverObject* driver) {
    for (MajorFunction major : {MajorFunction::Create, MajorFunction::Cleanup, MajorFunction::Close,
                                MajorFunction::DeviceControl}) {
        driver->setDispatch(major, dispatchRequest);
    }
    driver->setDispatch(MajorFunction::Pnp, dispatchPnp);
    driver->setDispatch(MajorFunction::Power, dispatchPower);
    driver->setDispatch(MajorFunction::SystemControl, dispatchSystemControl);
    driver->setAddDevice(addDevice);
    driver->setUnload(unloadDriver);
}

// Fills the per-device hook table carried in the device record; addDevice calls it before anything
// reads d.hooks, because the DPC's deferred-work routine and the interface class used for
// registration are both taken from this table.
void fillHookTable(HookTable& hooks) {
    hooks.interfaceClass = kInterfaceClass;
    hooks.deviceNamePrefix = "QOR";
    hooks.startBoard = StartBoard;
    hooks.stopBoard = StopBoard;
    hooks.powerDown = powerDown;
    hooks.open = dispatchOpen;
    hooks.close = dispatchClose;
    hooks.control = dispatchControl;
    hooks.cancel = cancelWait;
    hooks.interruptService = BoardInterruptService;
    hooks.deferredWork = deferredInterruptWork;
}

// Creates the device object with a DeviceRecord extension, fills the record, registers the
// interface, attaches to the stack, names the device and enables the interface. A failed creation
// returns its error with nothing to undo; a failed registration or attach deletes the new device
// object and returns the failure.
Status addDevice(kernel::DriverObject* driver, kernel::DeviceObject* physicalDevice) {
    auto created = kernel::createDevice<DeviceRecord>(driver, kernel::kDeviceTypeUnknown);
    if (!created.ok()) {
        return created.error();
    }
    kernel::DeviceObject* self = *created;
    DeviceRecord& d = recordOf(self);
    fillHookTable(d.hooks);
    // Must follow fillHookTable: the DPC is bound to hooks.deferredWork with the record as its
    // context.
    d.dpc.initialize(d.hooks.deferredWork, &d);
    d.physicalDevice = physicalDevice;
    d.ownDevice = self;
    d.interruptConnected = false;
    d.devicePowerState.store(1);

    // Registered on the physical device, not on the new object; the returned link name is kept for
    // enabling the interface later.
    auto link = kernel::registerDeviceInterface(physicalDevice, d.hooks.interfaceClass);
    if (!link.ok()) {
        kernel::debugPrint("vexa: cannot register the device interface: %s",
                           kernel::statusName(link.error()));
        kernel::deleteDevice(self);
        return link.error();
    }
    d.symbolicLinkName = *link;

    d.lowerDevice = kernel::attachDeviceToDeviceStack(self, physicalDevice);
    // A null lower device means the attach failed; the device is deleted and NoSuchDevice
    // returned.
    if (d.lowerDevice == nullptr) {
        kernel::deleteDevice(self);
        return Status::NoSuchDevice;
    }
    self->setFlags(kernel::kDeviceFlagBufferedIo | kernel::kDeviceFlagPowerPageable);

    nameDevice(d);

    // Enabled once the device is named and its state known, so no open arrives early.
    const Status enabled = kernel::setDeviceInterfaceState(d.symbolicLinkName, true);
    // A failure to enable the interface is only logged; addDevice still reports success.
    if (!kernel::isSuccess(enabled)) {
        kernel::debugPrint("vexa: cannot enable the device interface: %s",
                           kernel::statusName(enabled));
    }
    // Cleared last, after naming and interface enabling.
    self->clearFlags(kernel::kDeviceFlagInitializing);
    return Status::Success;
}

}  // namespace vexa::driver
