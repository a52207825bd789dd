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

// Connects to a control socket, sends the command and waits for the answer.
Result<CtlAnswer, std::string> sendCtlCommand(const std::string& controlSocket,
                                              const std::vector<std::string>& words);

}  // namespace vexa::ipc
