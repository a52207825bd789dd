// The check that the library file and the driver file carry the same version.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "dll/services.h"

namespace vexa::dll {

// A version text such as "1, 1, 0, 0" as four numbers: blanks are skipped, a comma
// ends a number, each number is read as a decimal integer; at most four numbers are
// taken and missing ones are 0.
std::array<std::uint32_t, 4> parseVersion(std::string_view text);

// Compares the version of <system dir>\<base>.DLL (or <current dir>\<base>.DLL when
// that file exists) with <system dir>\drivers\<base>.SYS over the first `count`
// numbers (all four when `count` is outside 1-4). Result: 0 when they agree or no
// check is possible (no library file in either place); QOR_ERR_NO_DRIVER_FILE,
// QOR_ERR_DLL_VERSION, QOR_ERR_SYS_VERSION or QOR_ERR_VERSION_MISMATCH otherwise.
//
// In a 32-bit process on the 64-bit system the file-system redirection is switched
// off for the calling thread during the check, so the library file compared is the
// native one (<system dir> names System32, not SysWOW64), unless the current
// directory holds a library file.
std::uint32_t checkFileVersions(FileServices& files, std::string_view base, int count);

}  // namespace vexa::dll
