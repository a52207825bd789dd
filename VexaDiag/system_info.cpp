/*
 * Gathers the facts the diagnostic report prints about this machine. The system name comes from
 * the os-release file plus the uname fields. Processor details come from registry values under the
 * CentralProcessor key. File versions come from version resources, and when a file has none, from
 * its last-write time. Times are converted to local time with localtime_r, so each result follows
 * the process's time zone.
 */
#include "VexaDiag/system_info.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "platform/win32/registry/registry.h"
#include "platform/win32/version.h"

namespace vexa::diag {
namespace {

constexpr std::uint32_t kValueBytes = 256;

// The PRETTY_NAME of the os-release file, "Linux" without one.
std::string distributionName() {
    // The files are tried in this order, and the first PRETTY_NAME line found wins.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                std::string value = line.substr(12);
                // The first and last characters are dropped when the value starts with a quote:
                // "\"Debian\"" becomes Debian.
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
                    value = value.substr(1, value.size() - 2);
                }
                return value;
            }
        }
    }
    return "Linux";
}

bool lastWrite(const std::filesystem::path& file, std::tm& local) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return false;
    }
    // Only whole seconds of the modification time are used.
    const std::time_t t = st.st_mtim.tv_sec;
    return ::localtime_r(&t, &local) != nullptr;
}

}  // namespace

std::string GetOsDisplayName() {
    struct utsname u {};
    // If uname fails, only the distribution name is returned, without the kernel part.
    if (::uname(&u) != 0) {
        return distributionName();
    }
    return distributionName() + ", " + u.sysname + " " + u.release + " " + u.machine;
}

bool isX64Machine() {
    struct utsname u {};
    return ::uname(&u) == 0 && std::string(u.machine) == "x86_64";
}

std::string processorValue(int n, const char* name) {
    char data[kValueBytes] = {};
    const std::string key = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_string(n);
    win32::HKey handle = win32::kNoKey;
    if (win32::regOpenKey(win32::kHkeyLocalMachine, key, &handle) != win32::RegStatus::kSuccess) {
        return {};
    }
    // One byte is held back so the buffer stays zero-terminated even when the value fills it.
    std::uint32_t bytes = kValueBytes - 1;
    std::uint32_t type = 0;
    const auto read = win32::regQueryValue(handle, name, &type, data, &bytes);
    win32::regCloseKey(handle);
    // A value that exists but is not a string type also gives an empty result.
    if (read != win32::RegStatus::kSuccess || type != win32::kRegSz) {
        return {};
    }
    return std::string(data);
}

int GetFileVersionText(const std::filesystem::path& file, std::string& text) {
    auto version = win32::readFileVersion(file);
    if (version) {
        text = *version;
        return 0;
    }
    std::tm local{};
    if (!lastWrite(file, local)) {
        return -1;
    }
    char hm[16];
    // The fallback text is hour.minute; a write at 9:05 gives "9.05".
    std::snprintf(hm, sizeof hm, "%d.%02d", local.tm_hour, local.tm_min);
    text = hm;
    return 0;
}

int GetFileDateTime(const std::filesystem::path& file, FileDateTime& when) {
    when = {};
    std::tm local{};
    if (file.empty() || !lastWrite(file, local)) {
        return 1;
    }
    when.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    when.month = static_cast<std::uint16_t>(local.tm_mon + 1);
    when.day = static_cast<std::uint16_t>(local.tm_mday);
    when.hour = static_cast<std::uint16_t>(local.tm_hour);
    when.minute = static_cast<std::uint16_t>(local.tm_min);
    // Seconds are rounded down to an even number: 37 becomes 36.
    when.second = static_cast<std::uint16_t>(local.tm_sec / 2 * 2);
    return 0;
}

bool HasProductMark(const std::filesystem::path& file) {
    auto info = win32::readVersionInfo(file);
    if (!info || info->translations().empty()) {
        return false;
    }
    auto product = info->string(info->translations().front(), "ProductName");
    // This is a substring test on the ProductName value of the first translation only.
    return product && product->find("Morvane") != std::string::npos;
}

}  // namespace vexa::diag
