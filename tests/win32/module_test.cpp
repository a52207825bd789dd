/*
 * Tests module loading: moduleSearchPath builds the list of directories to search, and loadLibrary
 * walks such a list, matching file names without regard to letter case. The fixture copies two
 * builds of one probe module (PROBE1 and PROBE2) under differing names. Each lookup is then
 * identified by the value that vexa_probe_value returns and by the file that moduleFileName
 * reports. Modules already loaded are found again by name through moduleHandle and are reused by
 * later loadLibrary calls. Every successful load is balanced by a freeLibrary.
 */
#include <gtest/gtest.h>

#include "platform/win32/module.h"
#include "tests/win32/temp_dir.h"

namespace vexa::win32 {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The build (1 or 2) of the probe module that `module` is.
int probeValue(ModuleHandle module) {
    // Returns -1 when the export is absent, so a module other than the probe fails the value
    // checks instead of being called.
    auto fn = procAddress(module, "vexa_probe_value");
    if (!fn.ok())
        return -1;
    return reinterpret_cast<int (*)()>(*fn)();
}

TEST(ModuleSearchPath, ProgramThenSystemThenLibraryPath) {
    // The empty entry between the two colons is dropped and the trailing slash is kept, so
    // "/a::/b/" gives "/a" and "/b/" after the program directory "/p" and the System32 directory
    // under root "/r".
    auto dirs = moduleSearchPath(fixedEnvironment({{"LD_LIBRARY_PATH", "/a::/b/"}}), "/p", "/r");
    EXPECT_EQ(dirs, (std::vector<fs::path>{"/p", "/r/Windows/System32", "/a", "/b/"}));
    dirs = moduleSearchPath(fixedEnvironment({}), "/p", "/r");
    EXPECT_EQ(dirs, (std::vector<fs::path>{"/p", "/r/Windows/System32"}));
}

class ModuleTest : public ::testing::Test {
protected:
    fs::path prog() const { return dir_.path() / "prog"; }
    fs::path system() const { return dir_.path() / "root/Windows/System32"; }
    fs::path ld() const { return dir_.path() / "ld"; }
    std::vector<fs::path> searchPath() const { return {prog(), system(), ld()}; }

    // Copies the probe build at path build into dir under name; copy_file throws if the target
    // exists, so a name is placed at most once per directory.
    void place(const fs::path& dir, const std::string& name, const char* build) {
        fs::create_directories(dir);
        fs::copy_file(build, dir / name);
    }

    TempDir dir_;
};

TEST_F(ModuleTest, SearchOrderAndLetterCase) {
    place(prog(), "ORDER_A.DLL", PROBE1);
    place(system(), "order_a.dll", PROBE2);
    place(system(), "Order_B.dll", PROBE2);
    place(ld(), "order_b.dll", PROBE1);
    place(ld(), "order_c.dll", PROBE1);
    fs::create_directories(prog() / "order_d.dll");  // a directory is no module
    place(system(), "order_d.dll", PROBE2);

    struct Case {
        const char* name;
        int expected;
        fs::path from;
    };
    // order_a is found in prog despite the upper-case file name; ORDER_B takes system's copy
    // before ld's; order_c has ".dll" added and exists only in ld; Order_D skips prog's directory
    // of that name and takes system's file.
    const Case cases[] = {
        {"order_a.dll", 1, prog() / "ORDER_A.DLL"},
        {"ORDER_B.DLL", 2, system() / "Order_B.dll"},
        {"order_c", 1, ld() / "order_c.dll"},
        {"Order_D.Dll", 2, system() / "order_d.dll"},
    };
    for (const Case& c : cases) {
        auto m = loadLibrary(c.name, searchPath());
        ASSERT_TRUE(m.ok()) << c.name << ": " << errorName(m.error());
        EXPECT_EQ(probeValue(*m), c.expected) << c.name;
        // The reported path is the file on disk with its own letter case, not the requested name.
        EXPECT_EQ(moduleFileName(*m).valueOr({}), c.from) << c.name;
        EXPECT_TRUE(freeLibrary(*m).ok());
    }
    auto missing = loadLibrary("missing.dll", searchPath());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), Error::kModNotFound);
}

TEST_F(ModuleTest, LoadedModuleIsFoundByNameAndReused) {
    // prog's Reused.dll (build 1) comes first in the search path; ld's reused.dll (build 2) can
    // only be reached if the loaded module were not reused.
    place(prog(), "Reused.dll", PROBE1);
    place(ld(), "reused.dll", PROBE2);
    auto m = loadLibrary("reused.dll", searchPath());
    ASSERT_TRUE(m.ok());
    auto handle = moduleHandle("REUSED.DLL");
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(*handle, *m);
    EXPECT_FALSE(moduleHandle("never-loaded.dll").has_value());
    EXPECT_TRUE(moduleHandle("").has_value());

    // Loading the name again gives the loaded module, whatever the search path.
    auto again = loadLibrary("REUSED", {ld()});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *m);
    // Value 1 shows the prog copy came back even though the only directory given holds build 2.
    EXPECT_EQ(probeValue(*again), 1);

    auto absent = procAddress(*m, "vexa_no_such_export");
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error(), Error::kProcNotFound);
    // The two loads took two references on one module, so two frees are needed and both succeed.
    EXPECT_TRUE(freeLibrary(*again).ok());
    EXPECT_TRUE(freeLibrary(*m).ok());

    // A default-constructed handle is refused by both calls with kInvalidHandle.
    EXPECT_EQ(freeLibrary(ModuleHandle()).error(), Error::kInvalidHandle);
    EXPECT_EQ(procAddress(ModuleHandle(), "x").error(), Error::kInvalidHandle);
}

TEST_F(ModuleTest, ProcessSearchUsesTheSystemRootAndPlatformPaths) {
    // With VEXA_ROOT pointing at the fixture's root, loadLibrary with no search path finds the
    // file in that root's Windows/System32.
    ScopedEnv root("VEXA_ROOT", (dir_.path() / "root").c_str());
    place(system(), "VexaProbe.dll", PROBE2);
    place(system(), "PathProbe.dll", PROBE1);
    auto bare = loadLibrary("vexaprobe.dll");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(probeValue(*bare), 2);
    // The drive path is mapped below the root ignoring letter case, so c:\windows\system32 reaches
    // root/Windows/System32.
    auto byPath = loadLibrary("c:\\windows\\system32\\PATHPROBE.DLL");
    ASSERT_TRUE(byPath.ok());
    EXPECT_EQ(probeValue(*byPath), 1);
    place(dir_.path() / "root/dir.d", "NoExt.dll", PROBE2);
    // ".dll" is appended when the name has no extension; the dot in "dir.d" belongs to the
    // directory and does not count as one.
    auto noExtension = loadLibrary("C:\\dir.d\\noext");
    ASSERT_TRUE(noExtension.ok());
    EXPECT_EQ(probeValue(*noExtension), 2);
    EXPECT_TRUE(freeLibrary(*noExtension).ok());
    EXPECT_EQ(loadLibrary("C:\\Windows\\none.dll").error(), Error::kModNotFound);
    EXPECT_TRUE(freeLibrary(*bare).ok());
    EXPECT_TRUE(freeLibrary(*byPath).ok());
}

}  // namespace
}  // namespace vexa::win32
