// The device table's pure functions and the registry scan, on fake services.
#include <gtest/gtest.h>

#include <cstring>

#include "dll/device_table.h"
#include "dll/version_check.h"
#include "fake_services.h"

namespace vexa::dll {
namespace {

using testing::FakeRegistry;
using testing::FakeSystem;
using testing::textValue;

TEST(ToWin32Path, ConvertsTheThreeFormsAndRefusesOthers) {
    struct Case {
        const char* source;
        bool ok;
        const char* expected;
    } cases[] = {
        {"\\??\\PCI#VEN_1#{b2f5}", true, "\\\\?\\PCI#VEN_1#{b2f5}"},
        {"\\\\?\\already", false, "untouched"},  // converted before: stays as it is
        {"\\DosDevices\\QOR000", true, "\\\\.\\QOR000"},
        {"\\Dos", true, "\\\\.\\"},
        {"plain", true, "plain"},
        {"", true, ""},
        {"\\Device\\x", true, "\\\\.\\"},  // any "\D" is taken for "\DosDevices\"
        {"\\Global\\x", false, "untouched"},
        {"\\", false, "untouched"},
    };
    for (const Case& c : cases) {
        // Each case starts with a marker in the buffer, so a refused call shows as the marker left
        // unchanged.
        char target[256] = "untouched";
        EXPECT_EQ(toWin32Path(c.source, target, sizeof target), c.ok) << c.source;
        EXPECT_STREQ(target, c.expected) << c.source;
    }
}

// Source and target may be the same buffer, and a second conversion is refused because the result
// already starts with `\\?\`.
TEST(ToWin32Path, InPlaceAndCutToTheBuffer) {
    char link[256] = "\\??\\board7";
    ASSERT_TRUE(toWin32Path(link, link, sizeof link));
    EXPECT_STREQ(link, "\\\\?\\board7");
    EXPECT_FALSE(toWin32Path(link, link, sizeof link));  // a converted name stays as it is
    EXPECT_STREQ(link, "\\\\?\\board7");
    char small[6];
    // A six-byte target holds five characters and the terminator, so `\\.\QOR000` is cut to
    // `\\.\Q` and the call still reports success.
    ASSERT_TRUE(toWin32Path("\\DosDevices\\QOR000", small, sizeof small));
    EXPECT_STREQ(small, "\\\\.\\Q");
}

// The id parse skips leading blanks, takes an optional sign and stops at the first non-digit; the
// value is then cut to 16 bits. So `-1` gives 0xFFFF, 65537 gives 1, and text with no digits gives
// 0.
TEST(ParseNumbers, DeviceIdAndVersionTexts) {
    struct IdCase {
        const char* text;
        std::uint16_t id;
    } ids[] = {{"7", 7},          {"  12", 12},
               {"+3", 3},         {"-1", 0xFFFF},
               {"42abc", 42},     {"abc", 0},
               {"", 0},           {"65537", 1},
               {"32768", 0x8000}, {"99999999999", static_cast<std::uint16_t>(99999999999ull)}};
    for (const IdCase& c : ids) {
        EXPECT_EQ(parseDeviceId(c.text), c.id) << c.text;
    }
    using V = std::array<std::uint32_t, 4>;
    // Version texts are split at commas into at most four numbers, and blanks inside a number are
    // skipped (`1 0` reads as 10). A field stops at a non-digit, a fifth number is dropped and
    // absent fields stay 0.
    struct VersionCase {
        const char* text;
        V numbers;
    } versions[] = {
        {"1, 1, 0, 0", {1, 1, 0, 0}}, {"1,2,3,4", {1, 2, 3, 4}},   {" 1 , 2 ", {1, 2, 0, 0}},
        {"1 0, 2", {10, 2, 0, 0}},    {"1,2,3,4,5", {1, 2, 3, 4}}, {"", {0, 0, 0, 0}},
        {"2a, b", {2, 0, 0, 0}},      {",5", {0, 5, 0, 0}},
    };
    for (const VersionCase& c : versions) {
        EXPECT_EQ(parseVersion(c.text), c.numbers) << c.text;
    }
}

// Slots 0 and 2 both hold QOR000 with id 5, so these cases also show that the lowest matching slot
// wins.
TEST(FindSlot, ByIdUsesSixteenSignedBitsAndByNameIsCaseSensitive) {
    DeviceTable table;
    std::strcpy(table.slots[0].deviceName, "QOR000");
    table.slots[0].deviceId = 5;
    std::strcpy(table.slots[1].deviceName, "QOR001");
    table.slots[1].deviceId = 0x8001;  // beyond the usable range: never found by id
    std::strcpy(table.slots[2].deviceName, "QOR000");
    table.slots[2].deviceId = 5;

    struct IdCase {
        std::int32_t id;
        int slot;
    } ids[] = {{5, 0},        {0x10005, 0}, {0x8001, kNoSlot}, {-32767, kNoSlot}, {0xFFFF, kNoSlot},
               {-1, kNoSlot}, {6, kNoSlot}};
    for (const IdCase& c : ids) {
        EXPECT_EQ(findSlotById(table, c.id), c.slot) << c.id;
    }
    struct NameCase {
        const char* name;
        int slot;
    } names[] = {{"QOR000", 0}, {"QOR001", 1}, {"qor000", kNoSlot}, {"", 3}, {"QOR00", kNoSlot}};
    for (const NameCase& c : names) {
        EXPECT_EQ(findSlotByName(table, c.name), c.slot) << c.name;
    }
}

// A subkey becomes a slot only when its category's low 16 bits equal 12, its description has a
// blank and its converted path opens. Slots fill from 0 in subkey order, and the board text is the
// description after its first blank.
TEST(ScanDeviceClass, KeepsOnlyOpenableBoardsOfTheClassInOrder) {
    FakeSystem sys;
    sys.addBoard(0, "QOR000");
    sys.registry.addBoard(1, "QOR001");  // registered but not present
    sys.addBoard(2, "QOR002");
    // This board is present but its description has no blank, so it is left out.
    sys.registry.addBoard(3, "QOR003", "NoBlankHere");
    sys.devices.present.insert(FakeRegistry::pathOf(3));
    sys.registry.addBoard(4, "QOR004", "MorvaneQORNET Q4M6-R03", 0x1000C);  // low 16 bits 12
    sys.devices.present.insert(FakeRegistry::pathOf(4));
    sys.registry.addBoard(5, "QOR005", "MorvaneQORNET Q4M6-R03", 13);
    sys.devices.present.insert(FakeRegistry::pathOf(5));
    // A subkey without CategoryType is passed over rather than ending the scan.
    sys.registry.subkeys["Properties"] = {};  // no CategoryType
    sys.registry.subkeys["0006"]["DeviceID"] = textValue(" 0x7");
    sys.registry.subkeys["0006"]["CategoryType"] = testing::numberValue(12);
    sys.registry.subkeys["0006"]["DriverDesc"] = textValue("Board X");
    sys.registry.subkeys["0006"]["DeviceName"] = textValue("QOR006");
    // The probe opens the converted form `\\.\QOR006`, which is why that form is the one marked
    // present.
    sys.registry.subkeys["0006"]["SymbolicName"] = textValue("\\DosDevices\\QOR006");
    sys.devices.present.insert("\\\\.\\QOR006");

    DeviceTable table;
    table.slots[0].handle = 77;  // handles and counts are not the scan's
    table.slots[0].refCount = 2;
    // Slots after the last board found are emptied, not left with old names.
    std::strcpy(table.slots[4].deviceName, "stale");
    scanDeviceClass(table, sys.registry, sys.devices);

    const char* expected[] = {"QOR000", "QOR002", "QOR004", "QOR006"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(table.slots[i].deviceName, expected[i]) << i;
    }
    EXPECT_STREQ(table.slots[4].deviceName, "");
    EXPECT_EQ(table.slots[0].deviceId, 0);
    EXPECT_EQ(table.slots[1].deviceId, 2);
    // The id parse stops at the `x`, so ` 0x7` gives 0.
    EXPECT_EQ(table.slots[3].deviceId, 0);  // " 0x7" reads as 0
    EXPECT_STREQ(table.slots[1].boardText, "Q4M6-R03");
    EXPECT_STREQ(table.slots[3].boardText, "X");
    EXPECT_STREQ(table.slots[1].symbolicName, "\\??\\board2");  // the registry text, not converted
    EXPECT_EQ(table.slots[1].deviceType, 0x22u);
    EXPECT_EQ(table.slots[0].handle, Handle{77});
    EXPECT_EQ(table.slots[0].refCount, 2u);
    EXPECT_EQ(sys.devices.opens, sys.devices.closes);  // every probe closed at once
}

// Without the class key the scan returns before touching any slot, so earlier entries survive.
TEST(ScanDeviceClass, MissingClassKeyLeavesTheTableAsItWas) {
    FakeSystem sys;
    sys.registry.classKeyPresent = false;
    DeviceTable table;
    std::strcpy(table.slots[0].deviceName, "QOR000");
    scanDeviceClass(table, sys.registry, sys.devices);
    EXPECT_STREQ(table.slots[0].deviceName, "QOR000");
}

TEST(ScanDeviceClass, OverlongTextsAreCutToTheirFields) {
    FakeSystem sys;
    sys.addBoard(0, "QOR000");
    sys.addBoard(1, "QOR001");
    // Names are cut to 99 characters and board texts to 255. A cut entry still takes its slot, and
    // later boards follow it in order.
    sys.registry.subkeys["0000"]["DeviceName"] = textValue(std::string(150, 'n'));
    sys.registry.subkeys["0000"]["DriverDesc"] = textValue("M " + std::string(400, 'd'));
    DeviceTable table;
    scanDeviceClass(table, sys.registry, sys.devices);
    EXPECT_EQ(std::string(table.slots[0].deviceName), std::string(99, 'n'));
    EXPECT_EQ(std::strlen(table.slots[0].boardText), 255u);
    EXPECT_STREQ(table.slots[1].deviceName, "QOR001");  // not hidden by the long name
}

// The third argument is how many leading version numbers must agree, and 0 means all four. A copy
// of the library in the current directory is checked before the system one.
TEST(CheckFileVersions, ResultsByFilesPresentAndTheirVersions) {
    using Files = testing::FakeFiles;
    struct Case {
        const char* what;
        std::function<void(Files&)> prepare;
        std::uint32_t result;
    } cases[] = {
        {"same versions", [](Files&) {}, QOR_OK},
        {"fourth number differs", [](Files& f) { f.files[Files::kDriver].version = "1, 1, 0, 9"; },
         QOR_OK},
        {"second number differs", [](Files& f) { f.files[Files::kDriver].version = "1, 2, 0, 0"; },
         QOR_ERR_VERSION_MISMATCH},
        {"driver file missing", [](Files& f) { f.files.erase(Files::kDriver); },
         QOR_ERR_NO_DRIVER_FILE},
        {"library version unreadable", [](Files& f) { f.files[Files::kLibrary].readable = false; },
         QOR_ERR_DLL_VERSION},
        {"driver version unreadable", [](Files& f) { f.files[Files::kDriver].readable = false; },
         QOR_ERR_SYS_VERSION},
        {"no library anywhere: no check",
         [](Files& f) {
             f.files.erase(Files::kLibrary);
             f.files.erase(Files::kDriver);
         },
         QOR_OK},
        {"library in the current directory wins",
         [](Files& f) {
             // The local copy's 2, 0, 0, 0 is compared even though the system library agrees with
             // the driver.
             f.files[Files::kLocal] = {true, "2, 0, 0, 0"};
         },
         QOR_ERR_VERSION_MISMATCH},
        {"no current directory: system library checked",
         [](Files& f) {
             // With no current directory and no system library, the library's version cannot be
             // read.
             f.current.reset();
             f.files.erase(Files::kLibrary);
         },
         QOR_ERR_DLL_VERSION},
    };
    for (const Case& c : cases) {
        // Each case prepares a fresh set of files, so one case's changes never reach the next.
        Files files;
        c.prepare(files);
        EXPECT_EQ(checkFileVersions(files, "vexa", 3), c.result) << c.what;
    }
    Files files;
    files.files[Files::kDriver].version = "1, 1, 0, 9";
    // With all four numbers compared, the differing fourth number is now a mismatch.
    EXPECT_EQ(checkFileVersions(files, "vexa", 0), QOR_ERR_VERSION_MISMATCH);  // all four
    EXPECT_EQ(checkFileVersions(files, "vexa", 4), QOR_ERR_VERSION_MISMATCH);
}

}  // namespace
}  // namespace vexa::dll
