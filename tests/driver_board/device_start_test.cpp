// A device started through its Plug and Play start request with the simulator behind
// its port range: what the start leaves on the board and in the device, and the
// DeviceState of a start whose board cannot be started.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <span>

#include "driver/naming.h"
#include "driver/pnp.h"
#include "driver/result_codes.h"
#include "driver/vexa_ioctl.h"
#include "platform/kernel/device.h"
#include "platform/kernel/registry.h"
#include "tests/driver_board/board_fixture.h"

namespace vexa::driver::test {
namespace {

// A physical device for the driver to attach to: it reports the given description, a fixed
// hardware ID and a driver key, and serves reads of a PCI configuration space that is zero except
// for the revision byte.
class Pdo final : public kernel::PhysicalDevice {
public:
    explicit Pdo(std::string description) : description_(std::move(description)) {
        config_[hw::PCI_CFG_REVISION_ID] = hw::PCI_DEFAULT_BOARD_ID;
    }
    std::string deviceDescription() const override { return description_; }
    std::string hardwareId() const override { return "PCI\\VEN_1F5A&DEV_0460&REV_03"; }
    std::string driverKeyName() const override {
        // The last component of kClassKeyPath, taken after its final backslash, followed by
        // "\0000". SetUp creates a key of the same "\0000" form under the full class path.
        return std::string(kClassKeyPath.substr(kClassKeyPath.rfind('\\') + 1)) + "\\0000";
    }
    kernel::Status readConfig(std::uint32_t offset, std::span<std::uint8_t> out) override {
        // A read must end inside the configuration space. For example, a 4-byte read starting 2
        // bytes before its end fails with InvalidParameter and copies nothing.
        if (offset + out.size() > config_.size()) {
            return kernel::Status::InvalidParameter;
        }
        std::memcpy(out.data(), config_.data() + offset, out.size());
        return kernel::Status::Success;
    }

private:
    std::string description_;
    std::array<std::uint8_t, kernel::kPciConfigSpaceSize> config_{};
};

// Runs the driver's own add-device routine against a Pdo, through a registered DriverObject, and
// sends every request from process kPid on the single file object file_.
class DeviceStartTest : public BoardFixture {
protected:
    void SetUp() override {
        BoardFixture::SetUp();
        // mkdtemp fills in the X's in place, so pattern then names the new directory. That
        // directory becomes the registry root for this test and is removed in TearDown.
        char pattern[] = "/tmp/vexa-datapath-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(kernel::openRegistry(root_), kernel::Status::Success);
        auto key = kernel::createKey(std::string(kClassKeyPath) + "\\0000");
        ASSERT_TRUE(key.ok());
        // Fills in driver_'s routines, so that driver_.addDevice() in addAndStart calls into the
        // driver itself.
        registerDriverRoutines(&driver_);
    }

    void TearDown() override {
        // The order matters: the handle gets Cleanup and Close before removal, the device is
        // removed before the physical device it sits on is deleted, and the registry closes only
        // after the board fixture's teardown.
        if (opened_) {
            for (auto major : {kernel::MajorFunction::Cleanup, kernel::MajorFunction::Close}) {
                auto request = kernel::Request::create(major);
                request->setRequestorProcessId(kPid);
                request->setFileObject(&file_);
                kernel::callDriver(top_, *request);
            }
        }
        if (top_ != nullptr) {
            pnp(kernel::PnpMinor::RemoveDevice);
        }
        if (pdoObject_ != nullptr) {
            kernel::deleteDevice(pdoObject_);
        }
        BoardFixture::TearDown();
        kernel::closeRegistry();
        std::filesystem::remove_all(root_);
    }

    // Adds the device of a board with the given description and sends it a start
    // request with the board's port range and a level-sensitive interrupt.
    kernel::Status addAndStart(const std::string& description, bool withResources = true) {
        pdo_ = std::make_unique<Pdo>(description);
        pdoObject_ = kernel::createPhysicalDevice(pdo_.get()).value();
        EXPECT_EQ(driver_.addDevice()(&driver_, pdoObject_), kernel::Status::Success);
        // top_ is the device returned by getAttachedDevice for the physical device. Every later
        // request, and the removal, goes to it.
        top_ = kernel::getAttachedDevice(pdoObject_);
        if (!withResources) {
            // Without resources the start request carries no resource list at all.
            return pnp(kernel::PnpMinor::StartDevice);
        }
        kernel::ResourceList resources;
        resources.ports.push_back({kPortBase, hw::PORT_RANGE_LENGTH});
        resources.interrupts.push_back(
            {5, kVector, 1, kernel::InterruptMode::LevelSensitive, true});
        return pnp(kernel::PnpMinor::StartDevice, &resources);
    }

    kernel::Status pnp(kernel::PnpMinor minor, const kernel::ResourceList* resources = nullptr) {
        auto request = kernel::Request::pnp(minor);
        if (resources != nullptr) {
            // The same list is passed as both arguments of setStartResources.
            request->setStartResources(*resources, *resources);
        }
        kernel::callDriver(top_, *request);
        EXPECT_TRUE(request->isFinished());
        return request->status();
    }

    template <typename Block>
    Block call(std::uint32_t code, Block block) {
        // The block's bytes are the input, and the output size is the size of the block. After the
        // call, the system buffer is copied back over the block, so the caller gets back whatever
        // the handler wrote there.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&block);
        auto request =
            kernel::Request::deviceControl(code, std::span(bytes, sizeof block), sizeof block);
        request->setRequestorProcessId(kPid);
        request->setFileObject(&file_);
        kernel::callDriver(top_, *request);
        EXPECT_TRUE(request->isFinished());
        std::memcpy(&block, request->systemBuffer(), sizeof block);
        return block;
    }

