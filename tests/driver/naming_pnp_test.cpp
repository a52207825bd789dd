// Add-device, naming and the registry values; start, removal and power.
#include <atomic>
#include <chrono>
#include <thread>

#include "driver/naming.h"
#include "driver/result_codes.h"
#include "driver/wide_text.h"
#include "platform/kernel/device_interface.h"
#include "platform/registry/registry_store.h"
#include "tests/driver/driver_fixture.h"

namespace vexa::driver::test {
namespace {

using kernel::Status;

const std::string kDeviceList(kDeviceListKeyPath);

// Each case pairs a hardware identifier with the expected bus kind. A bare "PCI" with no backslash
// still maps to 1, while "PCIPCIPCIX\\X" gives -1, so the first component must match as a whole,
// not as a prefix. "pci\\x" also gives -1, so case matters for PCI even though the lower-case
// "demo" maps to 6.
TEST(NamingRules, BusKindFromTheFirstComponentOfTheHardwareIdentifier) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"PCI\\VEN_1F5A&DEV_0460&REV_03", 1},
        {"PCMCIA\\X", 2},
        {"USB\\VID_1&PID_2", 3},
        {"ISA\\X", 0},
        {"demo\\board", 6},
        {"PCI", 1},
        {"pci\\x", -1},
        {"ACPI\\X", -1},
        {"PCIPCIPCIX\\X", -1},
        {"", -1},
    };
    for (const auto& [id, kind] : cases) {
        // Streaming the identifier into the assertion names the failing row of the table.
        EXPECT_EQ(busKindFromHardwareId(id), kind) << id;
    }
}

TEST(NamingRules, BoardKeyAndInstanceText) {
    // Everything after the first blank is the board key: "A B C" keeps "B C", and a description
    // with no blank yields an empty key.
    EXPECT_EQ(boardKeyFromDescription("MorvaneQORNET Q4M6-R03"), "Q4M6-R03");
    EXPECT_EQ(boardKeyFromDescription("A B C"), "B C");
    EXPECT_EQ(boardKeyFromDescription("NoBlank"), "");
    // The instance text is the part after the backslash of the driver key.
    EXPECT_EQ(instanceTextFromDriverKey("{672377F8-A62F-4ED1-A715-A9DF12816CB3}\\0003"), "0003");
}

TEST(NamingRules, WideFieldsAreCutAtCharacterBoundaries) {
    // Four char16_t units leave room for only three characters of text, so "QOR000" comes back as
    // "QOR".
    char16_t field[4];
    setWide(field, "QOR000");
    EXPECT_EQ(wideToUtf8(field), "QOR");
    setWide(field, "\xE3\x83\x9C\xF0\x9F\x98\x80!");  // U+30DC, U+1F600 (two units), '!'
    // The cut falls on a character boundary: U+30DC takes one unit and U+1F600 takes two, which
    // fills the three usable units, so only '!' is dropped.
    EXPECT_EQ(wideToUtf8(field), "\xE3\x83\x9C\xF0\x9F\x98\x80");
    // utf8Prefix counts characters, not bytes, so a prefix of 2 keeps the whole three-byte
    // character and then "a".
    EXPECT_EQ(utf8Prefix("\xE3\x83\x9C"
                         "ab",
                         2),
              "\xE3\x83\x9C"
              "a");
}

class NamingTest : public DriverFixture {};

