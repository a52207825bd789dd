// Wire format between a device handle's client and vexa-devhost, and between
// `vexa-devhost ctl` and a running host. One Unix stream socket per handle; every
// message is a fixed header followed by `payloadLength` bytes.
//
// Client -> host:  Control (one control request), Cancel (cancel one request by id),
//                  CtlCommand (control socket only).
// Host -> client:  Open (result of the open, first frame on every handle), Accepted
//                  (the driver returned from a control request and kept it pending;
//                  sent after that return, so it may also follow the request's
//                  Reply), Reply (completion of one control request), CtlReply
//                  (control socket only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/result.h"

namespace vexa::ipc {

// Status words carried on the wire. The host forwards the driver's own status
// unchanged; these are the values the transport itself produces or checks.
inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusPending = 0x00000103;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusNoSuchDevice = 0xC000000E;
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009A;
inline constexpr uint32_t kStatusDeviceNotConnected = 0xC000009D;
inline constexpr uint32_t kStatusCancelled = 0xC0000120;

inline constexpr uint32_t kFrameMagic = 0x51584556;  // "VEXQ" little-endian

// Largest block a control request may carry in either direction.
inline constexpr uint32_t kMaxBlockSize = 409616;
// Largest payload of a control-socket message (command line or answer text).
inline constexpr uint32_t kMaxCtlPayload = 1u << 20;

enum class FrameKind : uint16_t {
    Open = 1,
    Control = 2,
    Cancel = 3,
    Reply = 4,
    CtlCommand = 5,
    CtlReply = 6,
    Accepted = 7,
};

// Host byte order on both ends (same machine). 40 bytes, no padding.
struct FrameHeader {
    uint32_t magic = kFrameMagic;
    uint16_t kind = 0;
    uint16_t reserved = 0;
    uint64_t requestId = 0;
    uint32_t controlCode = 0;   // Control
    uint32_t inputLength = 0;   // Control: block bytes sent (== payloadLength)
    uint32_t outputLength = 0;  // Control: output buffer size the caller offers
    uint32_t status = 0;        // Open, Reply, CtlReply
    uint32_t information = 0;   // Reply: bytes transferred (== payloadLength)
    uint32_t payloadLength = 0;
};
static_assert(sizeof(FrameHeader) == 40);

inline constexpr size_t kMaxFrameSize = sizeof(FrameHeader) + kMaxBlockSize;
// Payload bytes that travel inside the minimum frame (the largest common block).
inline constexpr uint32_t kInlinePayload = 1288;
inline constexpr size_t kMinFrameSize = sizeof(FrameHeader) + kInlinePayload;

// Checks a header received by the host on a handle socket (Control or Cancel).
// Returns an empty string when acceptable, else what is wrong.
std::string checkClientFrame(const FrameHeader& h);
// Checks a header received by a client on a handle socket (Open, Accepted or Reply).
std::string checkHostFrame(const FrameHeader& h);

// Blocking socket helpers. All return false on EOF or error (errno preserved);
// writes never raise SIGPIPE.
bool writeAll2(int fd, const void* a, size_t na, const void* b, size_t nb);
bool readExact(int fd, void* buf, size_t n);
bool discardExact(int fd, size_t n);

// Sends one handle-socket frame (padded to kMinFrameSize); h.payloadLength
// bytes of `payload`.
bool writeFrame(int fd, const FrameHeader& h, const void* payload);

// Reads the first kMinFrameSize bytes of a handle-socket frame into `start`:
// the header, then the payload's first min(payloadLength, kInlinePayload)
// bytes; the rest of a longer payload follows on the socket. `senderPid`
// (optional) receives the process id of the sender of that message when the
// socket has SO_PASSCRED set (0 when the kernel attached none).
enum class ReadOutcome { Ok, Eof, Error };
ReadOutcome readFrameStart(int fd, uint8_t* start, int32_t* senderPid);

}  // namespace vexa::ipc
