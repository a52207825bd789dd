/*
 * Opens a device path for I/O, with results given as byte counts or negative errno values. A plain
 * device file is read and written with the system calls directly. When opening fails with ENXIO on
 * a socket, the path is connected as a sequenced-packet socket instead: pread and pwrite then
 * become one request and one reply each, while read and write pass single messages through. Errors
 * that mean the device went away become -ENODEV.
 */
#include "devhost/device_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vexa::host {
namespace {

Result<int, int> connectServed(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= leaves a byte for the terminating NUL, which is copied with the path.
    if (path.size() >= sizeof addr.sun_path) {
        return Err{ENAMETOOLONG};
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Err{errno};
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        const int e = errno;
        ::close(fd);
        // Nobody serves it: as a file whose device went away.
        return Err{e == ECONNREFUSED ? ENODEV : e};
    }
    return fd;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; a call
// interrupted by a signal is repeated.
ssize_t retried(ssize_t (*call)(int, void*, size_t, int), int fd, void* p, size_t n) {
    for (;;) {
        const ssize_t r = call(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r;
    }
}

// recvCall and sendCall share one signature so retried can take either; that is why write casts
// away const before calling sendCall.
ssize_t recvCall(int fd, void* p, size_t n, int flags) {
    return ::recv(fd, p, n, flags);
}

ssize_t sendCall(int fd, void* p, size_t n, int flags) {
    return ::send(fd, p, n, flags);
}

}  // namespace

// The errors that callers turn into -ENODEV: a vanished device or a closed peer.
bool deviceGoneError(int error) {
    return error == ENODEV || error == EIO || error == ENXIO || error == ENOENT ||
           error == ECONNRESET || error == EPIPE;
}

Result<std::unique_ptr<DeviceFile>, int> DeviceFile::open(const std::string& path, bool writable) {
    const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd >= 0) {
        return std::unique_ptr<DeviceFile>(new DeviceFile(fd, false));
    }
    const int error = errno;
    struct stat st {};
    // On Linux, opening a socket file fails with ENXIO. Only in that case, and only for a socket,
    // is the path connected as a served device; any other error is returned as it is.
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        auto served = connectServed(path);
        if (!served) {
            return Err{served.error()};
        }
        return std::unique_ptr<DeviceFile>(new DeviceFile(*served, true));
    }
    return Err{error};
}

DeviceFile::~DeviceFile() {
    ::close(fd_);
}

ssize_t DeviceFile::exchange(uint32_t op, void* in, const void* out, size_t length,
                             uint64_t offset) {
    if (length > kServedMaxLength) {
        return -EINVAL;
    }
    // Only a write carries a payload after the header, and only a read reserves room for one in
    // the answer.
    std::vector<char> message(sizeof(ServedRequest) + (op == kServedWrite ? length : 0));
    const ServedRequest request{op, static_cast<uint32_t>(length), offset};
    std::memcpy(message.data(), &request, sizeof request);
    if (op == kServedWrite) {
        std::memcpy(message.data() + sizeof request, out, length);
    }
    std::vector<char> answer(sizeof(ServedReply) + (op == kServedRead ? length : 0));
    // Held across the send and the receive so that two threads' requests and replies on one socket
    // do not cross; the buffers are built before the lock is taken.
    Lock l(exchangeMu_);
    if (retried(&sendCall, fd_, message.data(), message.size()) < 0) {
        return deviceGoneError(errno) ? -ENODEV : -errno;
    }
    // The socket keeps message boundaries, so one receive takes one whole reply.
    const ssize_t n = retried(&recvCall, fd_, answer.data(), answer.size());
    if (n < 0) {
        return deviceGoneError(errno) ? -ENODEV : -errno;
    }
    // A receive of 0 bytes, which means the peer closed, also ends here.
    if (static_cast<size_t>(n) < sizeof(ServedReply)) {
        return -ENODEV;  // the peer closed: the device is gone
    }
    ServedReply reply;
    std::memcpy(&reply, answer.data(), sizeof reply);
    // A negative result from the server is passed on as the error.
    if (reply.result < 0) {
        return static_cast<ssize_t>(reply.result);
    }
    const size_t got = static_cast<size_t>(n) - sizeof reply;
    if (op == kServedRead) {
        // The copy is bounded by what came, what was asked and what the server claims: asking 64
        // and receiving 64 bytes with result 40 copies 40.
        const size_t copied = std::min({got, length, static_cast<size_t>(reply.result)});
        std::memcpy(in, answer.data() + sizeof reply, copied);
        return static_cast<ssize_t>(copied);
    }
    // A write result larger than the length sent is capped at that length.
    return static_cast<ssize_t>(std::min(length, static_cast<size_t>(reply.result)));
}

ssize_t DeviceFile::pread(void* buffer, size_t length, uint64_t offset) {
    if (served_) {
        return exchange(kServedRead, buffer, nullptr, length, offset);
    }
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 ? -errno : n;
    }
}

ssize_t DeviceFile::pwrite(const void* buffer, size_t length, uint64_t offset) {
    if (served_) {
        return exchange(kServedWrite, nullptr, buffer, length, offset);
    }
    for (;;) {
        const ssize_t n = ::pwrite(fd_, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 ? -errno : n;
    }
}

ssize_t DeviceFile::read(void* buffer, size_t length) {
    if (served_) {
        const ssize_t n = retried(&recvCall, fd_, buffer, length);
        if (n < 0) {
            return deviceGoneError(errno) ? -ENODEV : -errno;
        }
        // A return of 0 is taken to mean that the peer has closed.
        return n == 0 ? -ENODEV : n;  // the peer closed: the device is gone
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 ? -errno : n;
    }
}

ssize_t DeviceFile::write(const void* buffer, size_t length) {
    if (served_) {
        const ssize_t n = retried(&sendCall, fd_, const_cast<void*>(buffer), length);
        if (n < 0) {
            return deviceGoneError(errno) ? -ENODEV : -errno;
        }
        return n;
    }
    for (;;) {
        const ssize_t n = ::write(fd_, buffer, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 ? -errno : n;
    }
}

}  // namespace vexa::host
