/*
 * Tests reading, decoding and rewriting the version information stamped into ELF libraries, and
 * the command-line tool built on it. STAMPED64, STAMPED32, UNSTAMPED and VERSION_TOOL are paths
 * given by the build. readVersionInfo yields a VersionInfo whose translations and string lookups
 * are checked, and readFileVersion reads FileVersion directly. Failures come as VersionError
 * values, named through versionErrorName in messages. Rewrites go through setString and
 * writeVersionInfo and are read back from the file.
 */
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/win32/version.h"
#include "tests/win32/temp_dir.h"

namespace vexa::win32 {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

const Translation kJapanese{0x0411, 0x04b0};
const Translation kEnglish{0x0409, 0x04b0};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<char> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& p, const std::vector<char>& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

// Runs a command; returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return {-1, out};
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The translation part of a query matches regardless of case (040904B0), and so do key names
// (productname). A key missing from its table, a translation not in the file, non-hex digits and
// the VarFileInfo path all give nullopt.
TEST(VersionResource, StampedLibraryAnswersTranslationsAndStrings) {
    auto info = readVersionInfo(STAMPED64);
    ASSERT_TRUE(info.ok()) << versionErrorName(info.error());
    EXPECT_EQ(info->translations(), (std::vector<Translation>{kJapanese, kEnglish}));

    struct Case {
        const char* query;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"\\StringFileInfo\\041104b0\\FileVersion", "1, 1, 0, 0"},
        {"\\StringFileInfo\\040904B0\\productname", "MorvaneQORNET テスト"},
        {"\\StringFileInfo\\040904b0\\ProductVersion", "1, 1, 0, 0"},
        {"\\StringFileInfo\\041104b0\\FileDescription", "stamped test library"},
        {"\\StringFileInfo\\041104b0\\Comments", "two tables"},
        {"\\StringFileInfo\\041104b0\\CompanyName", std::nullopt},
        {"\\StringFileInfo\\040704b0\\FileVersion", std::nullopt},
        {"\\StringFileInfo\\0411xxxx\\FileVersion", std::nullopt},
        {"\\VarFileInfo\\Translation", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(info->queryString(c.query), c.expected) << c.query;

    auto version = readFileVersion(STAMPED64);
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(*version, "1, 1, 0, 0");
}

TEST(VersionResource, ThirtyTwoBitElfFile) {
    if (std::string(STAMPED32).empty())
        GTEST_SKIP() << "no -m32 tool chain";
    std::vector<char> bytes = readAll(STAMPED32);
    ASSERT_GT(bytes.size(), 5u);
    // Byte 4 of the ELF identification is the file class, and value 1 marks a 32-bit file. This
    // confirms the build really produced one.
    ASSERT_EQ(bytes[4], 1) << "not an ELFCLASS32 file";
    auto info = readVersionInfo(STAMPED32);
    ASSERT_TRUE(info.ok()) << versionErrorName(info.error());
    EXPECT_EQ(info->translations(), (std::vector<Translation>{kEnglish}));
    EXPECT_EQ(info->string(kEnglish, "FileVersion"), "1, 2, 3, 4");
    EXPECT_EQ(info->string(kEnglish, "ProductName"), "MorvaneQORNET 32");
}

TEST(VersionResource, FilesWithoutVersionInformation) {
    TempDir dir;
    // The text is long enough to hold an ELF identification, so it is rejected for its content,
    // which gives kNotElf.
    fs::path text = dir.file("notes.txt", "plain text, long enough to hold an ELF identification");
    std::vector<char> stamped = readAll(STAMPED64);
    // The first 200 bytes of a real library are expected to give kMalformed rather than kNotElf.
    writeAll(dir.path() / "truncated.so",
             std::vector<char>(stamped.begin(), stamped.begin() + 200));
    // The section content with a broken magic.
    std::vector<char> corrupt = stamped;
    std::string_view view(corrupt.data(), corrupt.size());
    // Only the first occurrence of the marker is changed, one byte, and the result must be
    // reported as kMalformed.
    size_t at = view.find("VXVR");
    ASSERT_NE(at, std::string_view::npos);
    corrupt[at] = 'X';
    writeAll(dir.path() / "corrupt.so", corrupt);

    struct Case {
        fs::path file;
        VersionError expected;
    };
    // A directory counts as unreadable. readFileVersion must report the same error as
    // readVersionInfo for every case.
    const Case cases[] = {
        {UNSTAMPED, VersionError::kNoVersionInfo},
        {text, VersionError::kNotElf},
        {dir.path() / "missing.so", VersionError::kUnreadable},
        {dir.path(), VersionError::kUnreadable},
        {dir.path() / "truncated.so", VersionError::kMalformed},
        {dir.path() / "corrupt.so", VersionError::kMalformed},
    };
    for (const Case& c : cases) {
        auto r = readVersionInfo(c.file);
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_EQ(r.error(), c.expected) << c.file << ": " << versionErrorName(r.error());
        auto v = readFileVersion(c.file);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error(), c.expected);
    }
}

// Every prefix shorter than the full encoding, including the empty one, must be rejected. Sixteen
// zero bytes after it are accepted, and string() matches the key regardless of case.
TEST(VersionResource, DecodeRejectsEveryTruncation) {
    VersionInfo info({kJapanese, kEnglish}, {{kJapanese, {{"FileVersion", "1, 1, 0, 0"}}},
                                             {kEnglish, {{"FileVersion", "1, 1, 0, 0"}}}});
    std::vector<uint8_t> bytes = info.encode();
    for (size_t n = 0; n < bytes.size(); ++n) {
        auto r = VersionInfo::decode(std::span(bytes.data(), n));
        EXPECT_FALSE(r.ok()) << "length " << n;
    }
    bytes.resize(bytes.size() + 16, 0);  // zero padding after the tables is allowed
    auto full = VersionInfo::decode(bytes);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->string(kEnglish, "fileversion"), "1, 1, 0, 0");
}

