/*
 * Tests the mapping between platform paths and Linux paths. resolveSystemRoot picks the root from
 * VEXA_ROOT, from a Windows/System32-like place of the module, from an installation's state
 * directory, or from a "root" directory next to the module's parent directory. A DirectoryProbe
 * passed in answers which directories exist. PathTranslator maps drive C: onto that root and Z:
 * onto the Linux root, takes the on-disk letter case for entries that exist, and in the redirected
 * view sends System32 to SysWOW64. The remaining tests cover the process-wide helpers driven by
 * VEXA_ROOT and the current directory, and exact-name lookup in findFirstFile and fileExists.
 */
#include <dlfcn.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/files.h"
#include "platform/win32/root.h"
#include "tests/win32/temp_dir.h"

namespace vexa::win32 {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(SystemRoot, ResolvesFromEnvironmentOrModulePlace) {
    struct Case {
        const char* vexaRoot;
        const char* module;
        fs::path expected;
    };
    // "/r/Windows/System32/vexa.dll" goes two levels above System32 to "/r", matching letter case
    // loosely and also for drivers and SysWOW64. A Windows directory not followed by System32, as
    // in "/home/Windows/x", does not count. Otherwise "root" is taken next to the module's parent
    // directory: "/b/bin/prog" gives "/b/root". VEXA_ROOT loses its trailing slash, and a relative
    // value is resolved against the current directory.
    const Case cases[] = {
        {"", "/b/bin/prog", "/b/root"},
        {"", "/b/tests/win32_paths_test", "/b/root"},
        {"", "/r/Windows/System32/vexa.dll", "/r"},
        {"", "/r/WINDOWS/system32/drivers/vexa.sys", "/r"},
        {"", "/r/Windows/SysWOW64/vexa.dll", "/r"},
        {"", "/home/Windows/x/bin/prog", "/home/Windows/x/root"},
        {"/custom/root/", "/b/bin/prog", "/custom/root"},
        {"rel/r", "/b/bin/prog", fs::current_path() / "rel/r"},
    };
    // No directory exists, so the installed state-directory rule never applies to these cases.
    const DirectoryProbe nothing = [](const fs::path&) { return false; };
    for (const Case& c : cases) {
        EXPECT_EQ(
            resolveSystemRoot(fixedEnvironment({{"VEXA_ROOT", c.vexaRoot}}), c.module, nothing),
            c.expected)
            << c.module << " VEXA_ROOT=" << c.vexaRoot;
    }
}

// An installed program or library finds the root in the state directory of its
// installation; a build tree's root comes first, VEXA_ROOT before everything.
TEST(SystemRoot, InstalledModulesFindTheStateDirectory) {
    struct Case {
        std::vector<fs::path> present;
        const char* vexaRoot;
        const char* module;
        fs::path expected;
    };
    // "/usr/bin/qor" uses "/var/lib/vexa/root", not "/usr/var/lib/vexa/root"; under "/opt/v" the
    // prefix's own state directory comes first. A present build root "/b/root", VEXA_ROOT and a
    // System32 placement each win over the state directory; with nothing present, "/usr/bin/qor"
    // falls back to "/usr/root".
    const Case cases[] = {
        {{"/var/lib/vexa/root"}, "", "/usr/bin/qor", "/var/lib/vexa/root"},
        {{"/var/lib/vexa/root"},
         "",
         "/usr/lib/x86_64-linux-gnu/libvexa.so.1",
         "/var/lib/vexa/root"},
        {{"/opt/v/var/lib/vexa/root", "/var/lib/vexa/root"},
         "",
         "/opt/v/bin/qor",
         "/opt/v/var/lib/vexa/root"},
        {{"/opt/v/var/lib/vexa/root"},
         "",
         "/opt/v/lib/x86_64-linux-gnu/libvexa.so.1",
         "/opt/v/var/lib/vexa/root"},
        {{"/b/root", "/var/lib/vexa/root"}, "", "/b/bin/qor", "/b/root"},
        {{"/var/lib/vexa/root"}, "/mine", "/usr/bin/qor", "/mine"},
        {{"/var/lib/vexa/root"}, "", "/r/Windows/System32/vexa.dll", "/r"},
        {{}, "", "/usr/bin/qor", "/usr/root"},
    };
    for (const Case& c : cases) {
        const DirectoryProbe probe = [&](const fs::path& p) {
            // Normalizing removes "." and ".." segments, so a probed path still matches the listed
            // form.
            return std::find(c.present.begin(), c.present.end(), p.lexically_normal()) !=
                   c.present.end();
        };
        EXPECT_EQ(resolveSystemRoot(fixedEnvironment({{"VEXA_ROOT", c.vexaRoot}}), c.module, probe),
                  c.expected)
            << c.module;
    }
    EXPECT_EQ(installedRootSubpath(), "var/lib/vexa/root");
}

TEST(SystemRoot, ProgramInBuildTreeUsesBuildRootUnlessVexaRootIsSet) {
    {
        // A nullptr value unsets the variable; weakly_canonical on both sides lets the comparison
        // hold across links and ".." segments.
        ScopedEnv unset("VEXA_ROOT", nullptr);
        EXPECT_EQ(fs::weakly_canonical(systemRoot()), fs::weakly_canonical(VEXA_TEST_ROOT_DIR));
    }
    TempDir dir;
    ScopedEnv set("VEXA_ROOT", dir.path().c_str());
    EXPECT_EQ(systemRoot(), dir.path());
}

TEST(SystemRoot, SharedObjectInsideARootSeesThatRoot) {
    ScopedEnv unset("VEXA_ROOT", nullptr);
    TempDir dir;
    // The copy sits in r/Windows/System32, so the module's own location decides the root it
    // reports.
    fs::path module = dir.path() / "r/Windows/System32/probe.dll";
    fs::create_directories(module.parent_path());
    fs::copy_file(PROBE_MODULE, module);
    void* dl = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr) << dlerror();
    auto probeRoot = reinterpret_cast<void (*)(char*, unsigned long)>(dlsym(dl, "vexa_probe_root"));
    ASSERT_NE(probeRoot, nullptr);
    char root[4096];
    // The buffer size is passed so the probe can bound what it writes.
    probeRoot(root, sizeof root);
    EXPECT_EQ(fs::path(root), dir.path() / "r");
    dlclose(dl);
}

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Mixed-case names let the tests show that lookups ignore letter case and return the case
        // on disk, e.g. "Vexa.DLL".
        dll_ = dirs_.file("root/Windows/System32/Vexa.DLL");
        dirs_.file("root/Windows/System32/drivers/vexa.sys");
        dataFile_ = dirs_.file("linux/Data/File.txt");
    }
    fs::path root() const { return dirs_.path() / "root"; }
    // The Linux directory of the test in platform form below Z:.
    std::string zLinux() const {
        // E.g. "/tmp/t/linux" becomes "Z:\tmp\t\linux".
        std::string s = "Z:" + (dirs_.path() / "linux").string();
        for (char& c : s) {
            if (c == '/')
                c = '\\';
        }
        return s;
    }

    TempDir dirs_;
    fs::path dll_;
    fs::path dataFile_;
};

