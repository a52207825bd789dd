// The shell's program services (program search, the text viewer's mapping, the
// program of a document, starting without a shell) and the machine information
// the diagnostic report uses (file times, system, memory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/win32/shell.h"
#include "platform/win32/system_info.h"
#include "tests/win32/temp_dir.h"

namespace vexa::win32 {
namespace {

namespace fs = std::filesystem;

// An executable file with `body` as a /bin/sh script.
fs::path script(const test::TempDir& dir, const std::string& relative, const std::string& body) {
    // owner_all grants read, write and execute to the owner and clears every other bit. That makes
    // the script runnable, which the program lookups and starts here depend on.
    const fs::path p = dir.file(relative, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// The fixture lays out a root with two programs and one non-executable file in System32. It puts
// two text viewers in a bin directory used as PATH, and one viewer outside PATH.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        script(dir, "root/Windows/System32/VexaDiag.exe", "exit 0\n");
        script(dir, "root/Windows/System32/VexaInitSet.exe", "exit 0\n");
        dir.file("root/Windows/System32/readme.txt");  // not a program
        script(dir, "bin/mousepad", "exit 0\n");
        script(dir, "bin/gedit", "exit 0\n");
        script(dir, "viewer/myview", "exit 0\n");
    }
    // Builds the lookup that stands in for the environment. VEXA_ROOT is the fixture root, PATH
    // holds bin and a directory that does not exist, and VEXA_TEXT_VIEWER exists only when a
    // viewer is given. The lambda captures this and reads the members, so each call to env
    // overwrites what earlier lookups return.
    EnvLookup env(const char* viewer = nullptr) {
        root_ = (dir.path() / "root").string();
        path_ = (dir.path() / "bin").string() + ":/nonexistent";
        viewer_ = viewer != nullptr ? viewer : "";
        return [this](std::string_view name) -> std::optional<std::string> {
            if (name == "VEXA_ROOT") {
                return root_;
            }
            if (name == "PATH") {
                return path_;
            }
            if (name == "VEXA_TEXT_VIEWER" && !viewer_.empty()) {
                return viewer_;
            }
            return std::nullopt;
        };
    }

    test::TempDir dir;
    std::string root_;
    std::string path_;
    std::string viewer_;
};

TEST_F(ShellTest, ProgramsAreFoundInSystem32WithTheirExeNameAndTheTextViewerByItsMapping) {
    const fs::path sys = dir.path() / "root/Windows/System32";
    struct Case {
        const char* name;
        const char* viewer;
        std::optional<fs::path> found;
    };
    // Unlike the program-directory search, System32 names here are case-sensitive and must be
    // executable. With both gedit and mousepad in bin and no viewer chosen, gedit is the one
    // returned, while "NOTEPAD" still maps to the viewer.
    const Case cases[] = {
        {"VexaDiag.exe", nullptr, sys / "VexaDiag.exe"},
        {"VexaInitSet", nullptr, sys / "VexaInitSet.exe"},  // .exe added
        {"vexadiag.exe", nullptr, std::nullopt},            // names are case-sensitive
        {"readme.txt", nullptr, std::nullopt},              // not executable
        {"Missing.exe", nullptr, std::nullopt},
        {"notepad.exe", nullptr, dir.path() / "bin/gedit"},  // the first viewer on PATH
        {"NOTEPAD", nullptr, dir.path() / "bin/gedit"},
        {"notepad.exe", "mousepad", dir.path() / "bin/mousepad"},  // the chosen one, on PATH
        {"notepad.exe", "none-such", std::nullopt},
        {"", nullptr, std::nullopt},
    };
    // A fresh lookup is built per case, so one case's viewer does not carry into the next.
    // SCOPED_TRACE tags any failure with the name and viewer.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + (c.viewer ? c.viewer : "-"));
        EXPECT_EQ(findProgram(c.name, env(c.viewer)), c.found);
    }
    // A viewer given as an absolute path is returned as it stands, without going through PATH.
    const std::string chosen = (dir.path() / "viewer/myview").string();
    EXPECT_EQ(findProgram("notepad.exe", env(chosen.c_str())), fs::path(chosen));
}

// The extension decides the program. ".TXT" in capitals and ".log" both go to the text viewer, an
// .exe is its own program, and an unknown extension or none gives nullopt.
TEST_F(ShellTest, TheProgramOfADocumentFollowsItsExtension) {
    const auto e = env();
    EXPECT_EQ(findExecutable("/tmp/VEXAREP.TXT", e), dir.path() / "bin/gedit");
    EXPECT_EQ(findExecutable("/tmp/a.log", e), dir.path() / "bin/gedit");
    EXPECT_EQ(findExecutable(dir.path() / "root/Windows/System32/VexaDiag.exe", e),
              dir.path() / "root/Windows/System32/VexaDiag.exe");
    EXPECT_EQ(findExecutable("/tmp/a.pdf", e), std::nullopt);
    EXPECT_EQ(findExecutable("/tmp/noext", e), std::nullopt);
}

TEST_F(ShellTest, AProgramStartsWithItsArgumentAsItStandsNeverThroughAShell) {
    // A FIFO replaces polling. Opening it for reading blocks until the script opens it for
    // writing, and the read ends when the script closes it.
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path echo = script(dir, "echo.sh",
                                 "printf '%s|%s' \"$#\" \"$1\" > \"$0.out\"\n"
                                 "cat \"$0.out\" > " +
                                     fifo.string() + "\n");
    // The argument mixes a backslash, a space, a semicolon, a touch command and $(id). Any shell
    // in the way would create "hacked", which the check below forbids.
    const std::string argument = "C:\\a b; touch " + (dir.path() / "hacked").string() + " $(id)";
    ASSERT_TRUE(startProgram(echo, {argument}).ok());
    std::ifstream in(fifo);  // blocks until the program writes
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "1|" + argument);
    EXPECT_FALSE(fs::exists(dir.path() / "hacked"));

