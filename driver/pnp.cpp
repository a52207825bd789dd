// Plug and Play and system-control requests. Plug and Play thread, one request at a
// time per device.
#include "driver/pnp.h"
#include "driver/board_start.h"
#include "driver/hardware_context.h"
#include "driver/naming.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/interrupt.h"
#include "platform/kernel/log.h"

namespace vexa::driver {
namespace {

using kernel::PnpMinor;
using kernel::Request;
using kernel::Status;

// Passes the request down; the lower driver completes it.
Status passDown(DeviceRecord& d, Request& request) {
    return kernel::callDriver(d.lowerDevice, request);
}

// Passes the request down, waits for the lower driver and completes it here with the
// lower driver's status.
Status passDownAndComplete(DeviceRecord& d, Request& request) {
    const Status s = kernel::forwardAndWait(d.lowerDevice, request);
    request.complete(s, request.information());
    return s;
}

void disconnect(DeviceRecord& d) {
    DisconnectBoardInterrupt(d);  // also takes it out of the board's context
}

void disableInterface(DeviceRecord& d) {
    if (!d.symbolicLinkName.empty()) {
        kernel::setDeviceInterfaceState(d.symbolicLinkName, false);
        d.symbolicLinkName.clear();
    }
}

// Takes the translated resources: the first port range (a second is recorded only) and
// the interrupt, connected latched when the resource says so and otherwise
// level-sensitive and shared. Without a resource list: DeviceState 1 and
// InsufficientResources. A failed connection: DeviceState 2 and its status.
Status takeResources(DeviceRecord& d, const Request& request) {
    if (d.busKind == kBusDemo) {
        return Status::Success;
    }
    const kernel::ResourceList* resources = request.translatedResources();
    if (resources == nullptr) {
        d.deviceState.store(kStateNoResources);
        return Status::InsufficientResources;
    }
    for (std::size_t i = 0; i < resources->ports.size() && i < 2; ++i) {
        d.ports[i] = PortRange{resources->ports[i].base, resources->ports[i].length};
    }
    if (resources->ports.empty()) {
        d.deviceState.store(kStateNoResources);  // the board cannot be started
    }
    disconnect(d);  // a restart after stop connects afresh
    if (!resources->interrupts.empty()) {
        const kernel::InterruptResource& irq = resources->interrupts.front();
        d.interruptLevel = irq.level;
        d.interruptVector = irq.vector;
        d.interruptAffinity = irq.affinity;
        const bool latched = irq.mode == kernel::InterruptMode::Latched;
        auto connected = kernel::connectInterrupt(d.hooks.interruptService, &d, irq.vector,
                                                  irq.level, irq.affinity, irq.mode, !latched);
        if (!connected.ok()) {
            kernel::debugPrint("vexa: cannot connect interrupt vector %u: %s", irq.vector,
                               kernel::statusName(connected.error()));
            d.deviceState.store(kStateNoInterrupt);
            d.interruptConnected = false;
            return connected.error();
        }
        d.interrupt = *connected;
        d.interruptConnected = true;
    }
    return Status::Success;
}

Status startDevice(DeviceRecord& d, Request& request) {
    Status s = kernel::forwardAndWait(d.lowerDevice, request);
    if (!kernel::isSuccess(s)) {
        request.complete(s, request.information());
        return s;
    }
    s = takeResources(d, request);
    if (!kernel::isSuccess(s)) {
        request.complete(s, 0);
        return s;
    }
    // The open count is left as it is: a start after a stop keeps the open handles
    // and their processes' registrations (the board start restores their masks).
    const bool havePorts = d.ports[0].length != 0;
    if (d.hooks.startBoard != nullptr && havePorts && !d.hooks.startBoard(d)) {
        d.deviceState.store(kStateNoBoard);
    }
    d.pnpState = PnpState::Started;
    request.complete(Status::Success, 0);
    return Status::Success;
}

// Removal: the device-list entry goes, the board stops, the interrupt is disconnected,
// the interface disabled; the request goes down; then every open handle's hold is
// waited for before the device is detached and deleted. The caller's remove-lock hold
// is given back by releaseAndWait.
Status removeDevice(DeviceRecord& d, Request& request) {
    d.removed.store(true, std::memory_order_release);
    deleteDeviceListEntry(d);
    if (d.hooks.stopBoard != nullptr) {
        d.hooks.stopBoard(d);
    }
    disconnect(d);
    if (d.pnpState != PnpState::Removed) {
        disableInterface(d);
        d.pnpState = PnpState::Removed;
    }
    const Status s = passDown(d, request);
    d.removeLock.releaseAndWait();
    kernel::DeviceObject* self = d.ownDevice;
    kernel::detachDevice(d.lowerDevice);
    kernel::deleteDevice(self);  // the record goes with it
    return s;
}

}  // namespace

Status dispatchPnp(kernel::DeviceObject* device, Request& request) {
    DeviceRecord& d = recordOf(device);
    const Status hold = d.removeLock.acquire();
    if (!kernel::isSuccess(hold)) {
        request.complete(hold, 0);
        return hold;
    }
    Status s = Status::Success;
    switch (request.pnpMinor()) {
        case PnpMinor::StartDevice:
            s = startDevice(d, request);
            break;
        case PnpMinor::RemoveDevice:
            return removeDevice(d, request);
        case PnpMinor::QueryRemoveDevice:
            d.savedPnpState = d.pnpState;
            d.pnpState = PnpState::RemovePending;
            s = passDown(d, request);
            break;
        case PnpMinor::CancelRemoveDevice:
            if (d.pnpState == PnpState::RemovePending) {
                s = passDownAndComplete(d, request);
                if (kernel::isSuccess(s)) {
                    d.pnpState = d.savedPnpState;
                }
            } else {
                s = passDown(d, request);
            }
            break;
        case PnpMinor::StopDevice:
            d.pnpState = PnpState::Stopped;
            s = passDown(d, request);
            break;
        case PnpMinor::QueryStopDevice:
            if (d.pnpState == PnpState::Started) {
                d.pnpState = PnpState::StopPending;
            }
            s = passDown(d, request);
            break;
        case PnpMinor::CancelStopDevice:
            if (d.pnpState == PnpState::StopPending) {
                s = passDownAndComplete(d, request);
                if (kernel::isSuccess(s)) {
                    d.pnpState = PnpState::Started;
                }
            } else {
                s = passDown(d, request);
            }
            break;
        case PnpMinor::QueryCapabilities:
            s = passDownAndComplete(d, request);
            break;
        case PnpMinor::SurpriseRemoval:
            // The board is gone: new opens are refused and the interface goes at
            // once; a request waiting on the board ends at its next poll and fails,
            // then the interrupt is disconnected (which takes the device lock).
            d.removed.store(true, std::memory_order_release);
            disableInterface(d);
            d.pnpState = PnpState::Removed;
            disconnect(d);
            s = passDown(d, request);
            break;
        default:
            s = passDown(d, request);
            break;
    }
    d.removeLock.release();
    return s;
}

Status dispatchSystemControl(kernel::DeviceObject* device, Request& request) {
    DeviceRecord& d = recordOf(device);
    const Status hold = d.removeLock.acquire();
    if (!kernel::isSuccess(hold)) {
        request.complete(hold, 0);
        return hold;
    }
    const Status s = passDown(d, request);
    d.removeLock.release();
    return s;
}

}  // namespace vexa::driver
