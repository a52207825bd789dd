// The per-device record of vexa.sys: allocated with the device object (value-initialised
// in zeroed storage), freed with it. One record per board.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/change_records.h"
#include "driver/vexa_ioctl.h"
#include "platform/kernel/deferred_work.h"
#include "platform/kernel/device.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/interrupt.h"
#include "platform/kernel/lock.h"
#include "platform/kernel/remove_lock.h"
#include "platform/kernel/request.h"
#include "platform/kernel/thread_annotations.h"

namespace vexa::driver {

inline constexpr std::size_t kMaxProcesses = VEXA_MAX_PROCESSES;
inline constexpr std::size_t kImagePoints = 256;
inline constexpr std::size_t kImageWords = 16;
inline constexpr std::size_t kSlaveSlots = 512;

// DeviceState values. 0 = usable; the others short-circuit the requests that check it.
inline constexpr std::int32_t kStateOk = 0;
inline constexpr std::int32_t kStateNoResources = 1;    // also: configuration space unreadable
inline constexpr std::int32_t kStateNoInterrupt = 2;    // the interrupt could not be connected
inline constexpr std::int32_t kStateRegistryWrite = 3;  // a registry value could not be written
inline constexpr std::int32_t kStateNoDriverKey = 4;    // the driver key could not be opened
inline constexpr std::int32_t kStateResumed = 7;        // back at full power after sleep
inline constexpr std::int32_t kStateNoBoard = 20001;    // StartBoard found no board record

// Bus kinds, from the first component of the hardware identifier.
inline constexpr std::int32_t kBusIsa = 0;
inline constexpr std::int32_t kBusPci = 1;
inline constexpr std::int32_t kBusPcmcia = 2;
inline constexpr std::int32_t kBusUsb = 3;
inline constexpr std::int32_t kBusDemo = 6;
inline constexpr std::int32_t kBusOther = -1;

// Plug and Play state.
enum class PnpState : std::uint16_t {
    NotStarted = 0,
    Started,
    StopPending,
    Stopped,
    RemovePending,
    Removed,
};

// A registration-mask word with no point of its input word registered.
inline constexpr std::uint16_t kNoneRegistered = 0xFFFF;

// One registered process. A free slot has every field zero except the registration
// mask, which is all ones (see resetSlot). The interrupt service reads the identifier,
// the notification state and errorNotificationOn, and writes recordCount, the records
// and errorChange: request paths change those only in step with it (process_table.h).
struct ProcessSlot {
    std::uint32_t processId = 0;  // 0 = free
    // Notification kinds and change records; null until the process registers its
    // first input point (change_records.h).
    std::unique_ptr<InputNotifications> notifications;
    std::int16_t recordCount = 0;  // change records collected, 0..100
    // One word per input word; a bit is 0 while that point is registered.
    std::uint16_t registrationMask[kImageWords] = {
        kNoneRegistered, kNoneRegistered, kNoneRegistered, kNoneRegistered,
        kNoneRegistered, kNoneRegistered, kNoneRegistered, kNoneRegistered,
        kNoneRegistered, kNoneRegistered, kNoneRegistered, kNoneRegistered,
        kNoneRegistered, kNoneRegistered, kNoneRegistered, kNoneRegistered};
    std::int16_t errorNotificationOn = 0;
    std::int16_t errorChange = 0;  // 1 when an error-status change waits to be fetched
    // The process's outstanding IOCTL_VEXA_WAIT_EVENT, or null. Its owner is whoever
    // takes its cancel routine away (see wait_event.h).
    kernel::Request* pendingWait = nullptr;
};

// One open handle of the device (its FileObject's driverContext), from its open to
// its close.
struct OpenHandle {
    std::uint32_t processId = 0;  // the process that opened it (0: not known)
    bool counted = false;         // its open took the open count
    OpenHandle* next = nullptr;   // the device's list of open handles
};

struct BoardRecord;  // an entry of the board table (board access)

// Board-facing state. Zeroed as a whole when the board starts and when it stops; while
// `initialised` is 0 every board-facing operation answers "not initialised" and touches
// no port.
struct HardwareContext {
    std::int16_t initialised = 0;
    // The device's `removed` flag (null before the board starts): the board is
    // gone, every wait on it ends at its next poll (register_access.h: boardGone).
    const std::atomic<bool>* deviceRemoved = nullptr;
    const BoardRecord* boardRecord = nullptr;
    std::uint32_t portBase = 0;
    kernel::Interrupt* interrupt = nullptr;
    bool interruptConnected = false;
    std::uint32_t addressPort = 0;
    std::uint32_t dataPort = 0;
    std::uint32_t watchdogControlPort = 0;
    std::uint32_t cpuResetPort = 0;
    std::uint32_t interruptPort = 0;
    std::uint16_t OutputShadow[kImageWords] = {};
    std::uint16_t transmissionPoints = 0;
    // SlaveDirectory, indexed by slave slot (ID for 0x000-0x0FF, ID - 0x100 above).
    // The interrupt service reads it (edge recording, status collection): entries
    // change only in step with the interrupt (setDirectoryAddress, setPointCounts).
    std::uint16_t inputPoints[kSlaveSlots] = {};
    std::uint16_t outputPoints[kSlaveSlots] = {};
    std::uint16_t infoBlockAddress[kSlaveSlots] = {};  // 0 = no slave with this ID
    std::uint16_t inputChangeMask = 0;                 // bit w = 1: input word w masked
    std::uint16_t upperMask = 0;
};

struct DeviceRecord;

// The board-independent part (dispatch, naming, PnP) reaches the board-specific part
// through this table, filled once per device at add-device.
struct HookTable {
    kernel::Guid interfaceClass;
    const char* deviceNamePrefix = nullptr;
    bool (*startBoard)(DeviceRecord& device) = nullptr;  // false: no board record
    void (*stopBoard)(DeviceRecord& device) = nullptr;
    void (*powerDown)(DeviceRecord& device) = nullptr;
    kernel::DispatchRoutine open = nullptr;
    kernel::DispatchRoutine close = nullptr;
    kernel::DispatchRoutine control = nullptr;
    kernel::CancelRoutine cancel = nullptr;
    kernel::ServiceRoutine interruptService = nullptr;
    kernel::Dpc::Routine deferredWork = nullptr;
};

struct PortRange {
    std::uint32_t base = 0;
    std::uint32_t length = 0;
};

inline constexpr std::size_t kBoardKeyUnits = 100;
inline constexpr std::size_t kNameUnits = 50;
inline constexpr std::size_t kInstanceUnits = 50;

struct DeviceRecord {
    // Identity (filled at add-device; read-only afterwards except modelName at start).
    char16_t boardKey[kBoardKeyUnits] = {};
    char16_t modelName[kNameUnits] = {};
    char16_t deviceName[kNameUnits] = {};
    std::uint16_t boardId = 0;
    std::int32_t busKind = 0;

