/*
 * Covers the registry over a fresh on-disk store: paths under the machine root, case-insensitive
 * names, created versus opened dispositions, typed value round trips, sorted enumeration, batch
 * writes, leaf-only deletion and handle lifetime. It also covers finding a device's driver key and
 * how calls fail once the store is closed. Each test opens its own directory in SetUp and closes
 * and removes it in TearDown, so key handles from one test never see another's store.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "platform/kernel/device.h"
#include "platform/kernel/registry.h"
#include "tests/kernel/fake_physical_device.h"

namespace vexa::kernel {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name carries the process id and the test name, so separate processes and
        // separate tests never share a store. Any leftover directory with that name is removed
        // first.
        root = fs::temp_directory_path() /
               ("vexa-kernel-registry-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        ASSERT_EQ(openRegistry(root), Status::Success);
    }
    void TearDown() override {
        // Closes the registry before deleting the directory it was opened on.
        closeRegistry();
        fs::remove_all(root);
    }
    fs::path root;
};

constexpr const char* kClass =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    "{672377F8-A62F-4ED1-A715-A9DF12816CB3}";

// Creating a key also creates its missing parents. storePath is the path with the
// "\\Registry\\Machine\\" prefix removed. The second call differs only in case and a trailing
// backslash, and opens the same key.
TEST_F(RegistryTest, CreateReportsCreatedOrOpenedAndMakesParents) {
    KeyDisposition d{};
    auto key = createKey(std::string(kClass) + "\\0000", &d);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(d, KeyDisposition::CreatedNew);
    EXPECT_EQ(key->storePath(),
              "System\\CurrentControlSet\\Control\\Class\\{672377F8-A62F-4ED1-A715-A9DF12816CB3}"
              "\\0000");
    ASSERT_TRUE(createKey("\\REGISTRY\\MACHINE\\system\\currentcontrolset\\control\\class\\"
                          "{672377f8-a62f-4ed1-a715-a9df12816cb3}\\0000\\",
                          &d)
                    .ok());
    EXPECT_EQ(d, KeyDisposition::OpenedExisting);
    EXPECT_TRUE(openKey(kClass).ok());  // the parent was created on the way
}

// Only paths under "\\Registry\\Machine" resolve, and that root must match a whole component, so
// "MachineX" and relative paths are not found. An empty component (doubled backslash) is an
// invalid name rather than a missing one.
TEST_F(RegistryTest, PathsOutsideTheMachineRootAndMissingKeysAreNotFound) {
    for (const char* path : {"\\Registry\\User\\Software", "\\Registry\\MachineX\\Software",
                             "Software\\Morvane", "\\Registry\\Machine\\Software\\Nothing"}) {
        auto opened = openKey(path);
        ASSERT_FALSE(opened.ok()) << path;
        EXPECT_EQ(opened.error(), Status::ObjectNameNotFound) << path;
    }
    EXPECT_EQ(createKey("\\Registry\\User\\X").error(), Status::ObjectNameNotFound);
    EXPECT_EQ(createKey("\\Registry\\Machine\\A\\\\B").error(), Status::ObjectNameInvalid);
}

// String, dword and binary values, including an empty string, read back equal to what was written.
// Value names ignore case, and a deleted value reads as not found.
TEST_F(RegistryTest, ValuesOfEveryKindRoundTrip) {
    auto key = createKey("\\Registry\\Machine\\Software\\Morvane\\DeviceList\\QOR000").value();
    const std::pair<const char*, RegistryValue> values[] = {
        {"SymbolicName", RegistryValue::string("\\??\\PCI#VEN_1234#{b2f5757c}")},
        {"DriverType", RegistryValue::dword(1)},
        {"Blob", RegistryValue::binary({0, 1, 0xFF})},
        {"Empty", RegistryValue::string("")},
    };
    for (const auto& [name, value] : values) {
        ASSERT_EQ(setValue(key, name, value), Status::Success) << name;
    }
    for (const auto& [name, value] : values) {
        auto read = queryValue(key, name);
        ASSERT_TRUE(read.ok()) << name;
        EXPECT_EQ(read.value(), value) << name;
    }
    EXPECT_EQ(queryValue(key, "drivertype").value(), RegistryValue::dword(1));
    EXPECT_EQ(queryValue(key, "Missing").error(), Status::ObjectNameNotFound);
    EXPECT_EQ(deleteValue(key, "Blob"), Status::Success);
    EXPECT_EQ(queryValue(key, "Blob").error(), Status::ObjectNameNotFound);
}

// Subkeys are created out of order but enumerate sorted by index, and the index one past the last
// gives NoMoreEntries. A relative name may not start with a backslash.
TEST_F(RegistryTest, EnumerationEndsWithNoMoreEntriesAndRelativeOpensWork) {
    auto cls = createKey(kClass).value();
    for (const char* sub : {"0001", "0000", "0010"}) {
        ASSERT_TRUE(createKey(cls, sub).ok());
    }
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
        auto name = enumerateKey(cls, i);
        if (!name.ok()) {
            EXPECT_EQ(name.error(), Status::NoMoreEntries);
            break;
        }
        names.push_back(name.value());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"0000", "0001", "0010"}));
    auto sub = openKey(cls, "0010");
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(enumerateKey(sub.value(), 0).error(), Status::NoMoreEntries);
    EXPECT_EQ(openKey(cls, "0011").error(), Status::ObjectNameNotFound);
    EXPECT_EQ(openKey(cls, "\\0010").error(), Status::ObjectNameInvalid);
    EXPECT_EQ(listSubkeyNames(cls).value(), names);  // the same names in one read
}

// writeKey creates or opens a key, with its parents, and sets the given values in one call,
// reporting the disposition. Given a parent handle and a relative name it opens the existing key
// and overwrites Category.
TEST_F(RegistryTest, SeveralValuesAreWrittenInOneCall) {
    const std::vector<NamedRegistryValue> values = {
        {"DriverType", RegistryValue::dword(1)},
        {"Category", RegistryValue::dword(12)},
    };
    KeyDisposition d{};
    auto entry = writeKey("\\Registry\\Machine\\Software\\Morvane\\DeviceList\\QOR000", values, &d);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(d, KeyDisposition::CreatedNew);  // with its parents
    auto list = openKey("\\Registry\\Machine\\Software\\Morvane\\DeviceList").value();
    ASSERT_TRUE(writeKey(list, "QOR000", {{"Category", RegistryValue::dword(13)}}, &d).ok());
    EXPECT_EQ(d, KeyDisposition::OpenedExisting);
    EXPECT_EQ(queryValue(entry.value(), "Category").value(), RegistryValue::dword(13));

    ASSERT_EQ(setValues(entry.value(), {{"DriverType", RegistryValue::dword(2)},
                                        {"Name", RegistryValue::string("n")}}),
              Status::Success);
    EXPECT_EQ(queryValue(entry.value(), "DriverType").value(), RegistryValue::dword(2));
    EXPECT_EQ(queryValue(entry.value(), "Name").value(), RegistryValue::string("n"));
    ASSERT_EQ(deleteKey(entry.value()), Status::Success);
    // The handle still names the deleted key, and setValues fails rather than creating it again.
    EXPECT_EQ(setValues(entry.value(), values), Status::ObjectNameNotFound);  // not made again
    EXPECT_EQ(openKey(list, "QOR000").error(), Status::ObjectNameNotFound);
}

// A key that still has subkeys cannot be deleted. A deleted key's handle stays open but finds
// nothing, and only closeKey makes it an invalid handle. With its child gone, the parent is a leaf
// and can be deleted.
TEST_F(RegistryTest, DeleteNeedsALeafKeyAndLeavesTheHandleToBeClosed) {
    auto list = createKey("\\Registry\\Machine\\Software\\Morvane\\DeviceList").value();
    auto entry = createKey(list, "QOR002").value();
    ASSERT_EQ(setValue(entry, "Category", RegistryValue::dword(12)), Status::Success);
    EXPECT_EQ(deleteKey(list), Status::CannotDelete);
    EXPECT_EQ(deleteKey(entry), Status::Success);
    EXPECT_TRUE(entry.isOpen());
    EXPECT_EQ(queryValue(entry, "Category").error(), Status::ObjectNameNotFound);
    EXPECT_EQ(openKey(list, "QOR002").error(), Status::ObjectNameNotFound);
    closeKey(entry);
    EXPECT_EQ(setValue(entry, "Category", RegistryValue::dword(1)), Status::InvalidHandle);
    EXPECT_EQ(deleteKey(list), Status::Success);
}

TEST_F(RegistryTest, DriverKeyOfADeviceIsItsClassSubkey) {
    test::FakePhysicalDevice physical;
    DeviceObject* pdo = createPhysicalDevice(&physical).value();
    EXPECT_EQ(openDeviceDriverKey(pdo).error(), Status::ObjectNameNotFound);  // not installed
    // The fake's default driverKey is this class GUID with subkey 0000, so creating this key is
    // what lets openDeviceDriverKey succeed.
    auto installed = createKey(std::string(kClass) + "\\0000").value();
    ASSERT_EQ(setValue(installed, "DriverDesc", RegistryValue::string("MorvaneQORNET Q4M6-R03")),
              Status::Success);
    auto driverKey = openDeviceDriverKey(pdo);
    ASSERT_TRUE(driverKey.ok());
    EXPECT_EQ(queryValue(driverKey.value(), "DriverDesc").value().text, "MorvaneQORNET Q4M6-R03");
    deleteDevice(pdo);
}

// Handles opened before closeRegistry fail with DeviceNotReady, not with an invalid handle.
// openRegistry does not create a missing directory; it reports that directory as not found.
TEST_F(RegistryTest, CallsFailCleanlyWithoutARegistry) {
    auto key = createKey("\\Registry\\Machine\\Software").value();
    closeRegistry();
    EXPECT_EQ(openKey("\\Registry\\Machine\\Software").error(), Status::DeviceNotReady);
    EXPECT_EQ(queryValue(key, "x").error(), Status::DeviceNotReady);
    EXPECT_EQ(openRegistry(root / "missing"), Status::ObjectNameNotFound);
}

}  // namespace
}  // namespace vexa::kernel
