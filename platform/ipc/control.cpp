/*
 * Client side of the control socket: a word list becomes a NUL-separated payload and back, and
 * sendCtlCommand opens its own stream connection for each call, sends one CtlCommand frame and
 * reads one CtlReply frame before closing it.
 */
#include "platform/ipc/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"

namespace vexa::ipc {

std::string joinCtlWords(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i != 0) {
            // NUL goes only between words, so {"a","b"} becomes "a\0b" (3 bytes) with no trailing
            // separator.
            out.push_back('\0');
        }
        out += words[i];
    }
    return out;
}

std::vector<std::string> splitCtlWords(const std::string& payload) {
    std::vector<std::string> words;
    // An empty payload gives no words at all, not one empty word.
    if (payload.empty()) {
        return words;
    }
    size_t start = 0;
    for (;;) {
        size_t end = payload.find('\0', start);
        // With no further NUL, npos as the length takes the rest; "a\0\0b" yields "a", "" and "b".
        words.push_back(payload.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return words;
        }
        start = end + 1;
    }
}

Result<CtlAnswer, std::string> sendCtlCommand(const std::string& controlSocket,
                                              const std::vector<std::string>& words,
                                              int timeoutMs) {
    sockaddr_un addr{};
    if (controlSocket.size() >= sizeof addr.sun_path) {
        return Err{std::string("control socket path too long")};
    }
    std::string payload = joinCtlWords(words);
    if (payload.size() > kMaxCtlCommand) {
        return Err{std::string("command too long")};
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Err{std::string("socket: ") + std::strerror(errno)};
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, controlSocket.c_str(), controlSocket.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        const int e = errno;
        ::close(fd);
        // Refusal by permissions gets a description of the directory or socket in the way; any
        // other failure means no host.
        if (e == EACCES || e == EPERM) {
            return Err{describeRefusedSocket(controlSocket)};
        }
        return Err{"no host is running for this root (" + controlSocket + ": " + std::strerror(e) +
                   ")"};
    }
    // Milliseconds split into seconds and microseconds: 2500 ms gives {2, 500000}, applied to each
    // send and receive call.
    const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    FrameHeader h;
    h.kind = static_cast<uint16_t>(FrameKind::CtlCommand);
    h.payloadLength = static_cast<uint32_t>(payload.size());
    FrameHeader r;
    std::string text;
    // The chain stops at the first failure; the reply must carry the magic, be a CtlReply and stay
    // within kMaxCtlPayload before any payload byte is read.
    bool ok = writeAll2(fd, &h, sizeof h, payload.data(), payload.size()) &&
              readExact(fd, &r, sizeof r) && r.magic == kFrameMagic &&
              static_cast<FrameKind>(r.kind) == FrameKind::CtlReply &&
              r.payloadLength <= kMaxCtlPayload;
    if (ok) {
        text.resize(r.payloadLength);
        ok = readExact(fd, text.data(), text.size());
    }
    // errno is taken before close can change it; readExact clears it on end of stream, so EAGAIN
    // here means the timeout expired.
    const int e = errno;
    ::close(fd);
    if (!ok && (e == EAGAIN || e == EWOULDBLOCK)) {
        char limitText[32];
        // %g prints the default 330000 ms as "330 s".
        std::snprintf(limitText, sizeof limitText, "%g s", timeoutMs / 1000.0);
        return Err{"the host did not answer within " + std::string(limitText) + " (" +
                   controlSocket + ")"};
    }
    if (!ok) {
        return Err{std::string("the host closed the control connection without an answer")};
    }
    return CtlAnswer{r.status, std::move(text)};
}

}  // namespace vexa::ipc
