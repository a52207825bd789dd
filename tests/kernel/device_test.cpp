/*
 * Exercises device objects and the services built on them: a per-device record that is
 * zero-filled, constructed and destroyed together with its device, a function device attached over
 * a physical one, and property, configuration-space and power requests that reach the host's
 * PhysicalDevice through that stack. It also checks GUID text formatting and parsing, and device
 * interfaces, whose link names come from the physical device's instance id. Those interfaces start
 * disabled, report state changes to observers, and are disabled and forgotten when their device is
 * deleted.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/deferred_work.h"
#include "platform/kernel/device.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/lock.h"
#include "tests/kernel/fake_physical_device.h"

namespace vexa::kernel {
namespace {

using test::FakePhysicalDevice;

// Counts live Record objects, so the test can see that createDevice ran the constructor once and
// deleteDevice ran the destructor.
int g_recordsAlive = 0;

// Mixes kernel-type members with plain fields that no constructor sets, so the test can tell
// zero-filling of the record memory apart from construction.
struct Record {
    Record() { ++g_recordsAlive; }
    ~Record() { --g_recordsAlive; }
    SpinLock lock;
    Dpc dpc;
    int plain[64];  // not initialised by the constructor: must come out zero
    std::uint16_t state;
};

TEST(DeviceObjectTest, RecordIsZeroedConstructedAndDestroyedWithTheDevice) {
    DriverObject driver("d");
    auto created = createDevice<Record>(&driver);
    ASSERT_TRUE(created.ok());
    DeviceObject* device = created.value();
    EXPECT_EQ(g_recordsAlive, 1);
    // The typed form sizes the record from the type, so recordSize matches sizeof(Record) exactly.
    EXPECT_EQ(device->recordSize(), sizeof(Record));
    Record* record = device->record<Record>();
    // Record() never writes plain, so every element reads 0 only if the memory was zeroed before
    // the constructor ran.
    for (int v : record->plain) {
        ASSERT_EQ(v, 0);
    }
    EXPECT_EQ(record->state, 0);
    // A new device starts with kDeviceFlagInitializing set; setFlags and clearFlags touch only the
    // named bits, so afterwards only kDeviceFlagBufferedIo remains.
    EXPECT_TRUE(device->flags() & kDeviceFlagInitializing);
    device->setFlags(kDeviceFlagBufferedIo);
    device->clearFlags(kDeviceFlagInitializing);
    EXPECT_EQ(device->flags(), kDeviceFlagBufferedIo);
    EXPECT_EQ(device->driver(), &driver);
    // Deleting the device destroys the Record, bringing the live count back to 0.
    deleteDevice(device);
    EXPECT_EQ(g_recordsAlive, 0);

    // The untyped form takes a byte count, and all 300 bytes come back zero.
    DeviceObject* raw = createDevice(&driver, 300).value();
    const auto* bytes = static_cast<const std::uint8_t*>(raw->recordData());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 300), std::vector<std::uint8_t>(300, 0));
    deleteDevice(raw);
    EXPECT_FALSE(createDevice(nullptr, 8).ok());
}

// The physical device comes from a FakePhysicalDevice, and the function device has a 0-byte
// record. The function driver's Pnp and Power dispatch forwards each request to the device below,
// so requests sent to fdo reach pdo only once fdo is attached.
class PhysicalStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        pdo = createPhysicalDevice(&physical).value();
        fdo = createDevice(&driver, 0).value();
        // A function driver that passes everything down.
        for (auto major : {MajorFunction::Pnp, MajorFunction::Power}) {
            driver.setDispatch(
                major, [](DeviceObject* d, Request& r) { return callDriver(d->lowerDevice(), r); });
        }
    }
    // detachDevice is given the lower device and unhooks whatever sits on it, as the attach test
    // shows. The upper device is deleted before the physical one it was attached to.
    void TearDown() override {
        detachDevice(pdo);
        deleteDevice(fdo);
        deleteDevice(pdo);
    }

    FakePhysicalDevice physical;
    DriverObject driver{"function"};
    DeviceObject* pdo = nullptr;
    DeviceObject* fdo = nullptr;
};

// attachDeviceToDeviceStack returns the device it attached to, or nullptr if fdo is already
// attached. getAttachedDevice walks up to the topmost device, and getPhysicalDevice walks down,
// returning nullptr for a device that is on no stack.
TEST_F(PhysicalStackTest, AttachDetachAndStackWalks) {
    EXPECT_EQ(getAttachedDevice(pdo), pdo);
    EXPECT_EQ(getPhysicalDevice(fdo), nullptr);  // not attached yet
    ASSERT_EQ(attachDeviceToDeviceStack(fdo, pdo), pdo);
    EXPECT_EQ(attachDeviceToDeviceStack(fdo, pdo), nullptr);  // already attached
    EXPECT_EQ(getAttachedDevice(pdo), fdo);
    EXPECT_EQ(getPhysicalDevice(fdo), pdo);
    EXPECT_EQ(fdo->lowerDevice(), pdo);
    EXPECT_EQ(pdo->upperDevice(), fdo);
    detachDevice(pdo);
    EXPECT_EQ(getAttachedDevice(pdo), pdo);
    EXPECT_EQ(fdo->lowerDevice(), nullptr);
}

// The queries are made on fdo but are answered by pdo's FakePhysicalDevice, so the values and
// bytes match the fake's.
TEST_F(PhysicalStackTest, PropertiesAndConfigSpaceComeFromTheHostsPhysicalDevice) {
    ASSERT_EQ(attachDeviceToDeviceStack(fdo, pdo), pdo);
    EXPECT_EQ(getDeviceProperty(fdo, DeviceProperty::DeviceDescription).value(),
              "MorvaneQORNET Q4M6-R03");
    EXPECT_EQ(getDeviceProperty(fdo, DeviceProperty::HardwareId).value(),
              "PCI\\VEN_1234&DEV_5678&REV_03");
    EXPECT_EQ(getDeviceProperty(fdo, DeviceProperty::DriverKeyName).value(), physical.driverKey);

    std::array<std::uint8_t, kPciConfigSpaceSize> config{};
    ASSERT_EQ(readConfigSpace(fdo, 0, config), Status::Success);
    EXPECT_EQ(config, physical.config);
    std::array<std::uint8_t, 4> tail{};
    // A 4-byte read at offset 254 runs past the end of the configuration space and is rejected as
    // a whole, not truncated.
    EXPECT_EQ(readConfigSpace(fdo, 254, tail), Status::InvalidParameter);
}

// The request is issued to pdo and returns Pending. Its completion callback has already run
// exactly once, with the requested state, Success and the context pointer it was given, by the
// time requestPowerChange returns.
TEST_F(PhysicalStackTest, PowerChangeRequestTravelsTheStackAndReportsItsOutcome) {
    ASSERT_EQ(attachDeviceToDeviceStack(fdo, pdo), pdo);
    struct Outcome {
        int calls = 0;
        DevicePowerState state = DevicePowerState::Unspecified;
        Status status = Status::Pending;
    } outcome;
    EXPECT_EQ(requestPowerChange(
                  pdo, DevicePowerState::D3,
                  [](DeviceObject*, DevicePowerState state, Status status, void* context) {
                      auto* o = static_cast<Outcome*>(context);
                      ++o->calls;
                      o->state = state;
                      o->status = status;
                  },
                  &outcome),
              Status::Pending);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.state, DevicePowerState::D3);
    EXPECT_EQ(outcome.status, Status::Success);
}

// toString writes lower-case hex inside braces. parse accepts either case and optional braces, but
// rejects empty text, an unbalanced brace, missing dashes, a non-hex digit and a wrong separator.
TEST(GuidTest, FormatsAndParses) {
    const Guid g{0xB2F5757C, 0xA506, 0x4F3C, {0xA5, 0x19, 0x72, 0xB1, 0x21, 0xEE, 0x8B, 0xC6}};
    EXPECT_EQ(g.toString(), "{b2f5757c-a506-4f3c-a519-72b121ee8bc6}");
    EXPECT_EQ(Guid::parse("{B2F5757C-A506-4F3C-A519-72B121EE8BC6}"), g);
    EXPECT_EQ(Guid::parse("b2f5757c-a506-4f3c-a519-72b121ee8bc6"), g);
    for (const char* bad :
         {"", "{b2f5757c-a506-4f3c-a519-72b121ee8bc6", "b2f5757ca5064f3ca51972b121ee8bc6",
          "{b2f5757c-a506-4f3c-a519-72b121ee8bcg}", "{b2f5757c+a506-4f3c-a519-72b121ee8bc6}"}) {
        EXPECT_FALSE(Guid::parse(bad).has_value()) << bad;
    }
}

// Both fakes report the same instance id, so they would produce the same link name; the second
// device can only take it once the first device is gone.
TEST(DeviceInterfaceTest, RegisterEnableObserveAndForgetWithTheDevice) {
    const Guid cls{0xB2F5757C, 0xA506, 0x4F3C, {0xA5, 0x19, 0x72, 0xB1, 0x21, 0xEE, 0x8B, 0xC6}};
    FakePhysicalDevice physical("PCI\\VEN_1234&DEV_5678\\7");
    FakePhysicalDevice twin("PCI\\VEN_1234&DEV_5678\\7");
    DeviceObject* pdo = createPhysicalDevice(&physical).value();
    DeviceObject* twinPdo = createPhysicalDevice(&twin).value();

    std::vector<std::pair<std::string, bool>> seen;
    // The observer receives each interface's link name and enabled state, and it may itself call
    // findDeviceInterface while being notified.
    const ObserverId id = addDeviceInterfaceObserver([&](const DeviceInterfaceInfo& info) {
        seen.emplace_back(info.linkName, info.enabled);
        EXPECT_TRUE(findDeviceInterface(info.linkName).has_value());  // may look up
    });

    auto link = registerDeviceInterface(pdo, cls);
    ASSERT_TRUE(link.ok());
    const std::string expected =
        "\\??\\PCI#VEN_1234&DEV_5678#7#{b2f5757c-a506-4f3c-a519-72b121ee8bc6}";
    EXPECT_EQ(link.value(), expected);
    EXPECT_EQ(registerDeviceInterface(pdo, cls).value(), expected);  // same one again
    // The twin's identical link is already owned by pdo, so its registration fails with a name
    // collision.
    EXPECT_EQ(registerDeviceInterface(twinPdo, cls).error(), Status::ObjectNameCollision);
    ASSERT_TRUE(findDeviceInterface(expected).has_value());
    EXPECT_FALSE(findDeviceInterface(expected)->enabled);
    // Registering does not notify observers: a new interface is disabled, and only state changes
    // are reported.
    EXPECT_TRUE(seen.empty());

    std::string upper = expected;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Link lookups ignore case. Enabling an interface that is already enabled succeeds without
    // notifying anyone, so seen holds a single entry.
    EXPECT_EQ(setDeviceInterfaceState(upper, true), Status::Success);
    EXPECT_EQ(setDeviceInterfaceState(expected, true), Status::Success);  // no change
    EXPECT_EQ(findDeviceInterface(upper)->physicalDevice, pdo);
    EXPECT_EQ(setDeviceInterfaceState("\\??\\nothing", true), Status::ObjectNameNotFound);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{expected, true}}));

    // Deleting the device disables its enabled interface, notifies the observer with false, and
    // then drops the interface entirely.
    deleteDevice(pdo);  // an enabled interface is disabled (and told) and forgotten
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, bool>>{{expected, true}, {expected, false}}));
    EXPECT_FALSE(findDeviceInterface(expected).has_value());
    removeDeviceInterfaceObserver(id);
    // Now the twin may have the link.
    EXPECT_EQ(registerDeviceInterface(twinPdo, cls).value(), expected);
    EXPECT_EQ(setDeviceInterfaceState(expected, true), Status::Success);
    EXPECT_EQ(seen.size(), 2u);  // the removed observer hears nothing
    deleteDevice(twinPdo);
    // Deleting the last device that owns an interface leaves the interface list empty.
    EXPECT_TRUE(listDeviceInterfaces().empty());
}

}  // namespace
}  // namespace vexa::kernel
