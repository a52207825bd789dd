// The library core: the process's device table and the binding of device names to
// open driver handles (QorInit, QorExit, QorQueryDeviceName), the result texts, and
// the request pattern every device export follows.
//
// Locking: the system mutex (one for all processes of the system) serialises init,
// exit, the table load of queryDeviceName and detach among all threads of all
// processes; it guards the table's names, ids, handles and reference counts and
// tableLoaded. The notification lock (this process only, taken after the system
// mutex when both are held) guards each slot's notification thread and state and
// the threads that QorExit had to leave running. The other exports read a slot's id
// and handle without a lock (an application must not close a device while another
// of its threads is still inside an export for it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dll/device_table.h"
#include "dll/services.h"
#include "dll/vexa.h"

namespace vexa::dll {

class Library {
public:
    // `mutex` is the system-wide "VEXA_MUTEX"; `processId` is sent in the requests that
    // carry a process identifier. `services` must outlive the library.
    Library(const Services& services, std::unique_ptr<SystemMutex> mutex, std::uint32_t processId);
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    QorResult init(const char* deviceName, std::int16_t* deviceId);
    QorResult exit(std::int32_t deviceId);
    QorResult queryDeviceName(std::int32_t index, char* deviceName, char* modelName);

    // How detach treats a notification thread that is still inside a callback:
    // unloading with dlclose waits until it is done (its code goes away with the
    // library); at process exit it waits only as long as exit does (about a second)
    // and leaves it running: the code stays mapped until the process ends.
    enum class Detach { kUnload, kProcessExit };

    // Closes every open slot (stopping its notification thread and unregistering the
    // process with the driver) as the library is unloaded or the process exits, then
    // waits for the notification threads as `how` says, never for the caller's own.
    // False when a thread is left running (kProcessExit only): the library, its
    // services and the system mutex's mapping must then stay as they are.
    bool detach(Detach how);

    // The request pattern: the slot of `deviceId` must exist and be open (else
    // QOR_ERR_ID); `prepare(block)` then checks the caller's arguments and fills the
    // block (a nonzero result ends the call with it); the block goes to the driver
    // with its result field 0 in one synchronous control request (QOR_ERR_DRIVER_CALL
    // when the call fails) and its result field is returned. The caller copies its
    // outputs only when the result is QOR_OK. Takes no lock.
    template <typename Block, typename Prepare>
    QorResult request(std::int32_t deviceId, std::uint32_t code, Block& block, Prepare&& prepare);

    template <typename Block>
    QorResult request(std::int32_t deviceId, std::uint32_t code, Block& block) {
        return request(deviceId, code, block, [](Block&) { return QorResult{QOR_OK}; });
    }

    std::uint32_t processId() const { return processId_; }
    const Services& services() const { return services_; }

    // The slot of `deviceId` when it exists and is open; null otherwise (QOR_ERR_ID).
    DeviceSlot* openSlot(std::int32_t deviceId);

    // Starts the notification thread of an open slot unless it has one already
    // (dll/notification.cpp). QOR_ERR_CREATE_THREAD when no thread can be made.
    QorResult startNotifyThread(DeviceSlot& slot);

    // For tests: the table and its load flag. Read them only while no other thread
    // is inside init, exit or queryDeviceName.
    const DeviceTable& table() const { return table_; }
    bool tableLoaded() const { return tableLoaded_ != 0; }

private:
    class Locked;
    // How long to wait for the notification threads that exit left running: not at
    // all (only those done by now are released), or, as the library is unloaded, until
    // they have ended (their code goes away with the library).
    enum class StopWait { kBounded, kUntilEnded };

    QorResult initLocked(const char* deviceName, std::int16_t* deviceId);
    QorResult exitSlot(DeviceSlot& slot);
    // Stops the slot's notification thread, waiting about one second at most
    // (dll/notification.cpp). Returns its state when the thread goes on and may still
    // use the driver handle; null when it is done.
    std::shared_ptr<NotifyState> stopNotifyThread(DeviceSlot& slot);
    // Releases the threads exit left running once they are done (dll/notification.cpp).
    // False when some are still running.
    bool reapLeftThreads(StopWait wait);
    void loadTableIfNeeded();

    const Services services_;
    const std::unique_ptr<SystemMutex> mutex_;
    const std::uint32_t processId_;
    DeviceTable table_;
    std::uint16_t tableLoaded_ = 0;    // set once by the first successful init; never cleared
    std::mutex notifyLock_;            // see the top of this file
    std::vector<Handle> leftThreads_;  // guarded by notifyLock_
};

template <typename Block, typename Prepare>
QorResult Library::request(std::int32_t deviceId, std::uint32_t code, Block& block,
                           Prepare&& prepare) {
    const DeviceSlot* slot = openSlot(deviceId);
    if (slot == nullptr) {
        return QOR_ERR_ID;
    }
    const Handle handle = slot->handle;
    if (handle == kNoHandle) {
        return QOR_ERR_ID;
    }
    if (const QorResult checked = prepare(block); checked != QOR_OK) {
        return checked;
    }
    block.result = 0;
    if (!services_.devices->control(handle, code, &block, sizeof block)) {
        return QOR_ERR_DRIVER_CALL;
    }
    return block.result;
}

// The text of `code` for QorGetErrorString: in the calling thread's language,
// converted to the process's narrow encoding, at most 255 bytes plus the terminator,
// into `text` (256 bytes). QOR_ERR_BUFFER for a null `text`.
QorResult errorString(TextServices& textServices, std::int32_t code, char* text);

}  // namespace vexa::dll