    void open() {
        auto request = kernel::Request::create(kernel::MajorFunction::Create);
        request->setRequestorProcessId(kPid);
        request->setFileObject(&file_);
        kernel::callDriver(top_, *request);
        // opened_ is set only once Create has succeeded; it is what makes TearDown send Cleanup
        // and Close.
        ASSERT_EQ(request->status(), kernel::Status::Success);
        opened_ = true;
    }

    static constexpr std::uint32_t kPid = 4242;
    std::filesystem::path root_;
    kernel::DriverObject driver_{"vexa"};
    std::unique_ptr<Pdo> pdo_;
    kernel::DeviceObject* pdoObject_ = nullptr;
    kernel::DeviceObject* top_ = nullptr;
    kernel::FileObject file_{1, nullptr};
    bool opened_ = false;
};

TEST_F(DeviceStartTest, StartedBoardServesItsModelNameAndData) {
    makeBoard(board::demoBus());
    // Outputs left on, input changes unmasked by an earlier run of the board.
    kernel::writePort32(kPortBase + hw::PORT_ADDRESS, 0x03001000);
    kernel::writePort32(kPortBase + hw::PORT_DATA, 0xFFFFFFFF);
    kernel::writePort16(kPortBase + hw::PORT_INT_STATUS, 0);
    device_.reset();  // the driver makes its own device record

    // Before the start, the ports were written as an earlier run would leave them. The checks that
    // follow show the start puts the device in kStateOk with its interrupt connected.
    ASSERT_EQ(addAndStart(hw::BOARD_DESCRIPTION), kernel::Status::Success);
    DeviceRecord& d = recordOf(top_);
    EXPECT_EQ(d.deviceState.load(), kStateOk);
    EXPECT_TRUE(d.interruptConnected);
    open();

    const VEXA_DEVICE_NAME_BLOCK name =
        call(IOCTL_VEXA_QUERY_DEVICE_NAME, VEXA_DEVICE_NAME_BLOCK{});
    EXPECT_EQ(name.result, QOR_OK);
    // modelName is read as a zero-terminated UTF-16 string.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.modelName)), u"Q4M6-R03");

    VEXA_RAW_DATA_BLOCK raw{};
    raw = call(IOCTL_VEXA_ECHO_BACK_RAW_DATA, raw);
    EXPECT_EQ(raw.result, QOR_OK);
    for (std::uint16_t w : raw.word) {
        EXPECT_EQ(w, 0);
    }

    // Input changes are masked: a changed input raises nothing.
    ASSERT_TRUE(board_->setInput(0x200, 0x3).ok());
    // runBoard advances the virtual clock so that a bus cycle carries the new input. A line that
    // stays low shows that the start masked input changes again.
    runBoard();
    EXPECT_FALSE(kernel::interruptLine(kVector).isAsserted());

    VEXA_DATA_BLOCK write{};
    write.operation = VEXA_DATA_WRITE;
    write.count = 1;
    write.slaveId[0] = 0x010;
    write.value[0] = 0xBEEF;
    EXPECT_EQ(call(IOCTL_VEXA_DATA, write).result, QOR_OK);
    VEXA_DATA_BLOCK read{};
    read.operation = VEXA_DATA_READ;
    read.count = 1;
    read.slaveId[0] = 0x200;
    read = call(IOCTL_VEXA_DATA, read);
    EXPECT_EQ(read.result, QOR_OK);
    // The value set at the start of this step is already in the input image, because the earlier
    // runBoard carried it.
    EXPECT_EQ(valueOf(read, 0), 0x3u);
    runBoard();
    // The written value reaches the board's output only after the next bus cycle, so the board
    // runs once more before the check.
    EXPECT_EQ(board_->output(0x010).value(), 0xBEEFu);
}

// An unknown model name still lets the start request succeed. The device is left in kStateNoBoard,
// and neither the start nor a later data request touches any port.
TEST_F(DeviceStartTest, BoardThatCannotStartLeavesTheDeviceStartedWithState20001) {
    makeBoard(board::demoBus());
    device_.reset();
    ASSERT_EQ(addAndStart("MorvaneQORNET Q9X9-R01"), kernel::Status::Success);
    EXPECT_EQ(recordOf(top_).deviceState.load(), kStateNoBoard);
    EXPECT_EQ(ports_->count(), 0u);
    open();
    VEXA_DATA_BLOCK read{};
    read.count = 1;
    read.slaveId[0] = 0x200;
    EXPECT_EQ(call(IOCTL_VEXA_DATA, read).result, 20001u);
    EXPECT_EQ(ports_->count(), 0u);
}

TEST_F(DeviceStartTest, StartWithoutResourcesFailsWithState1) {
    makeBoard(board::demoBus());
    device_.reset();
    // Without a resource list the start fails with InsufficientResources, leaves kStateNoResources
    // and touches no port.
    EXPECT_EQ(addAndStart(hw::BOARD_DESCRIPTION, false), kernel::Status::InsufficientResources);
    EXPECT_EQ(recordOf(top_).deviceState.load(), kStateNoResources);
    EXPECT_EQ(ports_->count(), 0u);
}

}  // namespace
}  // namespace vexa::driver::test
