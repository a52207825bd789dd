// A process that talks to a board's device file directly, the way the library's
// notification thread does, for the tests of the pending wait. One command per line
// on standard input, one answer line each:
//
//   open PATH   -> "0" or the open error
//   init | exit -> the result field of IOCTL_VEXA_INIT / IOCTL_VEXA_EXIT with this
//                  process's identifier ("call <error>" when the call failed)
//   wait        -> starts IOCTL_VEXA_WAIT_EVENT overlapped: "pending" or "<error>"
//   done        -> "yes" / "no": has the wait completed?
//   result      -> waits for the wait's end: "<error> <bytes> <result field>"
//   close       -> closes the file: "0" or the error
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "driver/vexa_ioctl.h"
#include "platform/win32/devio/device_file.h"

namespace devio = vexa::win32::devio;

int main() {
    std::unique_ptr<devio::DeviceFile> file;
    devio::Overlapped waiting;
    VEXA_WAIT_BLOCK waitBlock{};
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "open") {
            std::string path;
            words >> path;
            devio::OpenMode mode;
            mode.overlapped = true;
            auto opened = devio::DeviceFile::open(path, mode);
            if (opened) {
                file = std::move(opened).value();
                std::printf("0\n");
            } else {
                std::printf("%u\n", static_cast<unsigned>(opened.error()));
            }
        } else if (command == "init" || command == "exit") {
            VEXA_PROCESS_BLOCK block{};
            block.processId = static_cast<std::uint32_t>(getpid());
            std::uint32_t bytes = 0;
            auto sent = file->control(command == "init" ? IOCTL_VEXA_INIT : IOCTL_VEXA_EXIT, &block,
                                      sizeof block, &block, sizeof block, &bytes);
            if (sent) {
                std::printf("%u\n", block.result);
            } else {
                std::printf("call %u\n", static_cast<unsigned>(sent.error()));
            }
        } else if (command == "wait") {
            waitBlock = VEXA_WAIT_BLOCK{};
            waitBlock.processId = static_cast<std::uint32_t>(getpid());
            auto sent = file->controlOverlapped(IOCTL_VEXA_WAIT_EVENT, &waitBlock, sizeof waitBlock,
                                                &waitBlock, sizeof waitBlock, &waiting);
            if (!sent && sent.error() == devio::kIoPending) {
                std::printf("pending\n");
            } else {
                std::printf("%u\n", sent ? 0u : static_cast<unsigned>(sent.error()));
            }
        } else if (command == "done") {
            std::printf("%s\n", waiting.done() ? "yes" : "no");
        } else if (command == "result") {
            std::uint32_t bytes = 0;
            auto outcome = file->overlappedResult(&waiting, &bytes, true);
            std::printf("%u %u %u\n", outcome ? 0u : static_cast<unsigned>(outcome.error()), bytes,
                        waitBlock.result);
        } else if (command == "close") {
            auto closed = file->close();
            std::printf("%u\n", closed ? 0u : static_cast<unsigned>(closed.error()));
        } else {
            std::printf("unknown command\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
