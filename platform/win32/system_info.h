// What the diagnostic report says about the machine: the operating system, the
// processor architecture, physical memory, and files' last-write times in the
// packed local form of the file system's directory entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vexa::win32 {

// Processor architecture numbers of the system information.
inline constexpr std::uint16_t kArchitectureIntel = 0;  // x86
inline constexpr std::uint16_t kArchitectureArm = 5;
inline constexpr std::uint16_t kArchitectureIa64 = 6;
inline constexpr std::uint16_t kArchitectureAmd64 = 9;  // x64
inline constexpr std::uint16_t kArchitectureArm64 = 12;
inline constexpr std::uint16_t kArchitectureUnknown = 0xFFFF;

// The architecture of the machine (not of the calling process: a 32-bit process
// on x64 gets kArchitectureAmd64).
std::uint16_t processorArchitecture();

// The running system in words: the distribution's name (os-release PRETTY_NAME,
// else NAME, else "Linux") and the kernel's release and machine, e.g.
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64".
std::string osDisplayName();

// Total physical memory in bytes; nothing when it cannot be read.
std::optional<std::uint64_t> totalPhysicalMemory();

// A file's last-write time in local time, to the precision of the packed
// date-and-time form (years 1980-2107, even seconds).
struct FileTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
};
// Nothing when the file cannot be read (missing, no permission).
std::optional<FileTime> fileLastWriteTime(const std::filesystem::path& path);

}  // namespace vexa::win32
