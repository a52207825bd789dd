// The control socket protocol: one CtlCommand frame whose payload is the
// command's words separated by NUL bytes, answered by one CtlReply frame whose
// status is 0 on success and whose payload is the text to print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vexa::ipc {

struct CtlAnswer {
    uint32_t status = 0;
    std::string text;
};

std::string joinCtlWords(const std::vector<std::string>& words);
std::vector<std::string> splitCtlWords(const std::string& payload);

// How long `ctl` waits for the host to take its command and to answer: above
// the longest command (a board plugged back in is started as at start-up: address
// recognition, up to about 120 s, then the slave listing, up to about 130 s).
inline constexpr int kCtlTimeoutMs = 330000;

// Connects to a control socket, sends the command and waits for the answer, at
// most `timeoutMs` for each step (a host that is stopped or hung).
Result<CtlAnswer, std::string> sendCtlCommand(const std::string& controlSocket,
                                              const std::vector<std::string>& words,
                                              int timeoutMs = kCtlTimeoutMs);

}  // namespace vexa::ipc