// Two names are taken, QOR000 and QOR001, so the first free name is QOR002. The stale list entry
// under that name must be replaced, not merged.
TEST_F(NamingTest, APciDevicePublishesItsValuesAndTheFirstFreeName) {
    // QOR000 is held by DeviceName, QOR001 by a fallback value of a subkey without it.
    installClassKey("0001");
    // The stored name is lower case, yet it still blocks QOR000, so names are compared without
    // regard to case.
    kernel::setValue(*kernel::createKey(kClassKey + "\\0001"), "DeviceName",
                     kernel::RegistryValue::string("qor000"));
    installClassKey("0002");
    kernel::setValue(*kernel::createKey(kClassKey + "\\0002"), "DeviceName3",
                     kernel::RegistryValue::string("QOR001"));
    // A stale device-list entry of the name about to be chosen.
    kernel::setValue(*kernel::createKey(kDeviceList + "\\QOR002"), "Stale",
                     kernel::RegistryValue::dword(1));

    FakeBoardPdo& board = makeBoard("0000");
    kernel::DeviceObject* top = addDevice(board);
    ASSERT_NE(top, nullptr);
    DeviceRecord& d = record(top);
    const std::string key = kClassKey + "\\0000";
    EXPECT_EQ(d.deviceState.load(), kStateOk);
    // Naming writes the chosen name both to the class key and to the device record.
    EXPECT_EQ(stringValue(key, "DeviceName"), "QOR002");
    EXPECT_EQ(wideToUtf8(d.deviceName), "QOR002");
    EXPECT_EQ(stringValue(key, "SymbolicName"), d.symbolicLinkName);
    EXPECT_EQ(stringValue(key, "DeviceID"), "0000");
    // DeviceType "1" is the same kind busKindFromHardwareId gives for a PCI identifier.
    EXPECT_EQ(stringValue(key, "DeviceType"), "1");
    EXPECT_EQ(stringValue(key, "CategoryType"), "12");
    EXPECT_EQ(stringValue(key, "BoardID"), "3");
    EXPECT_EQ(d.boardVariantCode, 5);
    EXPECT_EQ(wideToUtf8(d.boardKey), "Q4M6-R03");
    EXPECT_EQ(wideToUtf8(d.instanceText), "0000");
    // "<no value>" is what stringValue reports for an absent value. The old Stale value has gone,
    // so claiming the name rebuilt the device-list key.
    EXPECT_EQ(stringValue(kDeviceList + "\\QOR002", "Stale"), "<no value>");
    EXPECT_EQ(stringValue(kDeviceList + "\\QOR002", "DriverType"), "1");
    EXPECT_EQ(stringValue(kDeviceList + "\\QOR002", "Category"), "12");

    // The interface is registered under the same symbolic link that was written to SymbolicName,
    // and it is already enabled once add-device returns.
    auto iface = kernel::findDeviceInterface(d.symbolicLinkName);
    ASSERT_TRUE(iface.has_value());
    EXPECT_TRUE(iface->enabled);
    EXPECT_EQ(iface->classGuid.toString(), "{b2f5757c-a506-4f3c-a519-72b121ee8bc6}");
    // Add-device must clear the initializing flag, or no further requests reach the device;
    // buffered I/O is the transfer mode it selects.
    EXPECT_FALSE(top->flags() & kernel::kDeviceFlagInitializing);
    EXPECT_TRUE(top->flags() & kernel::kDeviceFlagBufferedIo);

    // Removal deletes the device-list entry, keeps the name and disables the interface.
    const std::string link = d.symbolicLinkName;
    // RemoveDevice removes the device-list entry and disables the interface but leaves DeviceName
    // in the class key, so a later add-device finds the same name.
    EXPECT_EQ(pnp(top, kernel::PnpMinor::RemoveDevice), Status::Success);
    EXPECT_FALSE(keyExists(kDeviceList + "\\QOR002"));
    EXPECT_EQ(stringValue(key, "DeviceName"), "QOR002");
    EXPECT_FALSE(kernel::findDeviceInterface(link)->enabled);
    // After removal nothing is attached above the board's PDO, so the driver's object was detached
    // from the stack.
    EXPECT_EQ(kernel::getAttachedDevice(pdoOf(board)), pdoOf(board));

    // Added again, the board keeps its name.
    top = addDevice(board);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(wideToUtf8(record(top).deviceName), "QOR002");
    EXPECT_TRUE(keyExists(kDeviceList + "\\QOR002"));
}

