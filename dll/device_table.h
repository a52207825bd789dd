// The library's table of boards: one DeviceSlot per board found under the device
// setup class key, with the open driver handle, the reference count and the state of
// the board's notification thread. Plain records and the functions that fill and
// search them; the one process-wide table lives in Library (dll/library.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dll/services.h"
#include "dll/vexa.h"

namespace vexa::dll {

inline constexpr std::size_t kSlotCount = 256;
inline constexpr std::uint16_t kNoDeviceId = 0xFFFF;
inline constexpr const char* kDeviceClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{672377F8-A62F-4ED1-A715-A9DF12816CB3}";
inline constexpr std::uint32_t kBoardCategory = 12;

// What a board's notification thread shares with the exports of its process: the
// stop request, the end flag, the thread's event, and the driver handle that the
// thread closes as its last act when QorExit had to go on without it. Owned jointly
// by the slot (while the thread is the slot's) and the thread.
struct NotifyState {
    explicit NotifyState(NotifyObjects& objects) : objects_(objects) {}
    ~NotifyState() {
        if (const Handle e = event.load(); e != 0) {
            objects_.closeEvent(e);
        }
    }
    NotifyState(const NotifyState&) = delete;
    NotifyState& operator=(const NotifyState&) = delete;

    std::atomic<std::int32_t> stopRequested{0};  // set by QorExit
    std::atomic<std::int32_t> threadEnded{0};    // set by the thread as it ends
    std::atomic<Handle> event{0};                // made by the thread; 0 until then
    // The hand-over of the driver handle: kHandOverEnded once the thread is past
    // using it, else the handle QorExit left for the thread to close (0: none yet).
    std::atomic<Handle> handOver{0};
    static constexpr Handle kHandOverEnded = kNoHandle;

private:
    NotifyObjects& objects_;
};

// One board. The window, the callbacks and the notification state are read by the
// board's notification thread while exports of other threads may write them: the
// window is an atomic, each callback with its user value is guarded by
// `callbackLock`, and the notification fields are changed under the library's
// notification lock (library.h).
struct DeviceSlot {
    char deviceName[100];    // NUL-terminated; empty marks a free slot and the end of the list
    char symbolicName[256];  // interface link; made a Win32 path by the first QorInit
    char boardText[256];     // DriverDesc after its first blank; kept, returned by no export
    Handle handle;           // open driver handle, or kNoHandle
    std::uint32_t refCount;  // QorInit calls of this process not yet balanced by QorExit
    std::uint16_t deviceId;  // number of the board's class subkey; kNoDeviceId when never filled
    std::uint32_t deviceType;
    Handle notifyThread;                  // kNoHandle while the slot has no notification thread
    std::shared_ptr<NotifyState> notify;  // that thread's state; null with no thread
    std::atomic<QorWindowHandle> notifyWindow;
    // Guards the four fields below it; held only to copy or store them.
    std::mutex callbackLock;
    QorNotifyProc inputChangeProc;
    void* inputChangeUser;
    QorNotifyProc errorStatusProc;
    void* errorStatusUser;

    // The state at load: no handle, no thread, id kNoDeviceId, everything else zero.
    void reset();
    bool open() const { return handle != kNoHandle; }
};

struct DeviceTable {
    std::array<DeviceSlot, kSlotCount> slots;
    DeviceTable() { reset(); }
    void reset() {
        for (DeviceSlot& slot : slots) {
            slot.reset();
        }
    }
};

inline constexpr int kNoSlot = -1;

// The first slot whose deviceName equals `name` exactly (case-sensitive), free slots
// included; kNoSlot when none does.
int findSlotByName(const DeviceTable& table, const char* name);

// The first slot whose deviceId equals the low 16 bits of `id` taken as a signed
// number, so ids 0x8000-0xFFFF (and free slots, 0xFFFF) never match; kNoSlot otherwise.
int findSlotById(const DeviceTable& table, std::int32_t id);

// Turns a registry symbolic name into a path for opening the device:
//   no leading backslash     -> copied unchanged;
//   "\?..." (e.g. "\??\x")   -> copied with the second character made a backslash;
//   "\D..." ("\DosDevices\x") -> the first 12 characters replaced by "\\.\";
//   anything else            -> false, target untouched.
// `target` holds `targetSize` bytes and may be `source` itself; the result is cut to
// fit and always NUL-terminated.
bool toWin32Path(const char* source, char* target, std::size_t targetSize);

// A DeviceID text as a decimal integer: leading blanks, an optional sign, digits up to
// the first other character (none gives 0), truncated to 16 bits.
std::uint16_t parseDeviceId(const char* text);

// Fills `table` from the device class key and keeps only boards whose device can be
// opened now. Only deviceName, symbolicName, boardText, deviceId and deviceType of the
// slots found, and the name of the slot after them, are written. A class key that
// cannot be opened leaves the table as it was.
void scanDeviceClass(DeviceTable& table, Registry& registry, DeviceFiles& devices);

}  // namespace vexa::dll
