// Raw connections to vexa-devhost's sockets, for what the client library never
// sends: hostile, fuzzed and half-closed clients.
//
//   int fd = vexa::test::openRawHandle(socketPath);     // past its Open frame
//   vexa::test::sendControlFrame(fd, 1, code, &block, sizeof block);
//   auto reply = vexa::test::readReplyFrame(fd);         // the next Reply
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ipc/frame.h"

namespace vexa::test {

// A connected socket of `type` (SOCK_SEQPACKET for a handle, SOCK_STREAM for the
// control socket), close-on-exec; -1 when the connection is refused.
int connectSocket(const std::string& path, int type);

// A handle connection past its Open frame; -1 when it cannot connect or the open
// was refused.
int openRawHandle(const std::string& socketPath);

// Sends one Control frame of `length` bytes in and out (blocking).
bool sendControlFrame(int fd, std::uint64_t id, std::uint32_t code, const void* block,
                      std::uint32_t length);

// The next Reply on a raw connection (Accepted and Working frames skipped); none
// when the connection ends first.
std::optional<ipc::FrameHeader> readReplyFrame(int fd);

}  // namespace vexa::test
