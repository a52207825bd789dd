// IOCTL_VEXA_INIT and IOCTL_VEXA_EXIT: registering and unregistering processes.
#include "driver/handlers.h"
#include "driver/process_table.h"
#include "driver/result_codes.h"
#include "driver/wait_event.h"

namespace vexa::driver {

// DeviceState other than 0 and 7 is answered as is. A block naming another process
// (or identifier 0) gets QOR_ERR_NO_PROCESS and changes nothing, DeviceState 7
// included. Otherwise 7 is cleared and the process takes the lowest free slot; a
// process already registered keeps its slot and the result stays as sent; with all
// slots taken the result is QOR_ERR_IN_USE.
Status handleInit(DeviceRecord& device, Request& request, VEXA_PROCESS_BLOCK& block) {
    const std::int32_t state = device.deviceState.load(std::memory_order_acquire);
    if (state != kStateOk && state != kStateResumed) {
        block.result = static_cast<std::uint32_t>(state);
        return Status::Success;
    }
    if (!isOwnProcess(request, block.processId)) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    if (state == kStateResumed) {
        std::int32_t expected = kStateResumed;
        device.deviceState.compare_exchange_strong(expected, kStateOk, std::memory_order_acq_rel);
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    switch (registerProcess(device, block.processId)) {
        case RegisterOutcome::Registered:
            block.result = QOR_OK;
            break;
        case RegisterOutcome::AlreadyRegistered:
            break;
        case RegisterOutcome::TableFull:
            block.result = QOR_ERR_IN_USE;
            break;
    }
    return Status::Success;
}

// Completes the process's pending wait with success, then frees its slot. An
// identifier that is not registered gives 0. A block naming another process gets
// QOR_ERR_NO_PROCESS and unregisters nothing: reporting 0 there would claim an
// unregistration that did not happen.
Status handleExit(DeviceRecord& device, Request& request, VEXA_PROCESS_BLOCK& block) {
    if (!isOwnProcess(request, block.processId)) {
        block.result = QOR_ERR_NO_PROCESS;
        return Status::Success;
    }
    unregisterProcess(device, block.processId);
    block.result = QOR_OK;
    return Status::Success;
}

}  // namespace vexa::driver