    // A missing program reports an error containing "cannot start", and a plain text file without
    // the execute bit also fails to start.
    auto missing = startProgram(dir.path() / "none", {"x"});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("cannot start"), std::string::npos) << missing.error();
    auto notProgram = startProgram(dir.file("plain.txt"), {});
    EXPECT_FALSE(notProgram.ok());
}

// The time is set through mktime with tm_isdst at -1, so the C library decides daylight saving and
// the check works on local fields. tm_mon 2 is zero-based and comes back as month 3, and the
// packed form keeps even seconds, so 37 reads as 36.
TEST(SystemInfo, FileTimesAreLocalInThePackedFormsPrecision) {
    test::TempDir dir;
    const fs::path f = dir.file("VexaDiag.exe");
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 9;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 37;  // odd: the packed form keeps 36
    local.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    const auto t = fileLastWriteTime(f);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->year, 2024);
    EXPECT_EQ(t->month, 3);
    EXPECT_EQ(t->day, 9);
    EXPECT_EQ(t->hour, 9);
    EXPECT_EQ(t->minute, 5);
    EXPECT_EQ(t->second, 36);
    EXPECT_FALSE(fileLastWriteTime(dir.path() / "missing.dll"));
    EXPECT_FALSE(fileLastWriteTime(dir.path()));  // a directory is no file
}

// The display name must contain "Linux " followed by the kernel release from uname. Memory must
// exceed 64 MiB (64 << 20 bytes), and the architecture is checked only on an x86_64 machine.
TEST(SystemInfo, TheSystemIsNamedWithItsKernelAndMemoryIsCounted) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    const std::string os = osDisplayName();
    EXPECT_NE(os.find(std::string("Linux ") + u.release), std::string::npos) << os;
    const auto memory = totalPhysicalMemory();
    ASSERT_TRUE(memory);
    EXPECT_GT(*memory, 64ull << 20);
    if (std::string(u.machine) == "x86_64") {
        EXPECT_EQ(processorArchitecture(), kArchitectureAmd64);
    }
}

}  // namespace
}  // namespace vexa::win32
