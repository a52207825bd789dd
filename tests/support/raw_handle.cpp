/*
 * Connects raw clients to the host's Unix sockets and speaks just enough of the frame protocol to
 * drive them by hand. openRawHandle connects a SOCK_SEQPACKET socket through connectSocket, then
 * reads frames until the Open answer arrives. After that, sendControlFrame writes one Control
 * frame, and readReplyFrame pulls messages until a Reply header appears. The calls run in that
 * order on the same descriptor, and the caller closes it.
 */
#include "tests/support/raw_handle.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vexa::test {

int connectSocket(const std::string& path, int type) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is cut to one byte less than sun_path, and the zeroed struct keeps the last byte as
    // a terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int openRawHandle(const std::string& socketPath) {
    const int fd = connectSocket(socketPath, SOCK_SEQPACKET);
    if (fd < 0) {
        return -1;
    }
    // The open's own Working frames (request id 0) may come before its Open frame.
    for (;;) {
        ipc::FrameHeader open;
        // On a seqpacket socket each recv takes one whole message. A header-sized buffer therefore
        // drops any payload, and a short read or the end of the stream gives up.
        if (::recv(fd, &open, sizeof open, 0) != static_cast<ssize_t>(sizeof open)) {
            break;
        }
        if (static_cast<ipc::FrameKind>(open.kind) == ipc::FrameKind::Working) {
            continue;
        }
        if (static_cast<ipc::FrameKind>(open.kind) == ipc::FrameKind::Open && open.status == 0) {
            return fd;
        }
        break;
    }
    ::close(fd);
    return -1;
}

bool sendControlFrame(int fd, std::uint64_t id, std::uint32_t code, const void* block,
                      std::uint32_t length) {
    ipc::FrameHeader h;
    h.kind = static_cast<std::uint16_t>(ipc::FrameKind::Control);
    h.requestId = id;
    h.controlCode = code;
    // The same length is declared for input and output, so the host sees the block as both going
    // in and coming back.
    h.inputLength = h.outputLength = length;
    ipc::OutgoingFrame f(h, block, length);
    std::size_t next = 0;
    return ipc::sendMessages(fd, f, &next, false);
}

std::optional<ipc::FrameHeader> readReplyFrame(int fd) {
    // The buffer holds the largest message, so a frame with a payload is read whole and not split
    // across the next recv.
    static thread_local std::uint8_t buf[ipc::kMaxMessage];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Also covers 0 at the end of the stream and -1 on error, since both are below the header
        // size.
        if (n < static_cast<ssize_t>(sizeof(ipc::FrameHeader))) {
            return std::nullopt;
        }
        ipc::FrameHeader h;
        std::memcpy(&h, buf, sizeof h);
        if (static_cast<ipc::FrameKind>(h.kind) == ipc::FrameKind::Reply) {
            return h;
        }
    }
}

}  // namespace vexa::test
