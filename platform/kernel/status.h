// Status: the 32-bit outcome of every kernel call and of every request. The codes
// keep the platform's numeric values, so a value logged or carried in a frame reads
// the same everywhere. Negative values (severity error) and the warning range
// 0x80000000-0xBFFFFFFF are failures; 0 and the informational values are success.
#pragma once

#include <cstdint>

namespace vexa::kernel {

enum class Status : std::int32_t {
    Success = 0x00000000,
    Timeout = 0x00000102,  // a timed wait ran out (success class, as on the platform)
    Pending = 0x00000103,
    NoMoreEntries = static_cast<std::int32_t>(0x8000001A),
    Unsuccessful = static_cast<std::int32_t>(0xC0000001),
    NotImplemented = static_cast<std::int32_t>(0xC0000002),
    InvalidHandle = static_cast<std::int32_t>(0xC0000008),
    InvalidParameter = static_cast<std::int32_t>(0xC000000D),
    NoSuchDevice = static_cast<std::int32_t>(0xC000000E),
    InvalidDeviceRequest = static_cast<std::int32_t>(0xC0000010),
    MoreProcessingRequired = static_cast<std::int32_t>(0xC0000016),
    AccessDenied = static_cast<std::int32_t>(0xC0000022),
    BufferTooSmall = static_cast<std::int32_t>(0xC0000023),
    ObjectNameInvalid = static_cast<std::int32_t>(0xC0000033),
    ObjectNameNotFound = static_cast<std::int32_t>(0xC0000034),
    ObjectNameCollision = static_cast<std::int32_t>(0xC0000035),
    DeletePending = static_cast<std::int32_t>(0xC0000056),
    InsufficientResources = static_cast<std::int32_t>(0xC000009A),
    DeviceNotReady = static_cast<std::int32_t>(0xC00000A3),
    NotSupported = static_cast<std::int32_t>(0xC00000BB),
    Cancelled = static_cast<std::int32_t>(0xC0000120),
    CannotDelete = static_cast<std::int32_t>(0xC0000121),
    InvalidDeviceState = static_cast<std::int32_t>(0xC0000184),
    IoDeviceError = static_cast<std::int32_t>(0xC0000185),
    DeviceBusy = static_cast<std::int32_t>(0x80000011),
};

// True for success and informational codes (the platform's "success" test).
constexpr bool isSuccess(Status s) {
    return static_cast<std::int32_t>(s) >= 0;
}

constexpr std::int32_t toCode(Status s) {
    return static_cast<std::int32_t>(s);
}

// Symbolic name of a known code ("Success", "Cancelled", ...), or "Status(0x........)"
// rendered into a thread-local buffer for any other value.
const char* statusName(Status s);

}  // namespace vexa::kernel