// A name in the driver key is kept (its first 42 characters), and removal deletes the
// device-list entry that add-device made under that same name.
TEST_F(NamingTest, ANameInTheDriverKeyIsKeptAndItsEntryGoesWithTheDevice) {
    // At 50 characters the name is longer than the 42 that are kept, so this case shows the cut.
    const std::string longName(50, 'L');
    const struct {
        std::string stored, name;
    } cases[] = {{"LineA", "LineA"}, {longName, longName.substr(0, 42)}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own instance subkey, "0000" then "0001", so the two cases do not see
        // each other's names.
        const std::string instance = "000" + std::to_string(n++);
        installClassKey(instance);
        // The class key and its DeviceName are written by hand before the board is added, and the
        // board is made with false.
        kernel::setValue(*kernel::createKey(kClassKey + "\\" + instance), "DeviceName",
                         kernel::RegistryValue::string(c.stored));
        kernel::DeviceObject* top = addDevice(makeBoard(instance, kPciId, false));
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(wideToUtf8(record(top).deviceName), c.name);
        EXPECT_TRUE(keyExists(kDeviceList + "\\" + c.name)) << c.name;
        // A kept name means no QOR name is generated at all.
        EXPECT_FALSE(keyExists(kDeviceList + "\\QOR000"));
        EXPECT_EQ(pnp(top, kernel::PnpMinor::RemoveDevice), Status::Success);
        EXPECT_FALSE(keyExists(kDeviceList + "\\" + c.name)) << c.name;
        // Removal leaves the stored value unchanged, so the full 50-character value survives even
        // though only 42 characters were used.
        EXPECT_EQ(stringValue(kClassKey + "\\" + instance, "DeviceName"), c.stored);
    }
}

