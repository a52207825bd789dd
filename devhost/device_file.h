// One device file of the PCI backend: a sysfs config or resource file, or a UIO node.
//
// The real file is opened and used with the system calls the backend needs: pread
// and pwrite at an offset (config and resource files), read, write and poll (the UIO
// node). A path that names a Unix socket (open fails with ENXIO) is a served file: a
// process that stands in for the device listens there (SOCK_SEQPACKET), and the same
// calls reach it as messages, so the backend uses both alike:
//
//   pread/pwrite   one ServedRequest (+ the bytes written) answered by one
//                  ServedReply (+ the bytes read); one exchange at a time per file
//   read/write     one message each way, as it stands (the UIO node's 4-byte counts
//                  and its 4-byte enable word)
//
// A served file whose peer is gone answers ENODEV, as a removed device's files do.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devhost/mutex.h"
#include "platform/base/result.h"

namespace vexa::host {

// The message of one pread (op 0) or pwrite (op 1) of a served file.
struct ServedRequest {
    uint32_t op = 0;
    uint32_t length = 0;  // bytes to read or write (at most kServedMaxLength)
    uint64_t offset = 0;
};
// The answer: bytes transferred, or -errno.
struct ServedReply {
    int64_t result = 0;
};
inline constexpr uint32_t kServedRead = 0;
inline constexpr uint32_t kServedWrite = 1;
inline constexpr size_t kServedMaxLength = 4096;

class DeviceFile {
public:
    // Opens `path` for reading and writing (or reading only). The error is the errno.
    static Result<std::unique_ptr<DeviceFile>, int> open(const std::string& path, bool writable);
    ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    // Bytes transferred, or -errno. Any thread; calls on a served file take turns.
    ssize_t pread(void* buffer, size_t length, uint64_t offset);
    ssize_t pwrite(const void* buffer, size_t length, uint64_t offset);
    ssize_t read(void* buffer, size_t length);
    ssize_t write(const void* buffer, size_t length);
    // The descriptor to poll for read().
    int descriptor() const { return fd_; }
    bool served() const { return served_; }

private:
    DeviceFile(int fd, bool served) : fd_(fd), served_(served) {}
    ssize_t exchange(uint32_t op, void* in, const void* out, size_t length, uint64_t offset);

    const int fd_;
    const bool served_;
    // Guards the request/reply exchange of a served file (one at a time, so a reply
    // reaches the caller that asked). Leaf lock.
    Mutex exchangeMu_;
};

// True for an errno that says the device is gone (removed from the bus, its
// driver unbound, its stand-in ended).
bool deviceGoneError(int error);

}  // namespace vexa::host
