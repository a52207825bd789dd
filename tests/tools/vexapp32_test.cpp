// The Common Settings page of vexapp32 in a property sheet, headless, on a
// registry of its own: loading, the checks and their messages, what Apply writes,
// the tool buttons, the languages and the provider's page handling.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/registry/registry_store.h"
#include "platform/ui/property_sheet.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/registry/system_language.h"
#include "platform/win32/setup/device_setup.h"
#include "tests/ui/headless_session.h"
#include "vexapp32/common_settings_page.h"
#include "vexapp32/vexapp32.h"

namespace vexa::test {
namespace {

using registry::NamedValue;
using registry::Value;

// The class GUID that board() writes as each Enum instance's ClassGUID and as the prefix of its
// Driver value; sheet() and the last test enumerate boards with DeviceInfoSet::forClass(kGuid).
constexpr const char* kGuid = "{672377F8-A62F-4ED1-A715-A9DF12816CB3}";
const std::string kClass = pp::kDeviceClassKey;
const std::string kList = pp::kDeviceListKey;

// Enum instance paths differ only in the appended board number, so instance(1) ends in "&0&01".
std::string instance(int n) {
    return "PCI\\VEN_1F5A&DEV_0460&REV_03\\4&5158&0&0" + std::to_string(n);
}
// Gives a four-digit class subkey only for n from 0 to 9: subkey(2) is "0002", but subkey(10)
// would be "00010".
std::string subkey(int n) {
    return "000" + std::to_string(n);
}

// Each test gets a fresh temporary directory as its registry, seeded by SetUp and removed by
// TearDown, so no test sees another's writes.
class PropertyPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so after the call the array holds the path of the
        // directory it created.
        char pattern[] = "/tmp/vexa-pp-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        auto opened = registry::Store::open(dir_);
        ASSERT_TRUE(opened);
        store_ = std::make_unique<registry::Store>(std::move(opened).value());
        // Roots the win32 registry layer at the same directory as store_, so the keys this fixture
        // writes are the ones the page's code reads and writes.
        ASSERT_TRUE(win32::regUseRoot(dir_).ok());
        // Board 0 and 1 are installed (an Enum instance each); board 2 has only its
        // class subkey (a board not present now).
        board(0, "QOR000", 1);
        board(1, "QOR001", 1);
        // Board 2 has a DeviceName but no DeviceType and no Enum instance; the refused-name cases
        // show that its name still counts as taken.
        write(kClass + "\\" + subkey(2),
              {{"CategoryType", Value::dword(12)}, {"DeviceName", Value::sz("QOR002")}});
        // QOR000 is the device list entry for board 0's current name. QOR_STALE matches no board's
        // DeviceName, and its extra "Old" value lets the rename test tell a rewritten entry from a
        // kept one.
        write(kList + "\\QOR000",
              {{"DriverType", Value::dword(1)}, {"Category", Value::dword(12)}});
        write(kList + "\\QOR_STALE", {{"DriverType", Value::dword(1)},
                                      {"Category", Value::dword(12)},
                                      {"Old", Value::sz("x")}});
    }
    void TearDown() override {
        // The store is closed before its directory is removed.
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    void write(const std::string& path, const std::vector<NamedValue>& values) {
        ASSERT_TRUE(store_->writeKey(path, values));
    }
    // The Driver value "{guid}\000n" ties Enum instance n to class subkey n. deviceType picks the
    // identification the page shows; with 1 it shows "Board ID" and the BoardID value "3".
    void board(int n, const char* name, std::uint32_t deviceType) {
        write(std::string(win32::kEnumKey) + "\\" + instance(n),
              {{"DeviceDesc", Value::sz("MorvaneQORNET Q4M6-R03")},
               {"Driver", Value::sz(std::string(kGuid) + "\\" + subkey(n))},
               {"ClassGUID", Value::sz(kGuid)}});
        write(kClass + "\\" + subkey(n), {{"CategoryType", Value::dword(12)},
                                          {"DeviceType", Value::dword(deviceType)},
                                          {"DeviceID", Value::sz(subkey(n))},
                                          {"DeviceName", Value::sz(name)},
                                          {"BoardID", Value::sz("3")}});
    }
    // Copies the queried value out, or gives nullopt when the value or its key is missing.
    std::optional<Value> value(const std::string& path, const char* name) {
        auto v = store_->queryValue(path, name);
        return v ? std::optional<Value>(*v) : std::nullopt;
    }
    std::string text(const std::string& path, const char* name) {
        auto v = value(path, name);
        return v ? v->text : "<none>";
    }
    // A keyExists error counts as the key being absent.
    bool exists(const std::string& path) { return store_->keyExists(path).valueOr(false); }

    // The callback passed to PardexPropPage. lParam carries the sheet's address, and the callback
    // returns 1 only when addPage accepts the page.
    static int addToSheet(ui::PropSheetPageRecord* page, std::intptr_t lParam) {
        return reinterpret_cast<ui::PropertySheet*>(lParam)->addPage(page) ? 1 : 0;
    }

    struct Outcome {
        // What doModal returned, such as ui::kIdOk or ui::kIdCancel.
        int result = 0;
        // The session transcript: the dumps, the message boxes and the programs started, in order.
        std::string out;
        bool restart = false;  // the property change flag
    };
    // The sheet of board `n` with the provider's page, driven by `script`.
    Outcome sheet(int n, const std::string& script) {
        // Devices are found through the class's device set by their Enum instance path, so board
        // 2, which has no instance, cannot be opened here.
        auto set = win32::DeviceInfoSet::forClass(kGuid);
        EXPECT_TRUE(set);
        win32::DeviceInfo* device = set->find(instance(n));
        EXPECT_NE(device, nullptr);
        // The session is created before the sheet, so the sheet's dialogs run `script`; it also
        // outlives the sheet, so its output and failure can be read afterwards.
        HeadlessSession s(script);
        Outcome o;
        {
            ui::PropertySheet sheet("Board Properties");
            win32::PropSheetPageRequest request;
            request.deviceInfoSet = &*set;
            request.deviceInfoData = device;
            EXPECT_EQ(
                PardexPropPage(&request, &addToSheet, reinterpret_cast<std::intptr_t>(&sheet)), 1);
            EXPECT_EQ(sheet.pageCount(), 1u);
            o.result = sheet.doModal();
        }
        EXPECT_FALSE(s.failed()) << s.failure() << "\n" << s.out.str();
        o.out = s.out.str();
        // The property-change-pending bit in the device's install parameters tells whether the
        // board will be restarted.
        o.restart = (device->installParams.flagsEx & win32::kDiFlagsExPropChangePending) != 0;
        return o;
    }
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    std::string dir_;
    std::unique_ptr<registry::Store> store_;
};

TEST_F(PropertyPageTest, TheSheetShowsThePageWithTheBoardsNameAndIdentification) {
    // "dump" lists the window and its controls, and "click 2" presses Cancel.
    Outcome o = sheet(0, "dump\nclick 2\n");
    EXPECT_EQ(o.result, ui::kIdCancel);
    // Apply (12321) starts disabled because nothing has changed yet.
    EXPECT_EQ(o.out,
              "window 1020 \"Board Properties\"\n"
              "-1 static enabled \"Common Settings\"\n"
              "-1 static enabled \"Setting\"\n"
              "-1 static enabled \"Device Name\"\n"
              "1002 edit enabled \"QOR000\"\n"
              "1005 static enabled \"Board ID\"\n"
              "1003 static enabled \"3\"\n"
              "1006 button enabled \"Diagnosis\"\n"
              "1052 button enabled \"Init Setting\"\n"
              "1 button enabled \"OK\"\n"
              "2 button enabled \"Cancel\"\n"
              "12321 button disabled \"Apply\"\n");
    EXPECT_FALSE(o.restart);
    // Cancel without changes writes no FriendlyName.
    EXPECT_EQ(text(std::string(win32::kEnumKey) + "\\" + instance(0), "FriendlyName"), "<none>");
}

// OK with an unchanged name still rewrites DeviceName, writes FriendlyName as DeviceDesc plus the
// quoted name, and sets the restart flag. It neither adds, removes nor changes device list
// entries.
TEST_F(PropertyPageTest, ApplyWithoutChangeWritesAgainButLeavesTheDeviceListAlone) {
    // Even a name another board holds too is not searched for when unchanged.
    write(kClass + "\\" + subkey(1), {{"DeviceName", Value::sz("QOR000")}});
    Outcome o = sheet(0, "click 1\n");
    EXPECT_EQ(o.result, ui::kIdOk);
    EXPECT_FALSE(contains(o.out, "box")) << o.out;
    EXPECT_TRUE(o.restart);
    EXPECT_EQ(text(kClass + "\\0000", "DeviceName"), "QOR000");
    EXPECT_EQ(text(std::string(win32::kEnumKey) + "\\" + instance(0), "FriendlyName"),
              "MorvaneQORNET Q4M6-R03 \"QOR000\"");
    EXPECT_EQ(value(kList + "\\QOR000", "Category")->number, 12u);  // untouched
    EXPECT_TRUE(exists(kList + "\\QOR_STALE"));
}

TEST_F(PropertyPageTest, RenamesToANameOnlyAStaleDeviceListEntryHolds) {
    // The lower-case name is typed and then applied with Apply; the dump shows the field
    // upper-cased and Apply disabled again, and then OK closes the sheet.
    Outcome o = sheet(0, "type 1002 qor_stale\nclick 12321\ndump\nclick 1\n");
    EXPECT_EQ(o.result, ui::kIdOk);
    EXPECT_TRUE(contains(o.out, "1002 edit enabled \"QOR_STALE\"\n")) << o.out;  // upper case
    EXPECT_TRUE(contains(o.out, "12321 button disabled \"Apply\"\n")) << o.out;  // applied
    EXPECT_TRUE(o.restart);
    EXPECT_EQ(text(kClass + "\\0000", "DeviceName"), "QOR_STALE");
    EXPECT_EQ(text(std::string(win32::kEnumKey) + "\\" + instance(0), "FriendlyName"),
              "MorvaneQORNET Q4M6-R03 \"QOR_STALE\"");
    // The old name's entry is deleted, and the new name's entry is written afresh with DriverType
    // 1 and Category 3 in place of the stale values.
    EXPECT_FALSE(exists(kList + "\\QOR000"));
    EXPECT_EQ(value(kList + "\\QOR_STALE", "DriverType")->number, 1u);
    EXPECT_EQ(value(kList + "\\QOR_STALE", "Category")->number, 3u);
    EXPECT_FALSE(value(kList + "\\QOR_STALE", "Old"));  // a new entry
}

// Names the page refuses: each with its message; nothing is written and the
// sheet stays open for the user to input again.
struct RefusedCase {
    // The gtest parameter name.
    const char* name;
    const char* typed;  // a script word
    // The exact transcript line of the expected message box.
    const char* box;
};

class RefusedNames : public PropertyPageTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedNames, AreNotWritten) {
    const RefusedCase& c = GetParam();
    // The script types the name, presses OK, answers the box and then presses Cancel. A kIdCancel
    // result shows that OK did not close the sheet.
    Outcome o = sheet(0, std::string("type 1002 ") + c.typed + "\nclick 1\nanswer ok\nclick 2\n");
    EXPECT_EQ(o.result, ui::kIdCancel);
    EXPECT_TRUE(contains(o.out, c.box)) << o.out;
    EXPECT_FALSE(o.restart);
    EXPECT_EQ(text(kClass + "\\0000", "DeviceName"), "QOR000");
    EXPECT_TRUE(exists(kList + "\\QOR000"));
}

