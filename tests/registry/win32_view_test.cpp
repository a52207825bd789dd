// The registry view of application processes: handles, enumeration and queries
// with the platform's buffer rules, charsets, deletion rules, fork and threads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry_store.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/registry/system_language.h"
#include "tests/registry/temp_root.h"

namespace vexa::win32 {
namespace {

using registry::test::TempRoot;

constexpr const char* kClass =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{672377F8-A62F-4ED1-A715-A9DF12816CB3}";

class RegistryViewTest : public ::testing::Test {
protected:
    TempRoot root;
    // Points the process's registry view at this test's root before each test. The last test
    // checks what happens without this call.
    void SetUp() override { ASSERT_TRUE(regUseRoot(root.path()).ok()); }

    HKey create(const std::string& path) {
        HKey k = kNoKey;
        // The path is relative to HKLM. EXPECT instead of ASSERT lets the helper return a value,
        // which is kNoKey if the create failed.
        EXPECT_EQ(regCreateKey(kHkeyLocalMachine, path, &k), RegStatus::kSuccess) << path;
        return k;
    }
    void setDword(HKey k, const char* name, std::uint32_t v) {
        // The dword goes in as little-endian bytes; 12 becomes 0C 00 00 00, as the readSubkeys
        // check further down expects.
        std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v >> 16),
                              static_cast<std::uint8_t>(v >> 24)};
        ASSERT_EQ(regSetValue(k, name, kRegDword, le, 4), RegStatus::kSuccess);
    }
    void setText(HKey k, const char* name, const std::string& text) {
        // The size passed includes the terminating NUL.
        ASSERT_EQ(regSetValue(k, name, kRegSz, text.c_str(), text.size() + 1), RegStatus::kSuccess);
    }
};

TEST_F(RegistryViewTest, ScanOfTheClassKeyAsTheLibraryDoesIt) {
    bool created = false;
    HKey board = kNoKey;
    // The created flag is set true for a new key and false when the key already existed.
    ASSERT_EQ(regCreateKey(kHkeyLocalMachine, std::string(kClass) + "\\0001", &board, &created),
              RegStatus::kSuccess);
    EXPECT_TRUE(created);
    setDword(board, "CategoryType", 12);
    setText(board, "DeviceName", "QOR001");
    ASSERT_EQ(regCloseKey(board), RegStatus::kSuccess);
    HKey again = kNoKey;
    ASSERT_EQ(regCreateKey(kHkeyLocalMachine, std::string(kClass) + "\\0001", &again, &created),
              RegStatus::kSuccess);
    EXPECT_FALSE(created);
    // 0000 is made after 0001 but still enumerates first.
    regCloseKey(create(std::string(kClass) + "\\0000"));

    HKey cls = kNoKey;
    ASSERT_EQ(regOpenKey(kHkeyLocalMachine, kClass, &cls), RegStatus::kSuccess);
    std::vector<std::string> names;
    std::string name;
    std::uint32_t i = 0;
    RegStatus s;
    // The index is post-incremented. The loop stops at the first non-success, which must be
    // NoMoreItems.
    while ((s = regEnumKey(cls, i++, 100, name)) == RegStatus::kSuccess)
        names.push_back(name);
    EXPECT_EQ(s, RegStatus::kNoMoreItems);
    EXPECT_EQ(names, (std::vector<std::string>{"0000", "0001"}));

    name = "unchanged";
    // The size is counted in characters, terminator included, so "0000" needs 5. On MoreData the
    // output string is left as it was.
    EXPECT_EQ(regEnumKey(cls, 0, 4, name), RegStatus::kMoreData);  // 4 chars + NUL needed
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(regEnumKey(cls, 0, 5, name), RegStatus::kSuccess);

    HKey sub = kNoKey;
    ASSERT_EQ(regOpenKey(cls, "0001", &sub), RegStatus::kSuccess);
    std::uint32_t type = 0, category = 0, bytes = 4;
    // The value name matches without regard to case. bytes carries the buffer size in and the data
    // size out.
    ASSERT_EQ(regQueryValue(sub, "categorytype", &type, &category, &bytes), RegStatus::kSuccess);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(category, 12u);
    EXPECT_EQ(bytes, 4u);

    // Text: size includes one NUL; too small a buffer gives the size and no data.
    bytes = 0;
    // A null data pointer asks only for the size: six characters plus NUL gives 7.
    ASSERT_EQ(regQueryValue(sub, "DeviceName", &type, nullptr, &bytes), RegStatus::kSuccess);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(bytes, 7u);
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    bytes = 6;
    // One byte short: the needed size is reported and the buffer stays untouched.
    EXPECT_EQ(regQueryValue(sub, "DeviceName", nullptr, buf, &bytes), RegStatus::kMoreData);
    EXPECT_EQ(bytes, 7u);
    EXPECT_EQ(buf[0], 'x');
    bytes = 7;
    ASSERT_EQ(regQueryValue(sub, "DeviceName", nullptr, buf, &bytes), RegStatus::kSuccess);
    EXPECT_STREQ(buf, "QOR001");
    EXPECT_EQ(regQueryValue(sub, "Missing", nullptr, buf, &bytes), RegStatus::kFileNotFound);

    // The whole class key at once: the same names, and each value as the query gives it.
    std::vector<RegSubkey> all;
    ASSERT_EQ(regReadSubkeys(cls, all, Charset::kNarrow), RegStatus::kSuccess);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "0000");
    EXPECT_TRUE(all[0].values.empty());
    EXPECT_EQ(all[1].name, "0001");
    ASSERT_EQ(all[1].values.size(), 2u);
    EXPECT_EQ(all[1].values[0].name, "CategoryType");
    EXPECT_EQ(all[1].values[0].type, kRegDword);
    // Values come in creation order. The dword data is little-endian and the text data includes
    // its NUL.
    EXPECT_EQ(all[1].values[0].data, std::string("\x0C\0\0\0", 4));
    EXPECT_EQ(all[1].values[1].name, "DeviceName");
    EXPECT_EQ(all[1].values[1].type, kRegSz);
    EXPECT_EQ(all[1].values[1].data, std::string("QOR001\0", 7));
    EXPECT_EQ(regReadSubkeys(HKey{12345}, all), RegStatus::kInvalidHandle);

    HKey untouched = HKey{12345};
    // On failure the output handle keeps whatever it held before.
    EXPECT_EQ(regOpenKey(cls, "0002", &untouched), RegStatus::kFileNotFound);
    EXPECT_EQ(untouched, HKey{12345});
    for (HKey k : {sub, cls, again})
        EXPECT_EQ(regCloseKey(k), RegStatus::kSuccess);
    // A closed handle is refused by every call, including a second close.
    EXPECT_EQ(regCloseKey(sub), RegStatus::kInvalidHandle);
    EXPECT_EQ(regQueryInfoKey(sub, nullptr, nullptr), RegStatus::kInvalidHandle);
    // Closing the predefined HKLM handle reports success.
    EXPECT_EQ(regCloseKey(kHkeyLocalMachine), RegStatus::kSuccess);
}