TEST_F(NamingTest, TwoBoardsGetDistinctNames) {
    kernel::DeviceObject* first = addDevice(makeBoard("0000"));
    kernel::DeviceObject* second = addDevice(makeBoard("0001"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // With no names stored, numbering starts at QOR000 and each further board takes the next free
    // number.
    EXPECT_EQ(wideToUtf8(record(first).deviceName), "QOR000");
    EXPECT_EQ(wideToUtf8(record(second).deviceName), "QOR001");
}

// The names in use are kept between namings; a name another process writes meanwhile
// (a rename by the property page) is seen, one written by a test through this
// process's registry before any naming as well.
TEST_F(NamingTest, ANameAnotherProcessWritesBetweenTwoNamingsIsNotGivenAgain) {
    ASSERT_NE(addDevice(makeBoard("0000")), nullptr);  // QOR000; the names are now kept
    installClassKey("0005");
    {
        // A second Store opened on the same root writes outside the driver's kernel registry
        // calls, as another process would.
        auto other = registry::Store::open(root_);
        ASSERT_TRUE(other.ok());
        // Store paths are relative to the machine root, so the "\\Registry\\Machine\\" prefix is
        // stripped from the class key path.
        const std::string storePath =
            kClassKey.substr(std::string_view("\\Registry\\Machine\\").size());
        ASSERT_TRUE(
            other->setValue(storePath + "\\0005", "DeviceName", registry::Value::sz("qor001"))
                .ok());
    }
    kernel::DeviceObject* second = addDevice(makeBoard("0001"));
    ASSERT_NE(second, nullptr);
    // The second board skips QOR001 because the lower-case "qor001" written meanwhile is seen,
    // even though the names in use were already kept.
    EXPECT_EQ(wideToUtf8(record(second).deviceName), "QOR002");
    kernel::DeviceObject* third = addDevice(makeBoard("0002"));
    ASSERT_NE(third, nullptr);
    // The third board skips QOR002, which the second board now holds in the kept set.
    EXPECT_EQ(wideToUtf8(record(third).deviceName), "QOR003");
}

TEST_F(NamingTest, AUsbDeviceHasNoBoardId) {
    kernel::DeviceObject* top = addDevice(makeBoard("0000", "USB\\VID_1F5A&PID_0460"));
    ASSERT_NE(top, nullptr);
    const std::string key = kClassKey + "\\0000";
    // A USB identifier gives kind 3. It gets no BoardID, yet naming still completes with kStateOk
    // and a device-list entry.
    EXPECT_EQ(stringValue(key, "DeviceType"), "3");
    EXPECT_EQ(stringValue(key, "BoardID"), "<no value>");
    EXPECT_EQ(record(top).deviceState.load(), kStateOk);
    EXPECT_TRUE(keyExists(kDeviceList + "\\QOR000"));
}

TEST_F(NamingTest, FailuresLeaveTheDeviceWithItsDeviceState) {
    FakeBoardPdo& unreadable = makeBoard("0000");
    // With configFails set, add-device still returns a device, but in kStateNoResources, and
    // naming stops before any device-list entry is written.
    unreadable.configFails = true;
    kernel::DeviceObject* noConfig = addDevice(unreadable);
    ASSERT_NE(noConfig, nullptr);
    EXPECT_EQ(record(noConfig).deviceState.load(), kStateNoResources);
    EXPECT_FALSE(keyExists(kDeviceList + "\\QOR000"));  // naming stopped there

    // Instance "0007" never had installClassKey called for it and is made with false, so
    // add-device finds no driver key.
    kernel::DeviceObject* noKey = addDevice(makeBoard("0007", kPciId, false));
    ASSERT_NE(noKey, nullptr);
    EXPECT_EQ(record(noKey).deviceState.load(), kStateNoDriverKey);

    // Such a device still opens, and every request that checks DeviceState says why.
    Client c{77, {1}};
    // Open does not check DeviceState. Init and the name query both answer 4 instead of QOR_OK.
    ASSERT_EQ(open(noKey, c), Status::Success);
    EXPECT_EQ(init(noKey, c), 4u);
    EXPECT_EQ(call(noKey, c, IOCTL_VEXA_QUERY_DEVICE_NAME, VEXA_DEVICE_NAME_BLOCK{}).result, 4u);
    close(noKey, c);
}

class PnpTest : public DriverFixture {};

TEST_F(PnpTest, StartRecordsResourcesAndFailsWithoutThem) {
    kernel::DeviceObject* top = addDevice(makeBoard("0000"));
    ASSERT_NE(top, nullptr);
    // Starting with no resource list fails and records kStateNoResources.
    EXPECT_EQ(pnp(top, kernel::PnpMinor::StartDevice), Status::InsufficientResources);
    EXPECT_EQ(record(top).deviceState.load(), kStateNoResources);

    // The state is set back by hand before the retry, so the kStateOk seen afterwards follows a
    // start that succeeded.
    record(top).deviceState.store(kStateOk);
    // boardResources(61) supplies the first port range (0xE000, length 0x20) and interrupt vector
    // 61. A second port is appended to show ports are recorded in list order.
    kernel::ResourceList resources = boardResources(61);
    resources.ports.push_back({0xE100, 0x10});
    EXPECT_EQ(pnp(top, kernel::PnpMinor::StartDevice, &resources), Status::Success);
    const DeviceRecord& d = record(top);
    EXPECT_EQ(d.deviceState.load(), kStateOk);
    EXPECT_EQ(d.ports[0].base, 0xE000u);
    EXPECT_EQ(d.ports[0].length, 0x20u);
    EXPECT_EQ(d.ports[1].base, 0xE100u);
    EXPECT_EQ(d.interruptVector, 61u);
    EXPECT_TRUE(d.interruptConnected);
    EXPECT_EQ(d.pnpState, PnpState::Started);
}

TEST_F(PnpTest, AnInterruptThatCannotBeConnectedSetsDeviceStateTwo) {
    kernel::DeviceObject* top = addDevice(makeBoard("0000"));
    ASSERT_NE(top, nullptr);
    // Another device holds the line unshared.
    auto other = kernel::connectInterrupt([](kernel::Interrupt*, void*) { return false; }, nullptr,
                                          70, 5, 1, kernel::InterruptMode::Latched, false);
    ASSERT_TRUE(other.ok());
    const kernel::ResourceList resources = boardResources(70);
    EXPECT_FALSE(kernel::isSuccess(pnp(top, kernel::PnpMinor::StartDevice, &resources)));
    EXPECT_EQ(record(top).deviceState.load(), kStateNoInterrupt);
    EXPECT_FALSE(record(top).interruptConnected);
    // The line is released so later tests can connect vector 70.
    kernel::disconnectInterrupt(*other);
}

TEST_F(PnpTest, RemovalWaitsForOpenHandles) {
    kernel::DeviceObject* top = startedDevice();
    ASSERT_NE(top, nullptr);
    Client c{88, {1}};
    ASSERT_EQ(open(top, c), Status::Success);
    const std::string link = record(top).symbolicLinkName;
    std::atomic<bool> removed{false};
    // The remover blocks inside RemoveDevice while the client's handle is open, so it runs on its
    // own thread.
    std::thread remover([&] {
        pnp(top, kernel::PnpMinor::RemoveDevice);
        removed = true;
    });
    // The interface goes away first; the device stays until the handle closes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kernel::findDeviceInterface(link)->enabled &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(kernel::findDeviceInterface(link)->enabled);
    // The interface is already disabled, but removal has not returned while the handle is open.
    EXPECT_FALSE(removed.load());
    close(top, c);
    remover.join();
    EXPECT_TRUE(removed.load());
    // Once removal finishes, the board's PDO stack again ends at the object the fixture recorded
    // for that board.
    EXPECT_EQ(kernel::getAttachedDevice(pdoOf(*boards_.front().second)), boards_.front().first);
}

TEST_F(PnpTest, SleepClearsRegistrationsAndWakeAnswersSevenUntilInit) {
    kernel::DeviceObject* top = startedDevice();
    ASSERT_NE(top, nullptr);
    Client c{99, {1}};
    ASSERT_EQ(open(top, c), Status::Success);
    ASSERT_EQ(init(top, c), QOR_OK);
    {
        // The fields are changed under deviceLock, the lock the driver holds when it touches
        // slots.
        kernel::SpinLockGuard guard(record(top).deviceLock);
        record(top).slots[0].registrationMask[3] = 0x00FF;
        record(top).slots[0].errorNotificationOn = 1;
        record(top).slots[0].recordCount = 4;
    }
    // Each system power request must finish before callDriver returns; the lambda checks this and
    // hands back the status.
    const auto systemPower = [&](kernel::SystemPowerState state) {
        auto request = kernel::Request::systemPower(kernel::PowerMinor::SetPower, state);
        kernel::callDriver(top, *request);
        EXPECT_TRUE(request->isFinished());
        return request->status();
    };
    EXPECT_EQ(systemPower(kernel::SystemPowerState::Sleeping3), Status::Success);
    // Entering Sleeping3 leaves devicePowerState at 4, and returning to Working sets it back to 1.
    EXPECT_EQ(record(top).devicePowerState.load(), 4);
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        const ProcessSlot& slot = record(top).slots[0];
        EXPECT_EQ(slot.processId, c.pid);
        // Sleep keeps the slot's process but sets every bit of the mask word (0x00FF becomes
        // 0xFFFF), turns error notification off and drops buffered records.
        EXPECT_EQ(slot.registrationMask[3], 0xFFFF);
        EXPECT_EQ(slot.errorNotificationOn, 0);
        EXPECT_EQ(slot.recordCount, 0);
    }
    // DeviceState is left untouched by sleep itself; the changed answer appears only after wake.
    EXPECT_EQ(record(top).deviceState.load(), kStateOk);

    EXPECT_EQ(systemPower(kernel::SystemPowerState::Working), Status::Success);
    EXPECT_EQ(record(top).devicePowerState.load(), 1);
    // After wake, the name query answers 7 until the process calls init again, and answers 0 once
    // it has.
    EXPECT_EQ(call(top, c, IOCTL_VEXA_QUERY_DEVICE_NAME, VEXA_DEVICE_NAME_BLOCK{}).result, 7u);
    EXPECT_EQ(init(top, c), QOR_OK);
    EXPECT_EQ(call(top, c, IOCTL_VEXA_QUERY_DEVICE_NAME, VEXA_DEVICE_NAME_BLOCK{}).result, 0u);
    // A working-state request at full power changes nothing.
    EXPECT_EQ(systemPower(kernel::SystemPowerState::Working), Status::Success);
    EXPECT_EQ(record(top).deviceState.load(), kStateOk);
    close(top, c);
}

}  // namespace
}  // namespace vexa::driver::test
