/*
 * Maps each named value of the Error enumeration to a short lowercase English phrase, with one
 * fallback text for every other number.
 */
#include "platform/win32/error.h"

namespace vexa::win32 {

// One case per enumerator, so a value added to Error in error.h needs a matching case here or it
// gets the fallback text.
const char* errorName(Error e) {
    switch (e) {
        case Error::kFileNotFound:
            return "file not found";
        case Error::kPathNotFound:
            return "path not found";
        case Error::kAccessDenied:
            return "access denied";
        case Error::kInvalidHandle:
            return "invalid handle";
        case Error::kNotEnoughMemory:
            return "not enough memory";
        case Error::kBadFormat:
            return "bad format";
        case Error::kInvalidDrive:
            return "invalid drive";
        case Error::kNoMoreFiles:
            return "no more files";
        case Error::kInvalidParameter:
            return "invalid parameter";
        case Error::kInvalidName:
            return "invalid name";
        case Error::kModNotFound:
            return "module not found";
        case Error::kProcNotFound:
            return "procedure not found";
        case Error::kAlreadyExists:
            return "already exists";
        case Error::kNoUnicodeTranslation:
            return "no unicode translation";
        case Error::kNotOwner:
            return "not owner";
        case Error::kResourceTypeNotFound:
            return "resource type not found";
        case Error::kTooManyPosts:
            return "too many posts";
        case Error::kGeneralFailure:
            return "general failure";
    }
    // Reached by any number cast into Error that has no enumerator, such as the device layer's
    // kIoPending (997) or the 995 that errorFromStatus gives for a cancelled request.
    return "unknown error";
}

}  // namespace vexa::win32