TEST_F(RegistryViewTest, ValueTypesAndSizes) {
    HKey k = create("SOFTWARE\\Morvane\\DeviceList\\QOR000");
    const std::uint8_t blob[] = {0, 1, 2, 0};
    // Binary data is kept as given, trailing zero included, so the size stays 4.
    ASSERT_EQ(regSetValue(k, "Blob", kRegBinary, blob, 4), RegStatus::kSuccess);
    std::uint8_t out[8] = {};
    std::uint32_t type = 0, bytes = sizeof out;
    ASSERT_EQ(regQueryValue(k, "Blob", &type, out, &bytes), RegStatus::kSuccess);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(std::memcmp(out, blob, 4), 0);

    // Written with or without a terminator, text reads back with exactly one.
    ASSERT_EQ(regSetValue(k, "Bare", kRegSz, "abc", 3), RegStatus::kSuccess);
    ASSERT_EQ(regSetValue(k, "Cut", kRegSz, "ab\0cd", 5), RegStatus::kSuccess);
    for (const char* name : {"Bare", "Cut"}) {
        bytes = 0;
        ASSERT_EQ(regQueryValue(k, name, nullptr, nullptr, &bytes), RegStatus::kSuccess);
        // Bare ("abc") gains a NUL and reads as 4 bytes. Cut is kept only up to its first NUL,
        // "ab" plus NUL, so 3 bytes.
        EXPECT_EQ(bytes, std::strcmp(name, "Bare") == 0 ? 4u : 3u) << name;
    }
    // Null data of size zero reads back as an empty string of one byte.
    ASSERT_EQ(regSetValue(k, "Empty", kRegSz, nullptr, 0), RegStatus::kSuccess);
    bytes = 0;
    ASSERT_EQ(regQueryValue(k, "Empty", nullptr, nullptr, &bytes), RegStatus::kSuccess);
    EXPECT_EQ(bytes, 1u);

    // A 3-byte dword, type 7, and null data with a nonzero size are all refused, and none of them
    // is stored.
    EXPECT_EQ(regSetValue(k, "D", kRegDword, blob, 3), RegStatus::kInvalidParameter);
    EXPECT_EQ(regSetValue(k, "M", 7, blob, 4), RegStatus::kInvalidParameter);
    EXPECT_EQ(regSetValue(k, "N", kRegBinary, nullptr, 4), RegStatus::kInvalidParameter);
    // subkeys starts at 9 to show the call overwrites it. The four values are Blob, Bare, Cut and
    // Empty.
    std::uint32_t subkeys = 9, values = 0;
    ASSERT_EQ(regQueryInfoKey(k, &subkeys, &values), RegStatus::kSuccess);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 4u);
    // Deleting a value matches its name without regard to case, and a second delete finds nothing.
    ASSERT_EQ(regDeleteValue(k, "BLOB"), RegStatus::kSuccess);
    EXPECT_EQ(regDeleteValue(k, "Blob"), RegStatus::kFileNotFound);
    regCloseKey(k);
}

