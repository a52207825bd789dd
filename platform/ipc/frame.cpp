#include "platform/ipc/frame.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>
#include <cstring>

namespace vexa::ipc {

std::string checkClientFrame(const FrameHeader& h) {
    if (h.magic != kFrameMagic) {
        return "bad magic";
    }
    switch (static_cast<FrameKind>(h.kind)) {
        case FrameKind::Control:
            if (h.inputLength > kMaxBlockSize || h.outputLength > kMaxBlockSize) {
                return "block larger than " + std::to_string(kMaxBlockSize) + " bytes";
            }
            if (h.payloadLength != h.inputLength) {
                return "payload length " + std::to_string(h.payloadLength) +
                       " disagrees with input length " + std::to_string(h.inputLength);
            }
            return {};
        case FrameKind::Cancel:
            if (h.payloadLength != 0) {
                return "cancel frame with payload";
            }
            return {};
        default:
            return "unexpected frame kind " + std::to_string(h.kind);
    }
}

std::string checkHostFrame(const FrameHeader& h) {
    if (h.magic != kFrameMagic) {
        return "bad magic";
    }
    switch (static_cast<FrameKind>(h.kind)) {
        case FrameKind::Open:
            return h.payloadLength == 0 ? std::string() : "open frame with payload";
        case FrameKind::Accepted:
            return h.payloadLength == 0 ? std::string() : "accepted frame with payload";
        case FrameKind::Reply:
            if (h.payloadLength > kMaxBlockSize || h.payloadLength != h.information) {
                return "reply length disagrees with bytes transferred";
            }
            return {};
        default:
            return "unexpected frame kind " + std::to_string(h.kind);
    }
}

bool writeAll2(int fd, const void* a, size_t na, const void* b, size_t nb) {
    iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
    int idx = 0;
    int cnt = nb ? 2 : 1;
    while (idx < cnt) {
        msghdr m{};
        m.msg_iov = iov + idx;
        m.msg_iovlen = static_cast<size_t>(cnt - idx);
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        size_t left = static_cast<size_t>(n);
        while (idx < cnt && left >= iov[idx].iov_len) {
            left -= iov[idx].iov_len;
            ++idx;
        }
        if (idx < cnt) {
            iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
            iov[idx].iov_len -= left;
        }
    }
    return true;
}

bool readExact(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (r == 0) {
            errno = 0;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool discardExact(int fd, size_t n) {
    char scratch[4096];
    while (n > 0) {
        size_t chunk = n < sizeof scratch ? n : sizeof scratch;
        if (!readExact(fd, scratch, chunk)) {
            return false;
        }
        n -= chunk;
    }
    return true;
}

bool writeFrame(int fd, const FrameHeader& h, const void* payload) {
    if (h.payloadLength >= kInlinePayload) {
        return writeAll2(fd, &h, sizeof h, payload, h.payloadLength);
    }
    uint8_t frame[kMinFrameSize];
    std::memcpy(frame, &h, sizeof h);
    if (h.payloadLength != 0) {
        std::memcpy(frame + sizeof h, payload, h.payloadLength);
    }
    std::memset(frame + sizeof h + h.payloadLength, 0, kInlinePayload - h.payloadLength);
    return writeAll2(fd, frame, sizeof frame, nullptr, 0);
}

ReadOutcome readFrameStart(int fd, uint8_t* start, int32_t* senderPid) {
    if (senderPid != nullptr) {
        *senderPid = 0;
    }
    char* p = reinterpret_cast<char*>(start);
    size_t got = 0;
    while (got < kMinFrameSize) {
        iovec iov{p + got, kMinFrameSize - got};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t r = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A peer that closes with replies unread resets the connection.
            return (got == 0 && errno == ECONNRESET) ? ReadOutcome::Eof : ReadOutcome::Error;
        }
        if (r == 0) {
            return got == 0 ? ReadOutcome::Eof : ReadOutcome::Error;
        }
        if (got == 0 && senderPid != nullptr) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    *senderPid = cred.pid;
                }
            }
        }
        got += static_cast<size_t>(r);
    }
    return ReadOutcome::Ok;
}

}  // namespace vexa::ipc
