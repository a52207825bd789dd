// Requests on a device whose context is initialised, over a port stub that keeps the
// last value written per port: the device reset and the power-down hook clear the
// present slaves' outputs, and requests whose board work this build lacks say so.
#include <map>
#include <mutex>

#include "driver/result_codes.h"
#include "hw/qornet_registers.h"
#include "platform/kernel/port_io.h"
#include "tests/driver/driver_fixture.h"

namespace vexa::driver::test {
namespace {

using kernel::Status;

constexpr std::uint32_t kBase = 0xC000;

class PortStub final : public kernel::PortBackend {
public:
    std::uint16_t in16(std::uint32_t) override { return 0; }
    std::uint32_t in32(std::uint32_t) override { return 0; }
    void out16(std::uint32_t offset, std::uint16_t value) override { note(offset, value); }
    void out32(std::uint32_t offset, std::uint32_t value) override { note(offset, value); }
    std::uint32_t last(std::uint32_t offset) {
        std::lock_guard lock(m_);
        return last_.count(offset) ? last_[offset] : 0xDEADu;
    }

private:
    void note(std::uint32_t offset, std::uint32_t value) {
        std::lock_guard lock(m_);
        last_[offset] = value;
    }
    std::mutex m_;  // guards last_; leaf
    std::map<std::uint32_t, std::uint32_t> last_;
};

class BoardContextTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(kernel::mapPortRange(kBase, hw::PORT_RANGE_LENGTH, &ports), Status::Success);
        top = startedDevice();
        ASSERT_NE(top, nullptr);
        ASSERT_EQ(open(top, a), Status::Success);
        ASSERT_EQ(init(top, a), QOR_OK);
        // A context as a board start leaves it: output slave 0x012 with 4 points next to
        // other outputs in the same word, input slave 0x200 with 8 points.
        kernel::SpinLockGuard guard(record(top).deviceLock);
        HardwareContext& hw = record(top).hardware;
        hw.initialised = 1;
        hw.portBase = kBase;
        hw.addressPort = kBase + hw::PORT_ADDRESS;
        hw.dataPort = kBase + hw::PORT_DATA;
        hw.watchdogControlPort = kBase + hw::PORT_WDT_CONTROL;
        hw.cpuResetPort = kBase + hw::PORT_CPU_RESET;
        hw.interruptPort = kBase + hw::PORT_INT_STATUS;
        hw.transmissionPoints = 256;
        hw.infoBlockAddress[0x012] = 0x8000;
        hw.outputPoints[0x012] = 4;
        hw.infoBlockAddress[0x100] = 0x8040;  // slot of ID 0x200
        hw.inputPoints[0x100] = 8;
        hw.OutputShadow[1] = 0xFFFF;
        hw.inputChangeMask = 0x0001;
        hw.upperMask = 0x70;
    }
    void TearDown() override {
        close(top, a);
        DriverFixture::TearDown();
        kernel::unmapPortRange(kBase);
    }
    std::uint16_t shadowWord(int w) {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        return record(top).hardware.OutputShadow[w];
    }

    PortStub ports;
    kernel::DeviceObject* top = nullptr;
    Client a{1001, {1}};
};

TEST_F(BoardContextTest, DeviceResetClearsThePresentOutputsAndMasksInputChanges) {
    record(top).deviceState.store(kStateResumed);
    EXPECT_EQ(call(top, a, IOCTL_VEXA_RESET_DEVICE, VEXA_PROCESS_BLOCK{a.pid, 0}).result, QOR_OK);
    EXPECT_EQ(shadowWord(1), 0xFFC3);  // points 0x12-0x15 cleared, neighbours kept
    EXPECT_EQ(ports.last(hw::PORT_INT_STATUS), 0xFFFFu);
    EXPECT_EQ(ports.last(hw::PORT_DATA), hw::CMD_ERROR_RESET);  // the error reset command
    EXPECT_EQ(record(top).deviceState.load(), kStateOk);
}

TEST_F(BoardContextTest, PowerDownClearsOutputsAndMasksEverySource) {
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        record(top).slots[0].registrationMask[0] = 0x0FFF;
        record(top).slots[0].errorChange = 1;
    }
    auto request =
        kernel::Request::devicePower(kernel::PowerMinor::SetPower, kernel::DevicePowerState::D3);
    kernel::callDriver(top, *request);
    EXPECT_TRUE(request->isFinished());
    EXPECT_EQ(shadowWord(1), 0xFFC3);
    EXPECT_EQ(ports.last(hw::PORT_INT_STATUS), 0xFFFFu);
    EXPECT_EQ(ports.last(hw::PORT_INT_MASK_HIGH), 0x7Fu);
    kernel::SpinLockGuard guard(record(top).deviceLock);
    EXPECT_EQ(record(top).slots[0].registrationMask[0], 0xFFFF);
    EXPECT_EQ(record(top).slots[0].errorChange, 0);
    EXPECT_EQ(record(top).slots[0].processId, a.pid);
}

// Argument checks come first and write nothing; error notification sets the upper
// mask.
TEST_F(BoardContextTest, ArgumentChecksComeFirstAndErrorNotificationSetsTheUpperMask) {
    EXPECT_EQ(call(top, a, IOCTL_VEXA_WDT_ENABLE, VEXA_WDT_BLOCK{3, 5, 0}).result,
              QOR_ERR_WDT_SETTING);
    EXPECT_EQ(ports.last(hw::PORT_WDT_CONTROL), 0xDEADu);  // never written
    // Error notification is complete: it unmasks the error sources.
    EXPECT_EQ(call(top, a, IOCTL_VEXA_NOTIFY_ERROR_STATUS, VEXA_NOTIFY_ERROR_BLOCK{a.pid, 0, 0, 0})
                  .result,
              QOR_OK);
    EXPECT_EQ(ports.last(hw::PORT_INT_MASK_HIGH), 0x70u);
    EXPECT_EQ(call(top, a, IOCTL_VEXA_NOTIFY_ERROR_STATUS, VEXA_NOTIFY_ERROR_BLOCK{a.pid, 1, 0, 0})
                  .result,
              QOR_OK);
    EXPECT_EQ(ports.last(hw::PORT_INT_MASK_HIGH), 0x7Fu);
}

}  // namespace
}  // namespace vexa::driver::test