TEST_F(RegistryViewTest, NarrowAndWideCharsets) {
    // LC_ALL is saved here and put back at the end, because the narrow charset follows the locale.
    const char* saved = std::getenv("LC_ALL");
    std::string savedValue = saved ? saved : "";
    setenv("LC_ALL", "ja_JP.eucJP", 1);
    const std::string utf8 = "\xE3\x83\x87\xE3\x83\x90";  // デバ
    const std::string euc = "\xA5\xC7\xA5\xD0";           // the same in EUC-JP

    HKey list = create("SOFTWARE\\Morvane\\DeviceList");
    HKey named = kNoKey;
    // The key name is given in narrow bytes under this locale. Enumerating in UTF-8 below returns
    // the UTF-8 form of the same name.
    ASSERT_EQ(regCreateKey(list, euc, &named, nullptr, Charset::kNarrow), RegStatus::kSuccess);
    ASSERT_EQ(regSetValue(named, "Name", kRegSz, euc.c_str(), euc.size() + 1, Charset::kNarrow),
              RegStatus::kSuccess);
    std::string name;
    ASSERT_EQ(regEnumKey(list, 0, 100, name, Charset::kUtf8), RegStatus::kSuccess);
    EXPECT_EQ(name, utf8);
    ASSERT_EQ(regEnumKey(list, 0, 100, name, Charset::kNarrow), RegStatus::kSuccess);
    EXPECT_EQ(name, euc);
    // Wide sizes count UTF-16 units: two units plus a terminator fit in 3, but not in 2.
    EXPECT_EQ(regEnumKey(list, 0, 3, name, Charset::kWide), RegStatus::kSuccess);  // 2 units
    EXPECT_EQ(regEnumKey(list, 0, 2, name, Charset::kWide), RegStatus::kMoreData);

    char buf[16] = {};
    std::uint32_t bytes = sizeof buf;
    ASSERT_EQ(regQueryValue(named, "Name", nullptr, buf, &bytes, Charset::kUtf8),
              RegStatus::kSuccess);
    // UTF-8 data returns the text plus one NUL, and bytes counts that NUL.
    EXPECT_EQ(std::string(buf, bytes), utf8 + '\0');
    bytes = sizeof buf;
    ASSERT_EQ(regQueryValue(named, "Name", nullptr, buf, &bytes, Charset::kNarrow),
              RegStatus::kSuccess);
    EXPECT_EQ(std::string(buf, bytes), euc + '\0');
    bytes = sizeof buf;
    ASSERT_EQ(regQueryValue(named, "Name", nullptr, buf, &bytes, Charset::kWide),
              RegStatus::kSuccess);
    // Wide data is UTF-16LE: two units plus a two-byte terminator make 6 bytes.
    EXPECT_EQ(std::string(buf, bytes), std::string("\xC7\x30\xD0\x30\0\0", 6));

    const char16_t wide[] = u"QOR007";
    // sizeof wide covers the terminator, 14 bytes. Read back without a charset argument it comes
    // out as seven narrow bytes.
    ASSERT_EQ(regSetValue(named, "W", kRegSz, wide, sizeof wide, Charset::kWide),
              RegStatus::kSuccess);
    bytes = sizeof buf;
    ASSERT_EQ(regQueryValue(named, "W", nullptr, buf, &bytes), RegStatus::kSuccess);
    EXPECT_EQ(std::string(buf, bytes), std::string("QOR007\0", 7));

    regCloseKey(named);
    regCloseKey(list);
    // Restores or removes LC_ALL so later tests see the original locale.
    if (saved) {
        setenv("LC_ALL", savedValue.c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
}

TEST_F(RegistryViewTest, ValuesEnumerateInCreationOrderWithTheBufferRules) {
    HKey k = create("SOFTWARE\\Enum");
    setText(k, "Zeta", "z");
    setDword(k, "alpha", 7);
    setText(k, "Long", std::string(40, 'x'));
    // Rewriting Zeta updates it without moving it from first place.
    setText(k, "Zeta", "again");  // keeps its place
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
        std::string name;
        std::uint32_t type = 0;
        char data[64];
        std::uint32_t bytes = sizeof data;
        const RegStatus s = regEnumValue(k, i, 16, name, &type, data, &bytes);
        if (s == RegStatus::kNoMoreItems) {
            break;
        }
        ASSERT_EQ(s, RegStatus::kSuccess) << i;
        names.push_back(name + "=" + std::to_string(type) + "/" + std::to_string(bytes));
    }
    // Each entry is name=type/bytes: "again" is 5 characters plus NUL (6), the dword is 4, and 40
    // x's plus NUL make 41.
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta=1/6", "alpha=4/4", "Long=1/41"}));
    // A name that does not fit returns nothing; data that does not fit gives its size.
    std::string name = "kept";
    // "Zeta" needs 5 characters including the terminator, so 4 is too small and the name is left
    // alone. Null type, data and size pointers are allowed.
    EXPECT_EQ(regEnumValue(k, 0, 4, name, nullptr, nullptr, nullptr), RegStatus::kMoreData);
    EXPECT_EQ(name, "kept");
    char small[8];
    std::uint32_t bytes = sizeof small;
    // 41 bytes do not fit in 8, so MoreData is returned with bytes set to the needed 41.
    EXPECT_EQ(regEnumValue(k, 2, 16, name, nullptr, small, &bytes), RegStatus::kMoreData);
    EXPECT_EQ(bytes, 41u);
    // Wide: names counted in UTF-16 units, text data as UTF-16LE.
    bytes = sizeof small;
    // "Zeta" is 4 units plus a terminator and fits in 5. The data is 6 units, 12 bytes, more than
    // the 8 given.
    EXPECT_EQ(regEnumValue(k, 0, 5, name, nullptr, small, &bytes, Charset::kWide),
              RegStatus::kMoreData);  // "again" takes 12 bytes
    EXPECT_EQ(bytes, 12u);
    // Index 3 is one past the three values.
    EXPECT_EQ(regEnumValue(k, 3, 16, name, nullptr, nullptr, nullptr), RegStatus::kNoMoreItems);
    regCloseKey(k);
}

TEST_F(RegistryViewTest, SystemDefaultUiLanguageIsTheInstallLanguageOfTheRoot) {
    EXPECT_EQ(systemDefaultUiLanguage(), kLangEnglishUs);  // absent
    HKey k = create(kNlsLanguageKey);
    const struct {
        const char* text;
        LangId expected;
    } cases[] = {{"0411", kLangJapanese},
                 {"0409", kLangEnglishUs},
                 {"0407", 0x407},
                 {"", kLangEnglishUs},
                 {"04x1", kLangEnglishUs}};
    for (const auto& c : cases) {
        setText(k, kInstallLanguageValue, c.text);
        EXPECT_EQ(systemDefaultUiLanguage(), c.expected) << c.text;
    }
    // The same number stored as a dword is ignored because the value must be text.
    setDword(k, kInstallLanguageValue, 0x411);  // not text
    EXPECT_EQ(systemDefaultUiLanguage(), kLangEnglishUs);
    regCloseKey(k);
}

TEST_F(RegistryViewTest, DeletingKeysAndHandlesOfDeletedKeys) {
    HKey list = create("SOFTWARE\\Morvane\\DeviceList");
    HKey entry = create("SOFTWARE\\Morvane\\DeviceList\\QOR003");
    setDword(entry, "DriverType", 1);

    // A key that still has subkeys cannot be deleted with regDeleteKey; that takes regDeleteTree.
    EXPECT_EQ(regDeleteKey(kHkeyLocalMachine, "SOFTWARE\\Morvane"), RegStatus::kAccessDenied);
    // The subkey name is resolved against the list handle, without regard to case.
    ASSERT_EQ(regDeleteKey(list, "qor003"), RegStatus::kSuccess);
    std::uint32_t bytes = 4, v = 0;
    // A handle to a deleted key still exists but every call through it reports KeyDeleted; closing
    // it still succeeds.
    EXPECT_EQ(regQueryValue(entry, "DriverType", nullptr, &v, &bytes), RegStatus::kKeyDeleted);
    EXPECT_EQ(regSetValue(entry, "DriverType", kRegDword, &v, 4), RegStatus::kKeyDeleted);
    std::string name;
    EXPECT_EQ(regEnumKey(entry, 0, 100, name), RegStatus::kKeyDeleted);
    EXPECT_EQ(regDeleteKey(list, "QOR003"), RegStatus::kFileNotFound);
    EXPECT_EQ(regCloseKey(entry), RegStatus::kSuccess);

    regCloseKey(create("SOFTWARE\\Morvane\\DeviceList\\QOR004\\Deeper"));
    // An empty subkey name is refused rather than deleting the handle's own key.
    EXPECT_EQ(regDeleteKey(list, ""), RegStatus::kInvalidParameter);
    ASSERT_EQ(regDeleteTree(kHkeyLocalMachine, "SOFTWARE\\Morvane"), RegStatus::kSuccess);
    // The tree removed the key that list points to, so list now reports KeyDeleted.
    EXPECT_EQ(regEnumKey(list, 0, 100, name), RegStatus::kKeyDeleted);
    regCloseKey(list);
}

TEST_F(RegistryViewTest, ThreadsShareHandlesAndAForkedChildUsesItsOwnConnection) {
    HKey shared = create("Shared");
    std::vector<std::thread> threads;
    // Each thread counts only into its own slot.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Four threads share one parent handle. Each one keeps reopening its own subkey, writes j
        // and reads it back.
        threads.emplace_back([&, t] {
            for (std::uint32_t j = 0; j < 50; ++j) {
                HKey own = kNoKey;
                std::string sub = "T" + std::to_string(t);
                std::uint32_t value = j, bytes = 4;
                if (regCreateKey(shared, sub, &own) != RegStatus::kSuccess ||
                    regSetValue(own, "N", kRegDword, &value, 4) != RegStatus::kSuccess ||
                    regQueryValue(own, "N", nullptr, &value, &bytes) != RegStatus::kSuccess ||
                    value != j || regCloseKey(own) != RegStatus::kSuccess) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));

    // The child uses the handle it inherited from the parent, and its write must be visible to the
    // parent through that same handle.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::uint32_t v = 77;
        // _exit ends the child without running gtest's teardown or exit handlers twice.
        _exit(regSetValue(shared, "FromChild", kRegDword, &v, 4) == RegStatus::kSuccess ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::uint32_t v = 0, bytes = 4;
    ASSERT_EQ(regQueryValue(shared, "FromChild", nullptr, &v, &bytes), RegStatus::kSuccess);
    EXPECT_EQ(v, 77u);
    regCloseKey(shared);
}

// Run only in a fresh process by the test below: the first call opens the registry
// of VEXA_ROOT.
TEST(RegistryViewDefaultRoot, DISABLED_FirstCallUsesTheSystemRoot) {
    // The DISABLED_ prefix keeps this out of normal runs; only the re-executed child below runs
    // it.
    HKey k = kNoKey;
    ASSERT_EQ(regCreateKey(kHkeyLocalMachine, "FromDefaultRoot", &k), RegStatus::kSuccess);
    regCloseKey(k);
}

TEST(RegistryViewDefaultRoot, WithoutSetUpTheSystemRootIsUsed) {
    TempRoot root;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("VEXA_ROOT", root.path().c_str(), 1);
        // Re-runs this test binary from scratch with VEXA_ROOT set and regUseRoot never called.
        // The filter and flag select only the disabled test.
        execl("/proc/self/exe", "registry_win32_view_test",
              "--gtest_filter=RegistryViewDefaultRoot.DISABLED_FirstCallUsesTheSystemRoot",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        // Only reached when exec fails.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto store = registry::Store::open(root.path());
    ASSERT_TRUE(store.ok());
    // The key the child made must be in the temporary root's database, which shows the view opened
    // VEXA_ROOT.
    EXPECT_TRUE(store->keyExists("FromDefaultRoot").value());
}

}  // namespace
}  // namespace vexa::win32
