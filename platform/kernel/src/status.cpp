#include "platform/kernel/status.h"

#include <cstdio>

namespace vexa::kernel {

const char* statusName(Status s) {
    switch (s) {
        case Status::Success:
            return "Success";
        case Status::Timeout:
            return "Timeout";
        case Status::Pending:
            return "Pending";
        case Status::NoMoreEntries:
            return "NoMoreEntries";
        case Status::Unsuccessful:
            return "Unsuccessful";
        case Status::NotImplemented:
            return "NotImplemented";
        case Status::InvalidHandle:
            return "InvalidHandle";
        case Status::InvalidParameter:
            return "InvalidParameter";
        case Status::NoSuchDevice:
            return "NoSuchDevice";
        case Status::InvalidDeviceRequest:
            return "InvalidDeviceRequest";
        case Status::MoreProcessingRequired:
            return "MoreProcessingRequired";
        case Status::AccessDenied:
            return "AccessDenied";
        case Status::BufferTooSmall:
            return "BufferTooSmall";
        case Status::ObjectNameInvalid:
            return "ObjectNameInvalid";
        case Status::ObjectNameNotFound:
            return "ObjectNameNotFound";
        case Status::ObjectNameCollision:
            return "ObjectNameCollision";
        case Status::DeletePending:
            return "DeletePending";
        case Status::InsufficientResources:
            return "InsufficientResources";
        case Status::DeviceNotReady:
            return "DeviceNotReady";
        case Status::NotSupported:
            return "NotSupported";
        case Status::Cancelled:
            return "Cancelled";
        case Status::CannotDelete:
            return "CannotDelete";
        case Status::InvalidDeviceState:
            return "InvalidDeviceState";
        case Status::IoDeviceError:
            return "IoDeviceError";
        case Status::DeviceBusy:
            return "DeviceBusy";
    }
    thread_local char text[24];
    std::snprintf(text, sizeof text, "Status(0x%08X)", static_cast<unsigned>(toCode(s)));
    return text;
}

}  // namespace vexa::kernel
