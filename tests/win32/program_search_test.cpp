// Programs started by file name: the search of the system root (case, ".exe",
// order, no PATH) and the start itself, whose one argument arrives as it was
// given, with no command interpreter in between.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/win32/program_search.h"
#include "tests/win32/temp_dir.h"

namespace vexa::win32 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds a search list of three directories and asks for programs by several spellings. The copy
// of VexaInitSet.exe in bin is found before the one in System32, so the program directory is
// searched ahead of the root.
TEST(ProgramSearch, BareNamesAreFoundInTheProgramDirectoryThenTheRootsSystemDirectories) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path program = dir.path() / "bin";
    dir.file("root/Windows/System32/VexaDiag.EXE");
    dir.file("root/Windows/notepad.exe");
    dir.file("bin/VexaInitSet.exe");
    dir.file("root/Windows/System32/VexaInitSet.exe");
    const auto search = programSearchPath(program, root);
    ASSERT_EQ(search.size(), 3u);
    // Matching ignores case, and the returned path keeps the spelling on disk (VexaDiag.EXE). The
    // next check shows that a name without an extension also matches, so ".exe" is added when it
    // is missing.
    EXPECT_EQ(findProgram("vexadiag.exe", search).valueOr({}),
              root / "Windows/System32/VexaDiag.EXE");
    EXPECT_EQ(findProgram("VexaDiag", search).valueOr({}), root / "Windows/System32/VexaDiag.EXE");
    EXPECT_EQ(findProgram("VexaInitSet.exe", search).valueOr({}), program / "VexaInitSet.exe");
    EXPECT_EQ(findProgram("NOTEPAD", search).valueOr({}), root / "Windows/notepad.exe");
    EXPECT_EQ(findProgram("sh", search).error(), Error::kFileNotFound);  // PATH is not searched
    // An empty name gives its own error, kInvalidName, rather than the kFileNotFound of a name
    // that simply matches nothing.
    EXPECT_EQ(findProgram("", search).error(), Error::kInvalidName);
}

TEST(ProgramSearch, TheArgumentArrivesAsOneWordWithoutAShell) {
    TempDir dir;
    const fs::path out = dir.path() / "argv.txt";
    // The script writes its argument count and first argument to a ".part" file and then renames
    // it. The polling loop below therefore never reads a half-written file.
    const fs::path tool =
        dir.file("Windows/System32/Tool.exe", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" +
                                                  out.string() + ".part\"\nmv \"" + out.string() +
                                                  ".part\" \"" + out.string() + "\"\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    // VEXA_ROOT is saved and restored around the two startProgram calls, so the temporary
    // directory serves as the system root only for them.
    const char* old = std::getenv("VEXA_ROOT");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("VEXA_ROOT", dir.path().c_str(), 1);
    // Quotes, command substitution, a semicolon, backticks and a glob would be split or expanded
    // by any shell. The expected output "1" plus the whole string shows the argument arrived as
    // one untouched word.
    const std::string argument = "QOR A \"B\" $(touch x) ; `id` *";
    // "TOOL" reaches Tool.exe through the case-insensitive search with ".exe" added.
    auto pid = startProgram("TOOL", argument);
    EXPECT_EQ(startProgram("NoSuchTool", "x").error(), Error::kFileNotFound);
    if (old != nullptr) {
        ::setenv("VEXA_ROOT", saved.c_str(), 1);
    } else {
        ::unsetenv("VEXA_ROOT");
    }
    ASSERT_TRUE(pid);
    // The child runs on its own, so the test polls every 10 ms for up to 60 seconds for the
    // renamed file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1\n" + argument + "\n");
}

}  // namespace
}  // namespace vexa::win32