// Works on a copy so the built library stays as it is. A value too large to fit makes the write
// fail, and the file must stay byte-for-byte as before.
TEST(VersionResource, RestampInPlace) {
    TempDir dir;
    fs::path copy = dir.path() / "copy.so";
    fs::copy_file(STAMPED64, copy);
    auto info = readVersionInfo(copy);
    ASSERT_TRUE(info.ok());
    info->setString("FileVersion", "1, 2, 0, 0");
    ASSERT_TRUE(writeVersionInfo(copy, *info).ok());
    auto version = readFileVersion(copy);
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(*version, "1, 2, 0, 0");

    std::vector<char> before = readAll(copy);
    info->setString("FileVersion", std::string(4000, '9'));
    auto tooBig = writeVersionInfo(copy, *info);
    ASSERT_FALSE(tooBig.ok());
    EXPECT_EQ(readAll(copy), before);
}

// The tool exits with 0 on success, 1 for a file without version information and 2 when no file is
// given. --translations prints each pair as lower-case hex in file order, and --set rewrites the
// copy in place.
TEST(VersionTool, PrintsStringsAndExitCodes) {
    const std::string tool = VERSION_TOOL;
    auto [status, out] = run(tool + " " + STAMPED64);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "FileDescription: stamped test library\n"
              "FileVersion: 1, 1, 0, 0\n"
              "ProductName: MorvaneQORNET テスト\n"
              "ProductVersion: 1, 1, 0, 0\n"
              "Comments: two tables\n");
    EXPECT_EQ(run(tool + " --translations " + STAMPED64).second, "0411 04b0\n0409 04b0\n");
    EXPECT_EQ(run(tool + " " + UNSTAMPED + " 2>/dev/null").first, 1);
    EXPECT_EQ(run(tool + " 2>/dev/null").first, 2);

    TempDir dir;
    fs::path copy = dir.path() / "copy.so";
    fs::copy_file(STAMPED64, copy);
    EXPECT_EQ(run(tool + " --set FileVersion '1, 1, 9, 0' " + copy.string()).first, 0);
    EXPECT_EQ(readFileVersion(copy).valueOr(""), "1, 1, 9, 0");
}

}  // namespace
}  // namespace vexa::win32
