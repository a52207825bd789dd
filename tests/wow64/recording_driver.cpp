// A driver module that records the control blocks the host hands to the board driver.
//
// The host loads it in place of vexa.sys (`--driver`); its entry point loads the real
// driver named by VEXA_RECORDED_DRIVER, lets that driver fill the driver object, and
// then puts itself in front of the driver's device-control dispatch routine. Every
// control request is written to VEXA_RECORD_FILE as one line before the driver sees it:
//
//     <control code> <input length> <input bytes in hexadecimal>
//
// The process identifier field of the blocks that carry one is written as "pppppppp"
// when it names the process that sent the request (the only value a correct client
// sends), so the records of two client processes compare byte for byte. Blocks over
// 4096 bytes are written as "fnv1a:<64-bit hash>" of their bytes.
//
// Runs on the host's socket workers; the lock guards the record file.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "driver/vexa_ioctl.h"
#include "platform/kernel/driver.h"

namespace {

using vexa::kernel::DeviceObject;
using vexa::kernel::DriverObject;
using vexa::kernel::MajorFunction;
using vexa::kernel::Request;
using vexa::kernel::Status;

vexa::kernel::DispatchRoutine recordedDispatch = nullptr;
std::mutex fileLock;  // guards recordFile
FILE* recordFile = nullptr;

// Offset of the process identifier in the block of each code that carries one.
long processIdOffset(std::uint32_t code) {
    switch (code) {
        case IOCTL_VEXA_INIT:
        case IOCTL_VEXA_EXIT:
        case IOCTL_VEXA_RESET_DEVICE:
            return offsetof(VEXA_PROCESS_BLOCK, processId);
        case IOCTL_VEXA_NOTIFY_INPUT_CHANGE:
            return offsetof(VEXA_NOTIFY_INPUT_BLOCK, processId);
        case IOCTL_VEXA_NOTIFY_ERROR_STATUS:
            return offsetof(VEXA_NOTIFY_ERROR_BLOCK, processId);
        case IOCTL_VEXA_WAIT_EVENT:
            return offsetof(VEXA_WAIT_BLOCK, processId);
        case IOCTL_VEXA_GET_INPUT_CHANGE:
            return offsetof(VEXA_INPUT_CHANGE_BLOCK, processId);
        case IOCTL_VEXA_GET_ERROR_CHANGE:
            return offsetof(VEXA_ERROR_CHANGE_BLOCK, processId);
        default:
            return -1;
    }
}

std::string describe(const Request& request, const std::uint8_t* block, std::size_t length) {
    char head[64];
    std::snprintf(head, sizeof head, "%08x %zu ", request.controlCode(), length);
    std::string line = head;
    if (length > 4096) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::size_t i = 0; i < length; ++i) {
            h = (h ^ block[i]) * 0x100000001b3ull;
        }
        std::snprintf(head, sizeof head, "fnv1a:%016llx", static_cast<unsigned long long>(h));
        return line + head;
    }
    const long pidAt = processIdOffset(request.controlCode());
    std::uint32_t pid = 0;
    const bool pidOk = pidAt >= 0 && static_cast<std::size_t>(pidAt) + 4 <= length &&
                       (std::memcpy(&pid, block + pidAt, 4), pid == request.requestorProcessId());
    for (std::size_t i = 0; i < length; ++i) {
        if (pidOk && i >= static_cast<std::size_t>(pidAt) &&
            i < static_cast<std::size_t>(pidAt) + 4) {
            line += "pp";
            continue;
        }
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", block[i]);
        line += byte;
    }
    return line;
}

Status recordingDispatch(DeviceObject* device, Request& request) {
    if (request.majorFunction() == MajorFunction::DeviceControl && recordFile != nullptr) {
        const std::uint8_t* block = request.systemBuffer();
        const std::size_t length = block != nullptr ? request.inputLength() : 0;
        std::string line = describe(request, block, length);
        std::lock_guard<std::mutex> g(fileLock);
        std::fprintf(recordFile, "%s\n", line.c_str());
        std::fflush(recordFile);
    }
    return recordedDispatch(device, request);
}

}  // namespace

extern "C" Status DriverEntry(DriverObject* driver, const char* registryPath) {
    const char* real = std::getenv("VEXA_RECORDED_DRIVER");
    const char* file = std::getenv("VEXA_RECORD_FILE");
    if (real == nullptr || file == nullptr) {
        std::fprintf(stderr, "recording driver: VEXA_RECORDED_DRIVER and VEXA_RECORD_FILE\n");
        return Status::Unsuccessful;
    }
    void* module = ::dlopen(real, RTLD_NOW | RTLD_LOCAL);
    auto entry = module != nullptr ? reinterpret_cast<vexa::kernel::DriverEntryFunction>(
                                         ::dlsym(module, vexa::kernel::kDriverEntrySymbol))
                                   : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "recording driver: cannot load %s\n", real);
        return Status::Unsuccessful;
    }
    const Status status = entry(driver, registryPath);
    if (status != Status::Success) {
        return status;
    }
    recordFile = std::fopen(file, "a");
    recordedDispatch = driver->dispatch(MajorFunction::DeviceControl);
    driver->setDispatch(MajorFunction::DeviceControl, &recordingDispatch);
    return status;
}