    // Resources (PnP thread).
    PortRange ports[2];
    std::uint32_t interruptLevel = 0;
    std::uint32_t interruptVector = 0;
    std::uint64_t interruptAffinity = 0;
    kernel::Interrupt* interrupt = nullptr;
    bool interruptConnected = false;

    std::uint8_t boardVariantCode = 0;

    // The device lock: serialises every control handler's board dialogue and table
    // work, open/close, the power-down hook and the wait completion and cancel paths.
    // Order: globalCancelLock -> deviceLock -> interrupt lock (synchronizeExecution).
    kernel::SpinLock deviceLock;
    // Serialises the bus processor's commands, which it runs one at a time: held by a
    // request for its whole command dialogue (a slave listing across its
    // re-detection or refresh and its slave reads, a parameter access, an ID change,
    // an error reset or status refresh, the maintenance commands), also while it
    // sleeps without the device lock; data reads and writes do not take it. Order:
    // commandLock -> globalCancelLock -> deviceLock.
    kernel::SpinLock commandLock;
    std::uint16_t openCount GUARDED_BY(deviceLock) = 0;
    // Every open handle, counted or not; a process's slot is freed when its last
    // handle closes (wait_event.h: forgetHandle).
    OpenHandle* openHandles GUARDED_BY(deviceLock) = nullptr;

    HardwareContext hardware GUARDED_BY(deviceLock);

    // Set once, first thing, by a surprise removal or removal: new opens are refused,
    // and requests in the driver stop waiting on the board and fail
    // (NoSuchDevice). Read without a lock.
    std::atomic<bool> removed{false};

    // Read without the lock by the DeviceState check; written by start-up, power and
    // the requests that clear it.
    std::atomic<std::int32_t> deviceState{kStateOk};

    ProcessSlot slots[kMaxProcesses] GUARDED_BY(deviceLock);

    // Shared with the interrupt service: changed only under the device lock and in
    // step with the interrupt, or by the interrupt service itself.
    std::uint16_t previousInputWords[kImageWords] = {};
    std::uint32_t masterFlags GUARDED_BY(deviceLock) = 0;
    std::uint32_t statusLow[256] GUARDED_BY(deviceLock) = {};
    std::uint32_t statusHigh[256] GUARDED_BY(deviceLock) = {};

    HookTable hooks;
    kernel::DeviceObject* physicalDevice = nullptr;
    kernel::DeviceObject* ownDevice = nullptr;
    kernel::DeviceObject* lowerDevice = nullptr;
    std::string symbolicLinkName;  // the device interface's link; empty once freed
    kernel::RemoveLock removeLock;
    PnpState pnpState = PnpState::NotStarted;       // PnP thread only
    PnpState savedPnpState = PnpState::NotStarted;  // PnP thread only
    char16_t instanceText[kInstanceUnits] = {};
    // 1 = full power, 4 = off; read by the interrupt service.
    std::atomic<std::int32_t> devicePowerState{1};
    kernel::Request* heldSystemPowerRequest = nullptr;  // power path only

    kernel::Dpc dpc;  // deferred interrupt work: completes waits
};

inline DeviceRecord& recordOf(kernel::DeviceObject* device) {
    return *device->record<DeviceRecord>();
}

}  // namespace vexa::driver
