// Device files: the client side of a driver's device interface, the way the
// library opens and uses it (CreateFile on "\\?\..." or "\\.\...", DeviceIoControl
// with or without an overlapped record, GetOverlappedResult, CancelIoEx,
// CloseHandle). Each open DeviceFile is one connection to the interface's socket
// of the vexa-devhost serving the system root; see platform/ipc/channel.h.
//
// Threads: any number of threads may issue requests on one DeviceFile at once.
// close() must not race with requests of other threads on the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/base/result.h"
#include "platform/ipc/channel.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"

namespace vexa::win32::devio {

// Platform error numbers this layer returns besides those in error.h.
inline constexpr Error kInvalidFunction = static_cast<Error>(1);
inline constexpr Error kNotReady = static_cast<Error>(21);
inline constexpr Error kBadCommand = static_cast<Error>(22);
inline constexpr Error kNotSupported = static_cast<Error>(50);
inline constexpr Error kInsufficientBuffer = static_cast<Error>(122);
inline constexpr Error kMoreData = static_cast<Error>(234);
inline constexpr Error kSemTimeout = static_cast<Error>(121);
inline constexpr Error kOperationAborted = static_cast<Error>(995);
inline constexpr Error kIoIncomplete = static_cast<Error>(996);
inline constexpr Error kIoPending = static_cast<Error>(997);
inline constexpr Error kIoDevice = static_cast<Error>(1117);
inline constexpr Error kDeviceNotConnected = static_cast<Error>(1167);
inline constexpr Error kNotFound = static_cast<Error>(1168);
inline constexpr Error kNoSystemResources = static_cast<Error>(1450);

// The platform error a completion status stands for (0 = success). Success,
// informational and warning statuses other than buffer overflow are success.
uint32_t errorFromStatus(uint32_t ntStatus);

// CreateFile's arguments as far as a device file cares.
struct OpenMode {
    bool read = true;
    bool write = true;
    bool shareRead = true;
    bool shareWrite = true;
    bool overlapped = false;  // FILE_FLAG_OVERLAPPED
};

// The overlapped record of one request (OVERLAPPED): owned by the caller, alive
// and unmoved from the call that starts the request until it is done. Its event
// (optional) is reset when the request starts and set when it completes.
class Overlapped final : public ipc::Call {
public:
    explicit Overlapped(std::shared_ptr<Event> event = nullptr) : event_(std::move(event)) {}
    // A record whose owner waits for each of its requests (waitOverlapped, or
    // overlappedResult with wait): the owner's thread reads the completion itself.
    Overlapped(std::shared_ptr<Event> event, bool waitedByOwner) : event_(std::move(event)) {
        setWaitedByOwner(waitedByOwner);
    }
    const std::shared_ptr<Event>& event() const { return event_; }

private:
    friend class DeviceFile;
    std::function<void()> completion() override {
        if (!event_) {
            return {};
        }
        return [event = event_] { event->set(); };
    }
    std::shared_ptr<Event> event_;
    bool started_ = false;  // its last request reached the driver
};

class DeviceFile {
public:
    // Opens "\\?\<link>" or "\\.\<link>" of the current system root (or of `root`).
    // kFileNotFound: no such interface (or no host); kInvalidName: not a device
    // path; kAccessDenied: socket not accessible, or the runtime directory is not
    // to be trusted (see platform/ipc/paths.h); any other error: the driver
    // refused the open (its status translated).
    static Result<std::unique_ptr<DeviceFile>, Error> open(std::string_view path, OpenMode mode);
    static Result<std::unique_ptr<DeviceFile>, Error> open(const std::filesystem::path& root,
                                                           std::string_view path, OpenMode mode);

    // Whether an open of the path would reach an interface: its socket is there in
    // the trusted runtime directory of the current system root. A presence test that
    // makes no handle (no connection, nothing sent to the driver); an open can still
    // fail afterwards (the interface went away meanwhile, its host died).
    static bool exists(std::string_view path);

    ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    const OpenMode& mode() const { return mode_; }

    // DeviceIoControl without an overlapped record: waits for completion, also
    // on a file opened overlapped. `in` and `out` may be the same buffer.
    Status<Error> control(uint32_t code, const void* in, uint32_t inLength, void* out,
                          uint32_t outLength, uint32_t* bytesReturned);
    // The same for buffers that both hold zeros where `zeros` says (see
    // ipc::Channel::call): what a large block's zeros would cost is not paid.
    Status<Error> control(uint32_t code, const void* in, uint32_t inLength, void* out,
                          uint32_t outLength, uint32_t* bytesReturned,
                          const ipc::KnownZeros& zeros);

    // DeviceIoControl with an overlapped record. On a file opened overlapped it
    // returns kIoPending once the driver holds the request (completion: `ov` and
    // its event), or the outcome when the driver completed it before its
    // dispatch returned (`ov` filled, event set); on another file it runs synchronously, fills
    // `ov`, sets the event and returns the outcome. Any other error: the request was not sent.
    Status<Error> controlOverlapped(uint32_t code, const void* in, uint32_t inLength, void* out,
                                    uint32_t outLength, Overlapped* ov);

    // GetOverlappedResult: kIoIncomplete while pending and `wait` is false;
    // otherwise the request's outcome with its bytes transferred.
    Status<Error> overlappedResult(Overlapped* ov, uint32_t* bytesTransferred, bool wait);

    // Waits for the request of `ov` to be done, reading its completion on this
    // thread; false when interruptWaits() came first (since the last wait it
    // ended). Then the request is still outstanding.
    bool waitOverlapped(Overlapped* ov);
    // Ends the waitOverlapped running now on this file, or else the next one.
    void interruptWaits();

    // CancelIoEx for one request (kNotFound when it is not outstanding) or, with
    // null, for every request of this process on the file.
    Status<Error> cancel(Overlapped* ov);

    // CloseHandle: outstanding requests end cancelled.
    Status<Error> close();

private:
    DeviceFile(std::unique_ptr<ipc::Channel> channel, OpenMode mode)
        : channel_(std::move(channel)), mode_(mode) {}
    std::unique_ptr<ipc::Channel> channel_;
    OpenMode mode_;
};

}  // namespace vexa::win32::devio