TEST_F(PathsTest, PlatformToLinux) {
    PathTranslator paths(root());
    struct Case {
        std::string path;
        std::string cwd;
        fs::path expected;
    };
    // Entries that exist take their on-disk case; missing ones are kept as written. Doubled
    // separators and "." vanish, and ".." stops at the drive root, so
    // "C:\Windows\..\..\..\etc\passwd" stays inside the root. "\Windows" uses the current
    // directory's drive, and "C:Windows" with the current directory on Z: resolves from the root
    // of C:.
    const Case cases[] = {
        {"C:\\", "", root()},
        {"C:\\Windows\\System32", "", root() / "Windows/System32"},
        {"c:\\WINDOWS\\system32\\VEXA.dll", "", dll_},
        {"C:/Windows/System32/vexa.dll", "", dll_},
        {"C:\\Windows\\\\System32\\.\\vexa.dll", "", dll_},
        {"C:\\Windows\\..\\..\\..\\etc\\passwd", "", root() / "etc/passwd"},
        {"C:\\Windows\\System32\\new.txt", "", root() / "Windows/System32/new.txt"},
        {"C:\\nodir\\Sub\\File", "", root() / "nodir/Sub/File"},
        {zLinux() + "\\DATA\\file.TXT", "", dataFile_},
        {"System32\\vexa.dll", "C:\\Windows", dll_},
        {"\\Windows", "C:\\Windows\\System32", root() / "Windows"},
        {"..\\..\\..\\x", "C:\\Windows", root() / "x"},
        {"C:Windows", "Z:\\tmp", root() / "Windows"},
        {"C:System32", "C:\\Windows", root() / "Windows/System32"},
        {"\\etc", "Z:\\tmp", "/etc"},
    };
    for (const Case& c : cases) {
        auto r = paths.toLinux(c.path, c.cwd);
        ASSERT_TRUE(r.ok()) << c.path << ": " << errorName(r.error());
        EXPECT_EQ(*r, c.expected) << c.path << " (cwd " << c.cwd << ")";
    }
}

