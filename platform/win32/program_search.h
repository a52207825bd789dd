// Programs started by file name, the platform's way (the shell's program
// search): no command interpreter is involved, and the argument reaches the
// program as one word, whatever it holds.
//
// A bare file name ("VexaDiag.exe", "vexadiag") is searched, with the letter
// case ignored, in: the calling program's directory, the system directory of
// the root (<root>/Windows/System32), the Windows directory (<root>/Windows). A
// name without extension gets ".exe". The current directory and PATH are not
// searched. A name with a directory is a platform path (files.h) used as it stands.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/win32/error.h"

namespace vexa::win32 {

// The directories searched for a bare name, in order.
std::vector<std::filesystem::path> programSearchPath(const std::filesystem::path& programDir,
                                                     const std::filesystem::path& root);
std::vector<std::filesystem::path> programSearchPath();

// The file a name starts. kFileNotFound when no such program exists; kInvalidName
// for an empty name.
Result<std::filesystem::path, Error> findProgram(std::string_view name,
                                                 const std::vector<std::filesystem::path>& search);
Result<std::filesystem::path, Error> findProgram(std::string_view name);

// Starts the program found for `name` with exactly one argument (argv[1] =
// `argument`, byte for byte), inheriting the environment; the child is not
// waited for (it is reaped when it ends). The child's process id, or the failure:
// kFileNotFound, kAccessDenied (not executable), kNotEnoughMemory.
Result<pid_t, Error> startProgram(std::string_view name, const std::string& argument);

}  // namespace vexa::win32