const char* const kDuplicateBox =
    "box information \"Device Name\" \"A device name overlaps.\\nInput again.\"\n";
const char* const kCharactersBox =
    "box information \"Device Name Input Error\" \"A device name cannot contain \\\\, \\\" or "
    "control characters.\\nInput again.\"\n";

// A present board's name and a not-present board's name are both refused as duplicates. The length
// case has 43 characters, and the next test accepts 42.
INSTANTIATE_TEST_SUITE_P(
    Page, RefusedNames,
    ::testing::Values(
        RefusedCase{"another_present_board", "QOR001", kDuplicateBox},
        RefusedCase{"a_board_not_present", "QOR002", kDuplicateBox},
        RefusedCase{"empty", "\"\"",
                    "box information \"Device Name Input Error\" \"There is no device "
                    "name.\\nInput again.\"\n"},
        RefusedCase{"backslash", "\"A\\\\B\"", kCharactersBox},
        RefusedCase{"double_quote", "\"A\\\"B\"", kCharactersBox},
        RefusedCase{"control_character", "\"A\\tB\"", kCharactersBox},
        RefusedCase{"longer_than_42", "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABC",
                    "box information \"Device Name Input Error\" \"A device name has 42 "
                    "characters at most.\\nInput again.\"\n"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The typed "qor_b" is stored upper-cased as "QOR_B" and does not clash with board 1's "Qor_b",
// because the comparison keeps letter case.
TEST_F(PropertyPageTest, NamesAreComparedExactlySoLetterCaseMakesThemDiffer) {
    write(kClass + "\\" + subkey(1), {{"DeviceName", Value::sz("Qor_b")}});
    Outcome o = sheet(0, "type 1002 qor_b\nclick 1\n");
    EXPECT_EQ(o.result, ui::kIdOk);
    EXPECT_FALSE(contains(o.out, "box")) << o.out;
    EXPECT_EQ(text(kClass + "\\0000", "DeviceName"), "QOR_B");
    // 42 characters are accepted.
    const std::string longest(42, 'N');
    // The second sheet runs on the state left by the first, so board 0 is named "QOR_B" at this
    // point.
    o = sheet(0, "type 1002 " + longest + "\nclick 1\n");
    EXPECT_EQ(o.result, ui::kIdOk) << o.out;
    EXPECT_EQ(text(kClass + "\\0000", "DeviceName"), longest);
}

// Diagnosis (1006) and Init Setting (1052) check the name first: an empty name only gives the box.
// A valid name is upper-cased and stored, and each tool is then started with it as its one
// argument.
TEST_F(PropertyPageTest, ToolButtonsStoreTheNameAndStartTheToolWithExactlyIt) {
    Outcome o = sheet(0,
                      "type 1002 \"\"\nclick 1006\nanswer ok\n"  // empty: nothing starts
                      "type 1002 \"qor a b\"\nclick 1006\n"
                      "click 1052\nclick 2\n");
    EXPECT_EQ(o.out,
              "box information \"Device Name Input Error\" \"There is no device name.\\nInput "
              "again.\"\n"
              "start \"VexaDiag.exe\" \"QOR A B\"\n"
              "start \"VexaInitSet.exe\" \"QOR A B\"\n");
    EXPECT_EQ(text(kClass + "\\0000", "DeviceName"), "QOR A B");
    EXPECT_TRUE(o.restart);  // stored, so the sheet's end restarts the board even on Cancel
}

// DeviceType 1 and 6 both show "Board ID", with "3" and "--"; 3 shows "Module ID" and 10 shows
// "Serial No", both from the ModuleID value. Type 5 shows empty texts plus an "InitWork" error
// box.
TEST_F(PropertyPageTest, IdentificationFollowsTheDeviceType) {
    const struct {
        std::uint32_t type;
        const char* label;
        const char* value;
    } cases[] = {{1, "Board ID", "3"},
                 {3, "Module ID", "M-17"},
                 {6, "Board ID", "--"},
                 {10, "Serial No", "SERIAL-0000000001"},
                 {5, "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Each case overwrites DeviceType and ModuleID in board 0's class subkey before opening
        // the sheet.
        write(kClass + "\\0000",
              {{"DeviceType", Value::dword(c.type)},
               {"ModuleID", Value::sz(c.type == 10 ? "SERIAL-0000000001" : "M-17")}});
        const bool unknown = c.label[0] == '\0';
        // For an unknown type, the box comes up before the page can be dumped, so the script
        // answers it first.
        Outcome o = sheet(0, unknown ? "answer ok\ndump\nclick 2\n" : "dump\nclick 2\n");
        EXPECT_TRUE(contains(o.out, std::string("1005 static enabled \"") + c.label + "\"\n"))
            << o.out;
        EXPECT_TRUE(contains(o.out, std::string("1003 static enabled \"") + c.value + "\"\n"))
            << o.out;
        EXPECT_EQ(contains(o.out, "box information \"InitWork\" \"DeviceType Unknown Error\\n\"\n"),
                  unknown)
            << o.out;
    }
}

// The page's language follows the installed-language value under kNlsLanguageKey. With "0411" and
// the C locale, the page is Japanese (template 1000) while the sheet's Cancel stays English. With
// "0409" and a Japanese locale, the page is English (1020) while the sheet's Cancel is Japanese.
TEST_F(PropertyPageTest, TheSystemsLanguageChoosesThePageNotTheUsers) {
    {
        ScopedLocale english("C");
        write(win32::kNlsLanguageKey, {{win32::kInstallLanguageValue, Value::sz("0411")}});
        Outcome o = sheet(0, "dump\ntype 1002 \"\"\nclick 1\nanswer ok\nclick 2\n");
        EXPECT_TRUE(contains(o.out, "window 1000 \"Board Properties\"\n")) << o.out;
        EXPECT_TRUE(contains(o.out, "-1 static enabled \"共通設定\"\n"));
        EXPECT_TRUE(contains(o.out, "1005 static enabled \"ボードID\"\n"));
        EXPECT_TRUE(contains(o.out, "1006 button enabled \"診断\"\n"));
        EXPECT_TRUE(contains(o.out, "1052 button enabled \"初期設定\"\n"));
        EXPECT_TRUE(contains(o.out, "2 button enabled \"Cancel\"\n"));  // the sheet's: the user's
        EXPECT_TRUE(contains(o.out,
                             "box information \"デバイス名設定エラー\" "
                             "\"デバイス名が入力されていません。\\n"
                             "もう一度設定してください。\"\n"));
    }
    {
        ScopedLocale japanese("ja_JP.UTF-8");
        write(win32::kNlsLanguageKey, {{win32::kInstallLanguageValue, Value::sz("0409")}});
        Outcome o = sheet(0, "dump\nclick 2\n");
        EXPECT_TRUE(contains(o.out, "window 1020 \"Board Properties\"\n")) << o.out;
        EXPECT_TRUE(contains(o.out, "1006 button enabled \"Diagnosis\"\n"));
        EXPECT_TRUE(contains(o.out, "2 button enabled \"キャンセル\"\n"));
    }
}

// An add-page callback that declines every page.
int refuse(ui::PropSheetPageRecord*, std::intptr_t) {
    return 0;
}

// pageRequested 1 returns 1 but adds no page. The advanced-properties request returns 0 when the
// callback refuses, and a null request returns 0.
TEST_F(PropertyPageTest, OtherRequestsAddNoPageAndARefusedPageIsReleased) {
    auto set = win32::DeviceInfoSet::forClass(kGuid);
    ASSERT_TRUE(set);
    HeadlessSession s("");
    win32::PropSheetPageRequest request;
    request.deviceInfoSet = &*set;
    request.deviceInfoData = set->device(0);
    ui::PropertySheet sheet("Board Properties");
    request.pageRequested = 1;  // the basic pages
    EXPECT_EQ(PardexPropPage(&request, &addToSheet, reinterpret_cast<std::intptr_t>(&sheet)), 1);
    EXPECT_EQ(sheet.pageCount(), 0u);
    request.pageRequested = win32::kPageAdvancedDeviceProperties;
    // The page goes with its context (the sanitizer build sees a leak otherwise).
    EXPECT_EQ(PardexPropPage(&request, &refuse, 0), 0);
    EXPECT_EQ(PardexPropPage(nullptr, &addToSheet, 0), 0);
}

}  // namespace
}  // namespace vexa::test
