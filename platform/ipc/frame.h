// Wire format between a device handle's client and vexa-devhost, and between
// `vexa-devhost ctl` and a running host.
//
// Handle sockets are Unix SOCK_SEQPACKET sockets, one per open handle. A frame
// is one message: the 40-byte header followed by the encoded block (see
// block_codec.h; its zeros are not sent). An encoded block longer than one
// message holds continues in the messages that follow it on the same socket,
// raw encoded bytes up to payloadLength in all; a writer sends all messages of a
// frame before any message of another frame.
//
// Client -> host:  Control (one control request), Cancel (cancel one request by id).
// Host -> client:  Open (result of the open, the first frame on every handle but
//                  Working frames of the open), Accepted (the driver returned from a
//                  control request and kept it pending; sent after that return, so
//                  it may also follow the request's Reply), Working (a control
//                  request, or with request id 0 the open, is still running in the
//                  driver: sent every kWorkingIntervalMs while it runs), Reply
//                  (completion of one control request).
//
// The control socket is a stream: one CtlCommand frame (header and the command's
// words, not encoded) answered by one CtlReply frame.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/ipc/block_codec.h"

namespace vexa::ipc {

// Status words carried on the wire. The host forwards the driver's own status
// unchanged; these are the values the transport itself produces or checks.
inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusPending = 0x00000103;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusNoSuchDevice = 0xC000000E;
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009A;
inline constexpr uint32_t kStatusDeviceNotConnected = 0xC000009D;
inline constexpr uint32_t kStatusIoTimeout = 0xC00000B5;
inline constexpr uint32_t kStatusCancelled = 0xC0000120;

inline constexpr uint32_t kFrameMagic = 0x51584556;  // "VEXQ" little-endian

// Largest block a control request may carry in either direction.
inline constexpr uint32_t kMaxBlockSize = 409616;
// Largest payload of a control-socket message (command line or answer text).
inline constexpr uint32_t kMaxCtlPayload = 1u << 20;
// Largest command a client may send on the control socket (its words).
inline constexpr uint32_t kMaxCtlCommand = 64u << 10;
// Largest message on a handle socket, header included.
inline constexpr size_t kMaxMessage = 65536;

// The host sends a Working frame this often for a request that runs in the
// driver; a client hears nothing about a request it has sent for
// kAnswerTimeoutMs only when the host does not answer at all.
inline constexpr int kWorkingIntervalMs = 2000;

enum class FrameKind : uint16_t {
    Open = 1,
    Control = 2,
    Cancel = 3,
    Reply = 4,
    CtlCommand = 5,
    CtlReply = 6,
    Accepted = 7,
    Working = 8,
};

// FrameHeader::flags of a Reply: the request completed before the driver's
// dispatch returned (no Accepted frame follows).
inline constexpr uint16_t kFlagSynchronous = 0x0001;

// Host byte order on both ends (same machine). 40 bytes, no padding.
struct FrameHeader {
    uint32_t magic = kFrameMagic;
    uint16_t kind = 0;
    uint16_t flags = 0;
    uint64_t requestId = 0;
    uint32_t controlCode = 0;    // Control
    uint32_t inputLength = 0;    // Control: block bytes sent (decoded)
    uint32_t outputLength = 0;   // Control: output buffer size the caller offers
    uint32_t status = 0;         // Open, Reply, CtlReply
    uint32_t information = 0;    // Reply: bytes transferred (decoded)
    uint32_t payloadLength = 0;  // bytes that follow the header (encoded on handle sockets)
};
static_assert(sizeof(FrameHeader) == 40);
static_assert(offsetof(FrameHeader, requestId) == 8);
static_assert(offsetof(FrameHeader, payloadLength) == 36);

// Checks a header received by the host on a handle socket (Control or Cancel).
// Returns an empty string when acceptable, else what is wrong.
std::string checkClientFrame(const FrameHeader& h);
// Checks a header received by a client on a handle socket.
std::string checkHostFrame(const FrameHeader& h);

// ---- handle sockets (SOCK_SEQPACKET) ----

// A frame ready to be sent: its header and encoded block, cut into messages.
// Built once, then sent at once (sendMessages) or kept for later (own(), then
// queued). A large frame is encoded into its thread's scratch buffer and stays
// there until own() copies it: on one thread, a large frame must be sent or
// owned before the next one is built.
class OutgoingFrame {
public:
    OutgoingFrame() = default;
    // Encodes `length` bytes of `block` (may be null when length is 0) and sets
    // h.payloadLength; `zeros` is not read (block_codec.h).
    OutgoingFrame(FrameHeader h, const void* block, uint32_t length, const KnownZeros& zeros = {});
    OutgoingFrame(OutgoingFrame&& other) noexcept;
    OutgoingFrame& operator=(OutgoingFrame&& other) noexcept;

    // Makes the frame independent of the thread's scratch buffer.
    void own();

    size_t messageCount() const;
    // Message i: pointer and size.
    const uint8_t* message(size_t i, size_t* size) const;
    size_t bytes() const { return size_; }
    // Memory the frame holds besides its own object (its copy once owned).
    size_t heapBytes() const { return heap_ ? size_ : 0; }

private:
    const uint8_t* data() const { return heap_ ? heap_.get() : borrowed_ ? borrowed_ : inline_; }
    // Header + encoded block: small frames in place, others in the thread's
    // scratch buffer (borrowed_) or, once owned, on the heap.
    static constexpr size_t kInlineBytes = 1536;
    uint8_t inline_[kInlineBytes];
    const uint8_t* borrowed_ = nullptr;
    std::unique_ptr<uint8_t[]> heap_;
    size_t size_ = 0;
};

// Sends messages [*next, count) of `frame`. Blocking sockets wait; with
// `dontWait` a full socket stops the sending with *next at the first message not
// sent and returns true. False on an error (errno set); never raises SIGPIPE.
bool sendMessages(int fd, const OutgoingFrame& frame, size_t* next, bool dontWait);

// One message read from a handle socket.
struct Message {
    ssize_t size = 0;       // > 0: bytes; 0: end of stream; < 0: error (errno)
    int32_t senderPid = 0;  // with SO_PASSCRED set, the sending process
    bool truncated = false;
};
// Reads one message into `buf` (capacity kMaxMessage). Retries on EINTR. With
// `dontWait`, an empty socket gives size < 0 and errno EAGAIN at once.
Message receiveMessage(int fd, uint8_t* buf, bool wantCredentials, bool dontWait = false);

// ---- stream sockets (control socket) ----

// Blocking helpers. All return false on EOF or error (errno preserved); writes
// never raise SIGPIPE.
bool writeAll2(int fd, const void* a, size_t na, const void* b, size_t nb);
bool readExact(int fd, void* buf, size_t n);

}  // namespace vexa::ipc