// The view of a 32-bit process with redirection on; a 64-bit process (this one)
// sees the native view by default.
TEST_F(PathsTest, RedirectedViewSeesSysWow64ForSystem32) {
    // A translator built without a view argument uses the native view.
    EXPECT_EQ(PathTranslator(root()).view(), FileSystemView::kNative);
    PathTranslator wow(root(), FileSystemView::kRedirected);
    fs::create_directories(root() / "Windows/SysWOW64");
    struct Case {
        std::string path;
        std::string cwd;
        fs::path expected;
    };
    // System32 and everything below it, e.g. drivers\vexa.sys, are sent to SysWOW64 even when
    // nothing exists there; drivers\etc, spool and catroot2 stay in System32. Sysnative reaches
    // the real System32; a System32 elsewhere, or one reached through Z:, is left alone.
    const Case cases[] = {
        {"C:\\Windows\\System32", "", root() / "Windows/SysWOW64"},
        {"c:\\windows\\SYSTEM32\\vexa.dll", "", root() / "Windows/SysWOW64/vexa.dll"},
        {"C:\\Windows\\System32\\drivers\\vexa.sys", "",
         root() / "Windows/SysWOW64/drivers/vexa.sys"},
        {"vexa.dll", "C:\\Windows\\System32", root() / "Windows/SysWOW64/vexa.dll"},
        {"C:\\Windows\\System32\\DRIVERS\\etc\\hosts", "",
         root() / "Windows/System32/drivers/etc/hosts"},
        {"C:\\Windows\\System32\\spool\\x", "", root() / "Windows/System32/spool/x"},
        {"C:\\Windows\\System32\\catroot2", "", root() / "Windows/System32/catroot2"},
        {"C:\\Windows\\Sysnative\\vexa.dll", "", dll_},
        {"C:\\Windows\\SysWOW64\\vexa.dll", "", root() / "Windows/SysWOW64/vexa.dll"},
        {"C:\\Program Files\\System32", "", root() / "Program Files/System32"},
        {zLinux() + "\\Windows\\System32", "", dirs_.path() / "linux/Windows/System32"},
    };
    for (const Case& c : cases) {
        auto r = wow.toLinux(c.path, c.cwd);
        ASSERT_TRUE(r.ok()) << c.path << ": " << errorName(r.error());
        EXPECT_EQ(*r, c.expected) << c.path << " (cwd " << c.cwd << ")";
    }
}

TEST_F(PathsTest, PlatformToLinuxRejects) {
    PathTranslator paths(root());
    struct Case {
        const char* path;
        const char* cwd;
        Error expected;
    };
    // D: is not mapped and gives kInvalidDrive; a relative path with no current directory gives
    // kPathNotFound; '|' and a colon after the drive part give kInvalidName.
    const Case cases[] = {
        {"", "", Error::kInvalidName},
        {"\\\\\\\\.\\\\QOR000", "", Error::kInvalidName},
        {"\\\\\\\\?\\\\Global\\\\x", "", Error::kInvalidName},
        {"D:\\x", "", Error::kInvalidDrive},
        {"relative", "", Error::kPathNotFound},
        {"C:\\a|b", "", Error::kInvalidName},
        {"C:\\a\\b:c", "", Error::kInvalidName},
    };
    for (const Case& c : cases) {
        auto r = paths.toLinux(c.path, c.cwd);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.expected) << c.path;
    }
}

