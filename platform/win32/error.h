// Error codes of the user-mode services. The numbers are the platform's own
// error numbers, so a caller that reports a "last error" can pass them on as is.
#pragma once

#include <cstdint>

namespace vexa::win32 {

enum class Error : uint32_t {
    kFileNotFound = 2,
    kPathNotFound = 3,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kNotEnoughMemory = 8,
    kBadFormat = 11,
    kInvalidDrive = 15,
    kNoMoreFiles = 18,
    kInvalidParameter = 87,
    kInvalidName = 123,
    kModNotFound = 126,
    kProcNotFound = 127,
    kAlreadyExists = 183,
    kNoUnicodeTranslation = 1113,
    kNotOwner = 288,
    kResourceTypeNotFound = 1813,
    kTooManyPosts = 298,
    kGeneralFailure = 31,
};

// Short English name of an error, for messages and test output.
const char* errorName(Error e);

}  // namespace vexa::win32
