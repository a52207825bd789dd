/*
 * Builds, checks and moves the frames of the handle and control sockets. The check functions
 * validate a received header before its payload is read; OutgoingFrame encodes a block behind its
 * header into inline storage, a per-thread scratch buffer or the heap, and slices the result into
 * kMaxMessage pieces that sendMessages writes one send per message. writeAll2 and readExact loop
 * over partial writes and reads on stream sockets.
 */
#include "platform/ipc/frame.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipc/block_codec.h"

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
            // The payload may not exceed the worst-case encoding of the declared decoded length,
            // so a header cannot announce more bytes than its block could produce.
            if (h.payloadLength > maxEncodedSize(h.inputLength)) {
                return "payload length " + std::to_string(h.payloadLength) +
                       " exceeds the encoding of input length " + std::to_string(h.inputLength);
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
        case FrameKind::Accepted:
        case FrameKind::Working:
            // Open, Accepted and Working carry only their header; any payload is an error.
            return h.payloadLength == 0 ? std::string() : "frame without block carries one";
        case FrameKind::Reply:
            if (h.information > kMaxBlockSize || h.payloadLength > maxEncodedSize(h.information)) {
                return "reply length disagrees with bytes transferred";
            }
            return {};
        default:
            return "unexpected frame kind " + std::to_string(h.kind);
    }
}

OutgoingFrame::OutgoingFrame(FrameHeader h, const void* block, uint32_t length,
                             const KnownZeros& zeros) {
    // Sized for the worst-case encoding, since the real size is known only after encoding.
    const size_t most = sizeof h + maxEncodedSize(length);
    uint8_t* wire = inline_;
    if (most > kInlineBytes) {
        // Allocated once per thread at the size of the largest allowed block and reused for every
        // large frame on that thread; length must therefore not exceed kMaxBlockSize.
        thread_local std::unique_ptr<uint8_t[]> scratch;
        if (!scratch) {
            scratch.reset(new uint8_t[sizeof h + maxEncodedSize(kMaxBlockSize)]);
        }
        wire = scratch.get();
    }
    const size_t encoded = length == 0 ? 0
                                       : encodeBlock(static_cast<const uint8_t*>(block), length,
                                                     wire + sizeof h, zeros);
    h.payloadLength = static_cast<uint32_t>(encoded);
    // The header is written last because payloadLength is known only once the block is encoded.
    std::memcpy(wire, &h, sizeof h);
    size_ = sizeof h + encoded;
    if (wire != inline_) {
        // Copying back into inline_ detaches the frame from the scratch buffer, so the next large
        // frame on this thread cannot overwrite it.
        if (size_ <= kInlineBytes) {
            std::memcpy(inline_, wire, size_);  // a large block with few bytes besides zeros
        } else {
            borrowed_ = wire;
        }
    }
}

OutgoingFrame::OutgoingFrame(OutgoingFrame&& other) noexcept {
    *this = std::move(other);
}

OutgoingFrame& OutgoingFrame::operator=(OutgoingFrame&& other) noexcept {
    heap_ = std::move(other.heap_);
    borrowed_ = other.borrowed_;
    size_ = other.size_;
    // Only inline data must be copied; heap memory moves with heap_ and a borrowed pointer is
    // shared.
    if (!heap_ && borrowed_ == nullptr) {
        std::memcpy(inline_, other.inline_, size_);
    }
    // The source is left with zero messages.
    other.borrowed_ = nullptr;
    other.size_ = 0;
    return *this;
}

void OutgoingFrame::own() {
    if (borrowed_ != nullptr) {
        heap_.reset(new uint8_t[size_]);
        std::memcpy(heap_.get(), borrowed_, size_);
        borrowed_ = nullptr;
    }
}

size_t OutgoingFrame::messageCount() const {
    // Rounds up: 40 bytes give one message, 65537 give two, an empty frame none.
    return (size_ + kMaxMessage - 1) / kMaxMessage;
}

const uint8_t* OutgoingFrame::message(size_t i, size_t* size) const {
    const size_t at = i * kMaxMessage;
    *size = std::min(kMaxMessage, size_ - at);
    return data() + at;
}

bool sendMessages(int fd, const OutgoingFrame& frame, size_t* next, bool dontWait) {
    const size_t count = frame.messageCount();
    while (*next < count) {
        size_t size = 0;
        const uint8_t* p = frame.message(*next, &size);
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // *next still points at the message that did not go, so a later call resumes there.
            if (dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            return false;
        }
        ++*next;  // a message goes whole or not at all
    }
    return true;
}

Message receiveMessage(int fd, uint8_t* buf, bool wantCredentials, bool dontWait) {
    Message m;
    for (;;) {
        iovec iov{buf, kMaxMessage};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        if (wantCredentials) {
            h.msg_control = control;
            h.msg_controllen = sizeof control;
        }
        // MSG_CMSG_CLOEXEC marks any file descriptor passed along close-on-exec.
        const ssize_t r = ::recvmsg(fd, &h, MSG_CMSG_CLOEXEC | (dontWait ? MSG_DONTWAIT : 0));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A negative size is returned with errno from recvmsg; truncated is set when the message
        // did not fit kMaxMessage bytes.
        m.size = r;
        m.truncated = (h.msg_flags & MSG_TRUNC) != 0;
        if (r > 0 && wantCredentials) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    // senderPid stays 0 when no credentials arrived.
                    m.senderPid = cred.pid;
                }
            }
        }
        return m;
    }
}

bool writeAll2(int fd, const void* a, size_t na, const void* b, size_t nb) {
    iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
    int idx = 0;
    // An empty second buffer is left out; with both empty, one zero-length sendmsg ends the loop.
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
        // Skips buffers sent whole and advances into the partly sent one: with na 40, nb 100 and
        // 60 bytes sent, the second buffer resumes 20 bytes in with 80 left.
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
        // MSG_WAITALL can still return short, after a signal or a receive timeout, so the loop
        // continues with the rest.
        ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (r == 0) {
            // errno 0 marks end of stream, so callers can tell it from a timeout or an error.
            errno = 0;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace vexa::ipc
