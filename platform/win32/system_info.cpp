/*
 * Answers the diagnostic report's questions from Linux sources: uname for the architecture and
 * kernel, the os-release files for the distribution's name, sysinfo for memory, and stat with
 * localtime_r for a file's write time, narrowed to the packed form. Each function stands alone and
 * keeps no state between calls.
 */
#include "platform/win32/system_info.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string_view>

namespace vexa::win32 {
namespace {

// The value of KEY=VALUE in an os-release file, quotes removed.
std::optional<std::string> osReleaseValue(const std::string& file, std::string_view key) {
    // A file that cannot be opened yields no lines, so the result is nullopt rather than an error.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The size test keeps line[key.size()] in range, and the '=' test stops "NAME" from
        // matching a line such as "NAMES=x".
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=') {
            std::string value = line.substr(key.size() + 1);
            // Quotes go only when both ends match: "\"Debian\"" becomes Debian, while a value
            // opening with '"' and ending with a different character keeps both.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            // An empty value (KEY= or KEY="") is skipped, and a later line with the same key may
            // still match.
            if (!value.empty()) {
                return value;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::uint16_t processorArchitecture() {
    utsname u{};
    if (::uname(&u) != 0) {
        return kArchitectureUnknown;
    }
    const std::string_view machine = u.machine;
    if (machine == "x86_64") {
        return kArchitectureAmd64;
    }
    if (machine == "aarch64" || machine == "arm64") {
        return kArchitectureArm64;
    }
    if (machine == "ia64") {
        return kArchitectureIa64;
    }
    // This test comes after the aarch64 test because "arm64" also starts with "arm"; armv7l lands
    // here.
    if (machine.substr(0, 3) == "arm") {
        return kArchitectureArm;
    }
    // Matches i386 to i686: four characters, 'i', any second character, then "86".
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
        return kArchitectureIntel;
    }
    return kArchitectureUnknown;
}

std::string osDisplayName() {
    std::optional<std::string> name;
    // The first file giving either key wins, so /usr/lib is read only when /etc gives neither.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        name = osReleaseValue(file, "PRETTY_NAME");
        if (!name) {
            name = osReleaseValue(file, "NAME");
        }
        if (name) {
            break;
        }
    }
    std::string text = name.value_or("Linux");
    utsname u{};
    if (::uname(&u) == 0) {
        text += std::string(", ") + u.sysname + " " + u.release + " " + u.machine;
    }
    return text;
}

std::optional<std::uint64_t> totalPhysicalMemory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) {
        return std::nullopt;
    }
    // totalram counts mem_unit-sized units: 4194304 units of 4096 bytes give 17179869184 bytes.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<FileTime> fileLastWriteTime(const std::filesystem::path& path) {
    struct stat st {};
    // A directory or other non-regular file gives nothing, as a missing file does.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const std::time_t written = st.st_mtim.tv_sec;
    std::tm local{};
    if (::localtime_r(&written, &local) == nullptr) {
        return std::nullopt;
    }
    FileTime t;
    // The packed form holds years 1980 to 2107 and seconds in steps of two.
    t.year = static_cast<std::uint16_t>(std::clamp(local.tm_year + 1900, 1980, 2107));
    t.month = static_cast<std::uint16_t>(local.tm_mon + 1);
    t.day = static_cast<std::uint16_t>(local.tm_mday);
    t.hour = static_cast<std::uint16_t>(local.tm_hour);
    t.minute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second's 60 is capped at 59, then rounded down to even: 59 becomes 58.
    t.second = static_cast<std::uint16_t>(std::min(local.tm_sec, 59) / 2 * 2);
    return t;
}

}  // namespace vexa::win32
