/*
 * Routes the device's I/O requests: create, close and device control go to the device's hook
 * table, and each control code is looked up in a fixed table of routes. A route gives the code's
 * block type and size, where the block's result field sits, whether a nonzero DeviceState answers
 * in place of the handler, and whether the handler runs under the command lock. An open takes a
 * remove-lock hold and links an OpenHandle to its file object, which its close releases last. Only
 * opens made while DeviceState is 0 or 7 count toward openCount. The first counted open resets
 * every process slot, and the last counted close unregisters every point; both mask all input
 * changes.
 */
#include "driver/dispatch.h"

#include <cstring>
#include <memory>
#include <new>

#include "driver/handlers.h"
#include "driver/hardware_context.h"
#include "driver/process_table.h"
#include "driver/wait_event.h"

namespace vexa::driver {
namespace {

using kernel::MajorFunction;

// Gives every route one handler signature by reinterpreting the system buffer as the route's block
// type. dispatchControl has already checked that the buffer is at least that block's size.
template <typename Block, Status (*Fn)(DeviceRecord&, Request&, Block&)>
Status adapt(DeviceRecord& device, Request& request, std::uint8_t* block) {
    return Fn(device, request, *reinterpret_cast<Block*>(block));
}

// Given: dispatchControl holds commandLock for the whole handler, so the bus-processor dialogues
// of different requests never interleave.
enum class Commands { None, Given };

template <typename Block, Status (*Fn)(DeviceRecord&, Request&, Block&)>
constexpr Route route(std::uint32_t code, bool checksDeviceState,
                      Commands commands = Commands::None) {
    // The result offset lets dispatchControl write a DeviceState code into any block type without
    // knowing that type.
    return Route{code,
                 static_cast<std::uint32_t>(sizeof(Block)),
                 offsetof(Block, result),
                 checksDeviceState,
                 commands == Commands::Given,
                 &adapt<Block, Fn>};
}

// IOCTL_VEXA_INIT checks DeviceState itself (7 is cleared there); EXIT, RESET_DEVICE,
// WAIT_EVENT, GET_INPUT_CHANGE and GET_ERROR_CHANGE do not check it.
constexpr Route kRoutes[] = {
    route<VEXA_PROCESS_BLOCK, handleInit>(IOCTL_VEXA_INIT, false),
    route<VEXA_PROCESS_BLOCK, handleExit>(IOCTL_VEXA_EXIT, false),
    route<VEXA_PROCESS_BLOCK, handleResetDevice>(IOCTL_VEXA_RESET_DEVICE, false, Commands::Given),
    route<VEXA_DEVICE_NAME_BLOCK, handleQueryDeviceName>(IOCTL_VEXA_QUERY_DEVICE_NAME, true),
    route<VEXA_SLAVE_INFO_BLOCK, handleGetSlaveInfo>(IOCTL_VEXA_GET_SLAVE_INFO, true,
                                                     Commands::Given),
    route<VEXA_DATA_BLOCK, handleData>(IOCTL_VEXA_DATA, true),
    route<VEXA_ERROR_STATUS_BLOCK, handleGetErrorStatus>(IOCTL_VEXA_GET_ERROR_STATUS, true),
    route<VEXA_RESULT_BLOCK, handleResetErrorStatus>(IOCTL_VEXA_RESET_ERROR_STATUS, true,
                                                     Commands::Given),
    route<VEXA_NOTIFY_INPUT_BLOCK, handleNotifyInputChange>(IOCTL_VEXA_NOTIFY_INPUT_CHANGE, true),
    route<VEXA_NOTIFY_ERROR_BLOCK, handleNotifyErrorStatus>(IOCTL_VEXA_NOTIFY_ERROR_STATUS, true),
    route<VEXA_WDT_BLOCK, handleWdtEnable>(IOCTL_VEXA_WDT_ENABLE, true),
    route<VEXA_WAIT_BLOCK, handleWaitEvent>(IOCTL_VEXA_WAIT_EVENT, false),
    route<VEXA_INPUT_CHANGE_BLOCK, handleGetInputChange>(IOCTL_VEXA_GET_INPUT_CHANGE, false),
    route<VEXA_ERROR_CHANGE_BLOCK, handleGetErrorChange>(IOCTL_VEXA_GET_ERROR_CHANGE, false),
    route<VEXA_ID_CHANGE_BLOCK, handleRemoteIdChange>(IOCTL_VEXA_REMOTE_ID_CHANGE, true,
                                                      Commands::Given),
    route<VEXA_INIT_MODE_BLOCK, handleSetInitMode>(IOCTL_VEXA_SET_INIT_MODE, true, Commands::Given),
    route<VEXA_INIT_MODE_BLOCK, handleGetInitMode>(IOCTL_VEXA_GET_INIT_MODE, true),
    route<VEXA_SLAVE_PARAM_BLOCK, handleWriteSlaveParam>(IOCTL_VEXA_WRITE_SLAVE_PARAM, true,
                                                         Commands::Given),
    route<VEXA_SLAVE_PARAM_BLOCK, handleReadSlaveParam>(IOCTL_VEXA_READ_SLAVE_PARAM, true,
                                                        Commands::Given),
    route<VEXA_RAW_DATA_BLOCK, handleReadRawData>(IOCTL_VEXA_READ_RAW_DATA, true),
    route<VEXA_RAW_DATA_BLOCK, handleEchoBackRawData>(IOCTL_VEXA_ECHO_BACK_RAW_DATA, true),
    route<VEXA_NET_INFO_BLOCK, handleGetSlaveNetInfo>(IOCTL_VEXA_GET_SLAVE_NET_INFO, true),
    route<VEXA_RESULT_BLOCK, handleCpuReset>(IOCTL_VEXA_CPU_RESET, true, Commands::Given),
    route<VEXA_RESULT_BLOCK, handleSetFirmUpdateMode>(IOCTL_VEXA_SET_FIRM_UPDATE_MODE, true,
                                                      Commands::Given),
    route<VEXA_FIRM_DATA_BLOCK, handleFirmWrite>(IOCTL_VEXA_FIRM_WRITE, true, Commands::Given),
    route<VEXA_FIRM_VERSION_BLOCK, handleGetFirmVersion>(IOCTL_VEXA_GET_FIRM_VERSION, true,
                                                         Commands::Given),
};
// The table must hold exactly as many routes as there are control codes, so a code added without a
// route fails to compile.
static_assert(std::size(kRoutes) == VEXA_IOCTL_CODE_COUNT);

}  // namespace

// Linear search of a small fixed table: the first route with the code is returned, or null for a
// code not in it.
const Route* findRoute(std::uint32_t controlCode) {
    for (const Route& r : kRoutes) {
        if (r.code == controlCode) {
            return &r;
        }
    }
    return nullptr;
}

// Cleanup and every major function without a hook are completed at once with success and no bytes.
Status dispatchRequest(kernel::DeviceObject* device, Request& request) {
    const HookTable& hooks = recordOf(device).hooks;
    switch (request.majorFunction()) {
        case MajorFunction::Create:
            return hooks.open(device, request);
        case MajorFunction::Close:
            return hooks.close(device, request);
        case MajorFunction::DeviceControl:
            return hooks.control(device, request);
        case MajorFunction::Cleanup:
        default:
            request.complete(Status::Success, 0);
            return Status::Success;
    }
}

Status dispatchOpen(kernel::DeviceObject* device, Request& request) {
    DeviceRecord& d = recordOf(device);
    // On success this hold is kept past the open and released by dispatchClose.
    const Status hold = d.removeLock.acquire();
    if (!kernel::isSuccess(hold)) {
        request.complete(hold, 0);
        return hold;
    }
    // Tested after the hold is taken: once removal has set the flag, new opens end with
    // DeletePending and give the hold back.
    if (d.removed.load(std::memory_order_acquire)) {
        d.removeLock.release();
        request.complete(Status::DeletePending, 0);
        return Status::DeletePending;
    }
    kernel::FileObject* file = request.fileObject();
    OpenHandle* handle = nullptr;
    // Without a file object no handle is allocated or listed, and close then treats the missing
    // handle as counted.
    if (file != nullptr) {
        handle = new (std::nothrow) OpenHandle{};
        if (handle == nullptr) {
            d.removeLock.release();
            request.complete(Status::InsufficientResources, 0);
            return Status::InsufficientResources;
        }
        handle->processId = request.requestorProcessId();
    }
    const std::int32_t state = d.deviceState.load(std::memory_order_acquire);
    {
        kernel::SpinLockGuard guard(d.deviceLock);
        // DeviceState decides only whether the open counts. The open succeeds and the handle is
        // listed in any state; with state 2, for example, the open succeeds uncounted.
        if (state == kStateOk || state == kStateResumed) {
            // The first counted open starts from empty process tables with every input word
            // masked, so nothing from earlier handles is reported.
            if (d.openCount == 0) {
                resetAllSlots(d);
                maskAllInputChanges(d.hardware);
            }
            ++d.openCount;
            if (handle != nullptr) {
                handle->counted = true;
            }
        }
        // Every handle is listed, counted or not, so that forgetHandle can tell when a process's
        // last handle closes.
        if (handle != nullptr) {
            handle->next = d.openHandles;
            d.openHandles = handle;
        }
    }
    if (file != nullptr) {
        file->driverContext = handle;
    }
    request.complete(Status::Success, 0);
    return Status::Success;
}

// The handle's process loses its slot when this was its last handle on the device;
// then the open count rule applies.
Status dispatchClose(kernel::DeviceObject* device, Request& request) {
    DeviceRecord& d = recordOf(device);
    kernel::FileObject* file = request.fileObject();
    // Takes over the handle that dispatchOpen allocated and deletes it when the function returns.
    std::unique_ptr<OpenHandle> handle(
        file != nullptr ? static_cast<OpenHandle*>(file->driverContext) : nullptr);
    if (handle != nullptr) {
        forgetHandle(d, *handle);
    }
    // A handle opened while DeviceState barred counting must not take a count that a
    // later, counted handle owns.
    const bool counted = handle == nullptr || handle->counted;
    if (counted) {
        kernel::SpinLockGuard guard(d.deviceLock);
        // The zero test keeps the count from wrapping. A fall from 1 to 0 unregisters every point
        // and masks every input word.
        if (d.openCount > 0) {
            --d.openCount;
            if (d.openCount == 0) {
                unregisterAllPoints(d);
                maskAllInputChanges(d.hardware);
            }
        }
    }
    if (file != nullptr) {
        // Cleared because the handle it points at is deleted on return.
        file->driverContext = nullptr;
    }
    request.complete(Status::Success, 0);
    // Last: once the hold is gone a removal may delete the device and this record.
    d.removeLock.release();
    return Status::Success;
}

Status dispatchControl(kernel::DeviceObject* device, Request& request) {
    DeviceRecord& d = recordOf(device);
    const Route* r = findRoute(request.controlCode());
    // Unknown codes are completed with success and zero bytes rather than an error.
    if (r == nullptr) {
        request.complete(Status::Success, 0);
        return Status::Success;
    }
    std::uint8_t* block = request.systemBuffer();
    // All three lengths must cover the block, because the handler works on the whole block in
    // place and success returns blockSize bytes.
    if (block == nullptr || request.inputLength() < r->blockSize ||
        request.outputLength() < r->blockSize || request.systemBufferSize() < r->blockSize) {
        request.complete(Status::BufferTooSmall, 0);
        return Status::BufferTooSmall;
    }
    if (r->checksDeviceState) {
        // A nonzero state becomes the result: it is copied with memcpy at the byte offset, and the
        // request succeeds with the full block without the handler running. For example, state 7
        // reaches the caller as result 7.
        const std::int32_t state = d.deviceState.load(std::memory_order_acquire);
        if (state != kStateOk) {
            const auto result = static_cast<std::uint32_t>(state);
            std::memcpy(block + r->resultOffset, &result, sizeof result);
            request.complete(Status::Success, r->blockSize);
            return Status::Success;
        }
    }
    Status status;
    if (r->givesCommands) {
        // Taken before the handler takes the device lock, keeping the order commandLock ->
        // globalCancelLock -> deviceLock.
        kernel::SpinLockGuard commands(d.commandLock);
        status = r->handler(d, request, block);
    } else {
        status = r->handler(d, request, block);
    }
    // A pending request now belongs to the handler and must not be completed here.
    if (status == Status::Pending) {
        return Status::Pending;  // the handler kept the request
    }
    // Tested after the handler, so a removal during the request overrides even a successful result
    // with NoSuchDevice and zero bytes.
    if (d.removed.load(std::memory_order_acquire)) {
        // The board went while the request was at it: whatever it read is void.
        request.complete(Status::NoSuchDevice, 0);
        return Status::NoSuchDevice;
    }
    // A failing handler returns no bytes; only success copies blockSize bytes back.
    if (!kernel::isSuccess(status)) {
        request.complete(status, 0);
        return status;
    }
    request.complete(Status::Success, r->blockSize);
    return Status::Success;
}

}  // namespace vexa::driver
