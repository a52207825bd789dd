// What the diagnostic report says about this PC and the system's files: the
// operating system's name, the processor keys of the registry, file versions and
// last-write times. Plain functions: any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vexa::diag {

// The running system: distribution and kernel, e.g.
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64".
std::string GetOsDisplayName();
// True on a 64-bit x86 processor (the original's x64 architecture).
bool isX64Machine();

// The text of `HARDWARE\DESCRIPTION\System\CentralProcessor\<n>` value `name`
// under HKEY_LOCAL_MACHINE (at most 255 bytes); empty when missing.
std::string processorValue(int n, const char* name);

// 0 and the file's version text: the FileVersion of its version resource (first
// translation), else the hour and minute of its last write ("9.05"). -1 when the
// file has neither a version resource nor can be opened.
int GetFileVersionText(const std::filesystem::path& file, std::string& text);

struct FileDateTime {
    std::uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// The file's last write in local time, at the two-second resolution of the packed
// date-and-time form. 0 on success, 1 when the file cannot be opened (all fields 0).
int GetFileDateTime(const std::filesystem::path& file, FileDateTime& when);

// True when the ProductName of the file's version resource (first translation)
// contains "Morvane".
bool HasProductMark(const std::filesystem::path& file);

}  // namespace vexa::diag
