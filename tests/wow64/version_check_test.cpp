// The version check of a 32-bit process, on file services that play the redirector:
// with redirection on, System32 paths see the SysWOW64 files.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dll/version_check.h"
#include "dll/vexa.h"

namespace vexa::dll {
namespace {

// Fakes the file services of a Windows process so that checkFileVersions can run without a disk.
// `files` maps paths to version text, and seen() rewrites System32 paths to SysWOW64 while a WOW64
// process has redirection on, noting each time it does so. The counters and redirectionOff() let
// the tests check that the version check turns redirection off once, puts it back once, and never
// reads a file through the redirector, whatever result it returns.
class RedirectingFiles final : public FileServices {
public:
    explicit RedirectingFiles(bool wow64) : wow64_(wow64) {}

    // Version text by native path; "?" marks a file whose version cannot be read.
    std::map<std::string, std::string> files;
    int disables = 0;
    int reverts = 0;
    bool probedWhileRedirected = false;

    std::optional<std::string> systemDirectory() override { return "C:\\Windows\\System32"; }
    std::optional<std::string> currentDirectory() override { return "C:\\work"; }
    bool fileExists(const std::string& path) override { return files.count(seen(path)) != 0; }
    VersionText fileVersion(const std::string& path) override {
        auto it = files.find(seen(path));
        // A missing file and one marked "?" both give an empty VersionText, which is how an
        // unreadable version resource is presented to the check.
        if (it == files.end() || it->second == "?") {
            return {};
        }
        return {true, it->second};
    }
    bool isWow64Process() override { return wow64_; }
    // Records the state before the call as 1 or 0 in `earlier`, so revertRedirection restores it.
    // For example, disabling while redirection is on stores 0, and the revert then turns
    // redirection back on rather than leaving it off.
    bool disableRedirection(Handle& earlier) override {
        earlier = redirectionOff_ ? 1 : 0;
        redirectionOff_ = true;
        ++disables;
        return true;
    }
    void revertRedirection(Handle earlier) override {
        redirectionOff_ = earlier != 0;
        ++reverts;
    }
    bool redirectionOff() const { return redirectionOff_; }

private:
    // The prefix test is case-sensitive and applies only to a WOW64 process with redirection on.
    // For example, "C:\Windows\System32\drivers\vexa.SYS" is looked up as
    // "C:\Windows\SysWOW64\drivers\vexa.SYS", and probedWhileRedirected is set so the test can
    // tell the native file was not the one read.
    std::string seen(const std::string& path) {
        const std::string system32 = "C:\\Windows\\System32";
        if (wow64_ && !redirectionOff_ && path.rfind(system32, 0) == 0) {
            probedWhileRedirected = true;
            return "C:\\Windows\\SysWOW64" + path.substr(system32.size());
        }
        return path;
    }
    bool wow64_;
    bool redirectionOff_ = false;
};

TEST(Wow64VersionCheck, ComparesTheNativeFilesAndRestoresRedirectionOnEveryOutcome) {
    const std::string nativeDll = "C:\\Windows\\System32\\vexa.DLL";
    const std::string driver = "C:\\Windows\\System32\\drivers\\vexa.SYS";
    const std::string wowDll = "C:\\Windows\\SysWOW64\\vexa.DLL";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"equal native files, other 32-bit library",
         {{nativeDll, "1, 1, 0, 0"}, {driver, "1, 1, 0, 0"}, {wowDll, "1, 9, 0, 0"}},
         QOR_OK},
        {"native library differs",
         {{nativeDll, "1, 2, 0, 0"}, {driver, "1, 1, 0, 0"}},
         QOR_ERR_VERSION_MISMATCH},
        {"driver only in SysWOW64",
         {{nativeDll, "1, 1, 0, 0"}, {"C:\\Windows\\SysWOW64\\drivers\\vexa.SYS", "1, 1, 0, 0"}},
         QOR_ERR_NO_DRIVER_FILE},
        {"library only in SysWOW64", {{wowDll, "1, 1, 0, 0"}, {driver, "1, 1, 0, 0"}}, QOR_OK},
        {"library unreadable", {{nativeDll, "?"}, {driver, "1, 1, 0, 0"}}, QOR_ERR_DLL_VERSION},
        {"driver unreadable", {{nativeDll, "1, 1, 0, 0"}, {driver, "?"}}, QOR_ERR_SYS_VERSION},
        {"library in the current directory",
         {{"C:\\work\\vexa.DLL", "1, 1, 0, 0"}, {nativeDll, "2, 0, 0, 0"}, {driver, "1, 1, 0, 0"}},
         QOR_OK},
    };
    // Each case uses a fresh fake, so the counters start at zero. Exactly one disable and one
    // revert are expected even for the error results, so an early return inside the check must
    // still restore redirection.
    for (const Case& c : cases) {
        RedirectingFiles files(/*wow64=*/true);
        files.files = c.files;
        EXPECT_EQ(checkFileVersions(files, "vexa", 3), c.expected) << c.what;
        EXPECT_FALSE(files.probedWhileRedirected) << c.what;
        EXPECT_EQ(files.disables, 1) << c.what;
        EXPECT_EQ(files.reverts, 1) << c.what;
        EXPECT_FALSE(files.redirectionOff()) << c.what;
    }
}

// A non-WOW64 process has no redirector to get round, so the check must not call
// disableRedirection or revertRedirection at all.
TEST(Wow64VersionCheck, NativeProcessLeavesRedirectionAlone) {
    RedirectingFiles files(/*wow64=*/false);
    files.files = {{"C:\\Windows\\System32\\vexa.DLL", "1, 1, 0, 0"},
                   {"C:\\Windows\\System32\\drivers\\vexa.SYS", "1, 1, 0, 0"}};
    EXPECT_EQ(checkFileVersions(files, "vexa", 3), QOR_OK);
    EXPECT_EQ(files.disables, 0);
    EXPECT_EQ(files.reverts, 0);
}

}  // namespace
}  // namespace vexa::dll
