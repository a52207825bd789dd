/*
 * Decides whether the library file and the driver file carry matching versions. checkFileVersions
 * takes the library file from the current directory when it is there, otherwise from the system
 * directory, and takes the driver file from the drivers subdirectory. It asks FileServices whether
 * each file exists and for its version text, turns both texts into four numbers with parseVersion
 * and compares the first count of them. NativeSystemDirectory keeps redirection switched off for a
 * 32-bit process's thread from its construction until the check returns.
 */
#include "dll/version_check.h"

#include <string>

#include "dll/vexa.h"

namespace vexa::dll {

std::array<std::uint32_t, 4> parseVersion(std::string_view text) {
    std::array<std::uint32_t, 4> numbers{};
    std::size_t taken = 0;
    std::string current;
    auto finish = [&] {
        if (taken < numbers.size()) {
            std::uint32_t value = 0;  // modulo 2^32, like the digits of an overlong number
            std::size_t i = 0;
            if (i < current.size() && (current[i] == '+' || current[i] == '-')) {
                ++i;
            }
            for (; i < current.size() && current[i] >= '0' && current[i] <= '9'; ++i) {
                value = value * 10 + static_cast<std::uint32_t>(current[i] - '0');
            }
            // A leading '+' or '-' is skipped, and the digits stop at the first other character:
            // "-1" gives 4294967295 and "2a7" gives 2. An empty field still counts, so "1,,3"
            // gives 1, 0, 3, 0.
            numbers[taken++] = (!current.empty() && current[0] == '-') ? 0u - value : value;
        }
        current.clear();
    };
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            continue;
        }
        if (c == ',') {
            finish();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        finish();
    }
    return numbers;
}

namespace {

// Redirection of a 32-bit process switched off for the calling thread while the
// check runs, so that the system directory names the native one.
class NativeSystemDirectory {
public:
    // Only a WOW64 process switches redirection off; earlier_ keeps the state that
    // disableRedirection reported, and the destructor restores it only if the switch succeeded.
    explicit NativeSystemDirectory(FileServices& files) : files_(files) {
        if (files_.isWow64Process()) {
            disabled_ = files_.disableRedirection(earlier_);
        }
    }
    ~NativeSystemDirectory() {
        if (disabled_) {
            files_.revertRedirection(earlier_);
        }
    }
    NativeSystemDirectory(const NativeSystemDirectory&) = delete;
    NativeSystemDirectory& operator=(const NativeSystemDirectory&) = delete;

private:
    FileServices& files_;
    Handle earlier_ = 0;
    bool disabled_ = false;
};

}  // namespace

std::uint32_t checkFileVersions(FileServices& files, std::string_view base, int count) {
    const std::string systemDir = files.systemDirectory().value_or(std::string());
    const NativeSystemDirectory native(files);
    std::string libraryPath = systemDir + "\\" + std::string(base) + ".DLL";
    const std::string driverPath = systemDir + "\\drivers\\" + std::string(base) + ".SYS";

    std::string localPath;
    if (auto current = files.currentDirectory()) {
        localPath = *current + "\\" + std::string(base) + ".DLL";
    }
    // Without a current directory, neither library path is tested for existence, so the check goes
    // straight on to the driver file and the version reads.
    if (!localPath.empty()) {
        if (files.fileExists(localPath)) {
            libraryPath = localPath;
        } else if (!files.fileExists(libraryPath)) {
            return QOR_OK;
        }
    }
    if (!files.fileExists(driverPath)) {
        return QOR_ERR_NO_DRIVER_FILE;
    }
    const FileServices::VersionText library = files.fileVersion(libraryPath);
    if (!library.readable) {
        return QOR_ERR_DLL_VERSION;
    }
    const FileServices::VersionText driver = files.fileVersion(driverPath);
    if (!driver.readable) {
        return QOR_ERR_SYS_VERSION;
    }
    const auto libraryVersion = parseVersion(library.text);
    const auto driverVersion = parseVersion(driver.text);
    // With count 2, only the first two numbers are compared, so "1,1,0,0" and "1,1,5,0" agree;
    // with count 0 or 5, all four are compared.
    const int compared = (count >= 1 && count <= 4) ? count : 4;
    for (int i = 0; i < compared; ++i) {
        if (libraryVersion[i] != driverVersion[i]) {
            return QOR_ERR_VERSION_MISMATCH;
        }
    }
    return QOR_OK;
}

}  // namespace vexa::dll