TEST_F(PathsTest, LinuxToPlatform) {
    PathTranslator paths(root());
    // A trailing slash is dropped and the on-disk case is kept; paths outside the root go to Z:,
    // and "root/../linux/Data" is normalized before the root prefix is matched.
    EXPECT_EQ(paths.toPlatform(root()), "C:\\");
    EXPECT_EQ(paths.toPlatform(root() / "Windows/System32/"), "C:\\Windows\\System32");
    EXPECT_EQ(paths.toPlatform(dll_), "C:\\Windows\\System32\\Vexa.DLL");
    EXPECT_EQ(paths.toPlatform("/etc/passwd"), "Z:\\etc\\passwd");
    EXPECT_EQ(paths.toPlatform("/"), "Z:\\");
    EXPECT_EQ(paths.toPlatform(root() / "../linux/Data"), zLinux() + "\\Data");
    // A root named through a symbolic link still owns its files.
    fs::create_directory_symlink(root(), dirs_.path() / "link");
    // The root given through a link is resolved, so files under the real root still map onto C:.
    EXPECT_EQ(PathTranslator(dirs_.path() / "link").toPlatform(dll_),
              "C:\\Windows\\System32\\Vexa.DLL");
    // Round trip.
    auto back = paths.toLinux(paths.toPlatform(dataFile_));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, dataFile_);
}

TEST_F(PathsTest, CurrentDirectoryAndFixedDirectories) {
    ScopedEnv set("VEXA_ROOT", root().c_str());
    fs::path saved = fs::current_path();
    fs::current_path(root() / "Windows");
    auto inRoot = currentDirectory();
    fs::current_path(dirs_.path() / "linux");
    auto outside = currentDirectory();
    // The directory is restored before the assertions, so a failed ASSERT cannot leave the process
    // inside the temporary tree.
    fs::current_path(saved);
    ASSERT_TRUE(inRoot.ok() && outside.ok());
    EXPECT_EQ(*inRoot, "C:\\Windows");
    EXPECT_EQ(*outside, zLinux());

    EXPECT_EQ(systemDirectory(), "C:\\Windows\\System32");
    EXPECT_EQ(windowsDirectory(), "C:\\Windows");
    // toLinuxPath uses the process root taken from VEXA_ROOT above.
    auto system = toLinuxPath(systemDirectory());
    ASSERT_TRUE(system.ok());
    EXPECT_EQ(*system, root() / "Windows/System32");
}

TEST_F(PathsTest, FindFirstFileMatchesExactNameIgnoringCase) {
    PathTranslator paths(root());
    // The upper-case request matches the file ignoring case, and the result carries the name as
    // stored on disk.
    auto found = findFirstFile(paths, "C:\\WINDOWS\\SYSTEM32\\VEXA.DLL", "");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->name, "Vexa.DLL");
    EXPECT_FALSE(found->directory);
    EXPECT_EQ(found->size, 1u);

    auto dir = findFirstFile(paths, "C:\\Windows\\System32\\Drivers", "");
    ASSERT_TRUE(dir.ok());
    EXPECT_TRUE(dir->directory);

    struct Case {
        const char* path;
        Error expected;
    };
    // Near names with one letter less or an extra suffix are misses; a missing directory gives
    // kPathNotFound instead of kFileNotFound; wildcards are refused as kInvalidName.
    const Case misses[] = {
        {"C:\\Windows\\System32\\vexa.dl", Error::kFileNotFound},
        {"C:\\Windows\\System32\\vexa.dll.bak", Error::kFileNotFound},
        {"C:\\Windows\\Nowhere\\vexa.dll", Error::kPathNotFound},
        {"C:\\Windows\\System32\\*.dll", Error::kInvalidName},
        {"C:\\Windows\\System32\\vex?.dll", Error::kInvalidName},
    };
    for (const Case& c : misses) {
        auto r = findFirstFile(paths, c.path, "");
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.expected) << c.path;
    }

    ScopedEnv set("VEXA_ROOT", root().c_str());
    EXPECT_TRUE(fileExists("c:\\windows\\system32\\drivers\\VEXA.SYS"));
    // A directory is not reported as an existing file.
    EXPECT_FALSE(fileExists("C:\\Windows\\System32\\drivers"));
    EXPECT_FALSE(fileExists("C:\\Windows\\System32\\drivers\\other.sys"));
}

}  // namespace
}  // namespace vexa::win32
