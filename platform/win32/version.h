// Version resources: file version, product name and translations that the build
// stamps into an ELF file (cmake/VersionResource.cmake), read back from any file.
//
// The resource is the content of the ELF section ".vexa_version"; its format,
// all numbers little-endian:
//   u8[4]  magic "VXVR"
//   u16    format (1)
//   u16    T, number of translations; then T x { u16 language, u16 code page }
//   u16    S, number of string tables; then S x {
//            u16 language, u16 code page, u16 N; then N x {
//              u16 name length, name bytes, u16 value length, value bytes } }
// Texts are UTF-8 without terminator. Bytes after the last table are ignored
// (zero padding allowed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace vexa::win32 {

inline constexpr const char* kVersionSection = ".vexa_version";

struct Translation {
    uint16_t language = 0;
    uint16_t codePage = 0;
    friend bool operator==(const Translation&, const Translation&) = default;
};

struct StringTable {
    Translation translation;
    std::vector<std::pair<std::string, std::string>> strings;  // name, value; in stamp order
};

enum class VersionError {
    kUnreadable,     // the file cannot be opened or read
    kNotElf,         // not an ELF file (no version information possible)
    kNoVersionInfo,  // an ELF file without the section
    kMalformed,      // the ELF headers or the section content are broken
};

const char* versionErrorName(VersionError e);

class VersionInfo {
public:
    VersionInfo() = default;
    VersionInfo(std::vector<Translation> translations, std::vector<StringTable> tables);

    // Decodes the section content.
    static Result<VersionInfo, VersionError> decode(std::span<const uint8_t> bytes);
    std::vector<uint8_t> encode() const;

    // "\VarFileInfo\Translation"
    const std::vector<Translation>& translations() const { return translations_; }
    const std::vector<StringTable>& tables() const { return tables_; }

    // "\StringFileInfo\<lang><cp>\<name>"; names compare case-insensitively.
    std::optional<std::string> string(Translation t, std::string_view name) const;

    // The platform's query by sub-block text: "\StringFileInfo\040904b0\FileVersion"
    // (hex digits of either case). nullopt when there is no such value.
    std::optional<std::string> queryString(std::string_view subBlock) const;

    // Replaces (or adds) a string in every table.
    void setString(std::string_view name, std::string_view value);

private:
    std::vector<Translation> translations_;
    std::vector<StringTable> tables_;
};

// Reads the version resource of an ELF file (32- or 64-bit, little-endian).
Result<VersionInfo, VersionError> readVersionInfo(const std::filesystem::path& file);

// The version text the way the platform's users read it: the first translation
// and its "FileVersion" string. Errors as readVersionInfo; kNoVersionInfo also
// when there is no translation or no FileVersion.
Result<std::string, VersionError> readFileVersion(const std::filesystem::path& file);

// Rewrites the section of `file` in place with `info`; the encoded size must not
// exceed the section's size (the rest is zero-filled). kMalformed when it does.
// Meant for copies: a program that has the file mapped would see the change.
Status<VersionError> writeVersionInfo(const std::filesystem::path& file, const VersionInfo& info);

}  // namespace vexa::win32
