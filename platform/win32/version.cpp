/*
 * Reads and rewrites a version resource kept as the content of one named section of a
 * little-endian ELF file. locate checks that the file is a regular ELF file and picks the 32- or
 * 64-bit header layout for findSection. findSection walks the section headers and matches their
 * names against the section-name string table. readVersionInfo reads the bytes it finds and
 * VersionInfo::decode parses them with Reader. encode builds the same layout with putU16 and
 * putText, and writeVersionInfo zero-pads the result to the section's size and writes it over the
 * section in place.
 */
#include "platform/win32/version.h"
#include "platform/base/fault_injection.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/base/ascii.h"

namespace vexa::win32 {
namespace fs = std::filesystem;

namespace {

// decode checks these first and encode writes them first; a section with any other format number
// decodes as malformed.
constexpr uint8_t kMagic[4] = {'V', 'X', 'V', 'R'};
constexpr uint16_t kFormat = 1;

// Bounds-checked little-endian reader over the section content.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool u16(uint16_t& v) {
        // pos_ never passes the span's size, so the subtraction cannot wrap, and comparing what
        // remains avoids overflowing pos_ + 2.
        if (bytes_.size() - pos_ < 2)
            return false;
        v = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    // Reads a u16 length and then that many bytes; for example 03 00 'a' 'b' 'c' yields "abc" and
    // advances five bytes. After a failure the position may sit past the length, but every caller
    // abandons the whole decode on false.
    bool text(std::string& s) {
        uint16_t n = 0;
        if (!u16(n) || bytes_.size() - pos_ < n)
            return false;
        s.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    // Must come before any other read: it sets the position to 4 whatever was read before.
    bool magic() {
        if (bytes_.size() < 4 || !std::equal(kMagic, kMagic + 4, bytes_.begin()))
            return false;
        pos_ = 4;
        return true;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Writes the low byte then the high byte, so 0x0104 becomes 04 01, the order Reader::u16
// reassembles.
void putU16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void putText(std::vector<uint8_t>& out, std::string_view s) {
    putU16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// An open file descriptor, closed on every path.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// pread may return fewer bytes than asked, so this loops and retries on EINTR. End of file (0) or
// an error returns false, so a short file never yields partial data.
bool readAt(int fd, uint64_t offset, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

// Where the version section lies in the file.
struct SectionPlace {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Holds the fields of either ELF class widened to 64 bits, so findSection treats both layouts
// alike.
struct SectionHeader {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
};

template <typename Ehdr, typename Shdr>
Result<SectionPlace, VersionError> findSection(int fd, uint64_t fileSize) {
    Ehdr eh{};
    if (!readAt(fd, 0, &eh, sizeof eh))
        return Err{VersionError::kMalformed};
    if (eh.e_shoff == 0)
        return Err{VersionError::kNoVersionInfo};
    // With entries smaller than Shdr, reading a whole Shdr at each entry would run into the next
    // one.
    if (eh.e_shentsize < sizeof(Shdr))
        return Err{VersionError::kMalformed};

    auto header = [&](uint64_t index, SectionHeader& out) {
        // Each entry is bounds-checked against the file size, so a header table pointing past the
        // end fails instead of reading beyond it.
        uint64_t at = eh.e_shoff + index * eh.e_shentsize;
        Shdr sh{};
        if (at > fileSize || fileSize - at < sizeof sh || !readAt(fd, at, &sh, sizeof sh)) {
            return false;
        }
        out = {sh.sh_name, sh.sh_type, sh.sh_offset, sh.sh_size, sh.sh_link};
        return true;
    };

    uint64_t count = eh.e_shnum;
    uint64_t strIndex = eh.e_shstrndx;
    // ELF extended numbering: when e_shnum is 0 the real count is in entry 0's sh_size, and when
    // e_shstrndx is SHN_XINDEX the string table index is in its sh_link.
    if (count == 0 || strIndex == SHN_XINDEX) {
        SectionHeader first;
        if (!header(0, first))
            return Err{VersionError::kMalformed};
        if (count == 0)
            count = first.size;
        if (strIndex == SHN_XINDEX)
            strIndex = first.link;
    }
    if (count == 0)
        return Err{VersionError::kNoVersionInfo};
    // Caps the count by what the file can hold; a 4096-byte file with 64-byte entries allows at
    // most 64. A huge count is rejected before the loop runs.
    if (count > fileSize / eh.e_shentsize || strIndex >= count) {
        return Err{VersionError::kMalformed};
    }

    SectionHeader strings;
    if (!header(strIndex, strings) || strings.offset > fileSize ||
        fileSize - strings.offset < strings.size) {
        return Err{VersionError::kMalformed};
    }
    std::vector<char> names(strings.size);
    if (!names.empty() && !readAt(fd, strings.offset, names.data(), names.size())) {
        return Err{VersionError::kMalformed};
    }
    const std::string_view wanted = kVersionSection;
    for (uint64_t i = 0; i < count; ++i) {
        SectionHeader sh;
        if (!header(i, sh))
            return Err{VersionError::kMalformed};
        // A name offset outside the string table skips that section instead of failing.
        if (sh.name >= names.size())
            continue;
        // strnlen stops at the table's end, so an unterminated last name still stays inside the
        // buffer.
        std::string_view name(names.data() + sh.name,
                              strnlen(names.data() + sh.name, names.size() - sh.name));
        if (name != wanted)
            continue;
        // The first section with the wanted name decides: a wrong type or a range outside the file
        // fails without searching further.
        if (sh.type != SHT_PROGBITS || sh.offset > fileSize || fileSize - sh.offset < sh.size) {
            return Err{VersionError::kMalformed};
        }
        return SectionPlace{sh.offset, sh.size};
    }
    return Err{VersionError::kNoVersionInfo};
}

// Opens `file` and locates its version section.
Result<SectionPlace, VersionError> locate(int fd) {
    // The fstat size of a regular file is the bound that every offset check in findSection uses.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Err{VersionError::kUnreadable};
    if (!S_ISREG(st.st_mode))
        return Err{VersionError::kUnreadable};
    auto size = static_cast<uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT] = {};
    if (size < EI_NIDENT || !readAt(fd, 0, ident, sizeof ident) ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        return Err{VersionError::kNotElf};
    }
    // The headers are read straight into the native structs, and only little-endian files are
    // accepted; others are reported as malformed, not as non-ELF.
    if (ident[EI_DATA] != ELFDATA2LSB)
        return Err{VersionError::kMalformed};
    if (ident[EI_CLASS] == ELFCLASS64)
        return findSection<Elf64_Ehdr, Elf64_Shdr>(fd, size);
    if (ident[EI_CLASS] == ELFCLASS32)
        return findSection<Elf32_Ehdr, Elf32_Shdr>(fd, size);
    return Err{VersionError::kMalformed};
}

// Needs exactly four hex digits of either case; "04b0" gives 0x04b0, that is 1200.
std::optional<uint16_t> parseHex4(std::string_view s) {
    if (s.size() != 4)
        return std::nullopt;
    uint16_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        v = static_cast<uint16_t>(v * 16 + d);
    }
    return v;
}

}  // namespace

const char* versionErrorName(VersionError e) {
    switch (e) {
        case VersionError::kUnreadable:
            return "unreadable";
        case VersionError::kNotElf:
            return "not an ELF file";
        case VersionError::kNoVersionInfo:
            return "no version information";
        case VersionError::kMalformed:
            return "malformed";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

VersionInfo::VersionInfo(std::vector<Translation> translations, std::vector<StringTable> tables)
    : translations_(std::move(translations)), tables_(std::move(tables)) {}

Result<VersionInfo, VersionError> VersionInfo::decode(std::span<const uint8_t> bytes) {
    Reader in(bytes);
    uint16_t format = 0, count = 0;
    if (!in.magic() || !in.u16(format) || format != kFormat || !in.u16(count)) {
        return Err{VersionError::kMalformed};
    }
    // The count comes from the input (at most 65535); a truncated section fails inside the loop
    // rather than here.
    std::vector<Translation> translations(count);
    for (auto& t : translations) {
        if (!in.u16(t.language) || !in.u16(t.codePage))
            return Err{VersionError::kMalformed};
    }
    // count is reused for the number of string tables.
    if (!in.u16(count))
        return Err{VersionError::kMalformed};
    std::vector<StringTable> tables(count);
    for (auto& table : tables) {
        uint16_t n = 0;
        if (!in.u16(table.translation.language) || !in.u16(table.translation.codePage) ||
            !in.u16(n)) {
            return Err{VersionError::kMalformed};
        }
        table.strings.resize(n);
        for (auto& [name, value] : table.strings) {
            if (!in.text(name) || !in.text(value))
                return Err{VersionError::kMalformed};
        }
    }
    // Bytes after the last table are not checked, so the zero padding left by writeVersionInfo
    // decodes without error.
    return VersionInfo(std::move(translations), std::move(tables));
}

std::vector<uint8_t> VersionInfo::encode() const {
    // Emits fields in exactly the order decode reads them, so decoding the output reproduces the
    // translations and tables.
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    putU16(out, kFormat);
    putU16(out, translations_.size());
    for (const auto& t : translations_) {
        putU16(out, t.language);
        putU16(out, t.codePage);
    }
    putU16(out, tables_.size());
    for (const auto& table : tables_) {
        putU16(out, table.translation.language);
        putU16(out, table.translation.codePage);
        putU16(out, table.strings.size());
        for (const auto& [name, value] : table.strings) {
            putText(out, name);
            putText(out, value);
        }
    }
    return out;
}

// Searches every table with this translation; among duplicate names the first one found wins.
std::optional<std::string> VersionInfo::string(Translation t, std::string_view name) const {
    for (const auto& table : tables_) {
        if (!(table.translation == t))
            continue;
        for (const auto& [n, v] : table.strings) {
            if (equalsIgnoreCase(n, name))
                return v;
        }
    }
    return std::nullopt;
}

// For "\StringFileInfo\040904b0\FileVersion" the rest is "040904b0\FileVersion": language 0x0409,
// code page 0x04b0, name "FileVersion".
std::optional<std::string> VersionInfo::queryString(std::string_view subBlock) const {
    constexpr std::string_view prefix = "\\StringFileInfo\\";
    if (subBlock.size() < prefix.size() ||
        !equalsIgnoreCase(subBlock.substr(0, prefix.size()), prefix)) {
        return std::nullopt;
    }
    std::string_view rest = subBlock.substr(prefix.size());
    // Ten characters means eight digits, a backslash and at least one name character, so an empty
    // name is rejected.
    if (rest.size() < 10 || rest[8] != '\\')
        return std::nullopt;
    auto lang = parseHex4(rest.substr(0, 4));
    auto cp = parseHex4(rest.substr(4, 4));
    if (!lang || !cp)
        return std::nullopt;
    return string(Translation{*lang, *cp}, rest.substr(9));
}

// Tables that lack the name get it appended at their end; with no tables at all, nothing changes.
void VersionInfo::setString(std::string_view name, std::string_view value) {
    for (auto& table : tables_) {
        auto it = std::find_if(table.strings.begin(), table.strings.end(),
                               [&](const auto& s) { return equalsIgnoreCase(s.first, name); });
        if (it != table.strings.end()) {
            it->second = value;
        } else {
            table.strings.emplace_back(name, value);
        }
    }
}

Result<VersionInfo, VersionError> readVersionInfo(const fs::path& file) {
    // An injected fault reports the file as unreadable before it is opened.
    if (fault::injected(fault::Site::File)) {
        return Err{VersionError::kUnreadable};
    }
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return Err{VersionError::kUnreadable};
    auto place = locate(fd.get());
    if (!place)
        return Err{place.error()};
    std::vector<uint8_t> bytes(place->size);
    // A failed read here counts as unreadable, while broken headers found by locate count as
    // malformed.
    if (!bytes.empty() && !readAt(fd.get(), place->offset, bytes.data(), bytes.size())) {
        return Err{VersionError::kUnreadable};
    }
    return VersionInfo::decode(bytes);
}

Result<std::string, VersionError> readFileVersion(const fs::path& file) {
    auto info = readVersionInfo(file);
    if (!info)
        return Err{info.error()};
    // Only the first translation is consulted, even when other tables hold a FileVersion.
    if (info->translations().empty())
        return Err{VersionError::kNoVersionInfo};
    auto text = info->string(info->translations().front(), "FileVersion");
    if (!text)
        return Err{VersionError::kNoVersionInfo};
    return *text;
}

Status<VersionError> writeVersionInfo(const fs::path& file, const VersionInfo& info) {
    Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0)
        return Err{VersionError::kUnreadable};
    auto place = locate(fd.get());
    if (!place)
        return Err{place.error()};
    std::vector<uint8_t> bytes = info.encode();
    // Nothing is written when the encoding does not fit.
    if (bytes.size() > place->size)
        return Err{VersionError::kMalformed};
    // Padding to the full section size also overwrites any old bytes past the new end.
    bytes.resize(place->size, 0);
    size_t done = 0;
    // pwrite may write less than asked, so this loops like readAt and retries on EINTR.
    while (done < bytes.size()) {
        ssize_t w = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(place->offset + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return Err{VersionError::kUnreadable};
        done += static_cast<size_t>(w);
    }
    return {};
}

}  // namespace vexa::win32
