#include "driver/interrupt_service.h"

#include "driver/register_access.h"
#include "driver/status_collection.h"

namespace vexa::driver {
namespace {

constexpr std::int32_t kDevicePowerOff = 4;
constexpr std::uint32_t kErrorEvents = hw::INT_ERROR_SOURCES | hw::INT_CPU_EVENT;

// Appends a record for every changed bit of input word `w` that a process wants
// for its edge, in bit order, while the process has room (at most 100 until its
// next fetch). A point that no input slave owns is not recorded.
void recordEdges(DeviceRecord& device, int w, std::uint16_t before,
                 std::uint16_t now) NO_THREAD_SAFETY_ANALYSIS {
    const auto changed = static_cast<std::uint16_t>(before ^ now);
    if (changed == 0) {
        return;
    }
    for (ProcessSlot& slot : device.slots) {
        InputNotifications* wanted = slot.notifications.get();
        if (slot.processId == 0 || wanted == nullptr) {
            continue;
        }
        for (int bit = 0; bit < 16 && slot.recordCount < kRecordLimit; ++bit) {
            if ((changed & (1u << bit)) == 0) {
                continue;
            }
            const int point = 16 * w + bit;
            const Edge edge = (now & (1u << bit)) != 0 ? Edge::Rising : Edge::Falling;
            if ((wanted->kinds[point] & static_cast<std::uint16_t>(edge)) == 0) {
                continue;
            }
            const auto owner = FindInputSlave(device.hardware, point);
            if (!owner) {
                continue;
            }
            wanted->records[slot.recordCount] = {
                static_cast<std::uint8_t>(owner->id - hw::INPUT_SIDE_BASE),
                static_cast<std::uint8_t>(owner->offset), edge};
            ++slot.recordCount;
        }
    }
}

}  // namespace

std::optional<InputSlavePoint> FindInputSlave(const HardwareContext& hw, int point) {
    if (point < 0 || point >= hw::IMAGE_POINTS) {
        return std::nullopt;
    }
    // x > point cannot own it, so the search from 0x2FF down starts at x = point.
    for (int x = point; x >= 0; --x) {
        const int slot = hw::slaveSlot(static_cast<hw::SlaveId>(hw::INPUT_SIDE_BASE + x));
        if (hw.infoBlockAddress[slot] != 0 && point < x + hw.inputPoints[slot]) {
            return InputSlavePoint{static_cast<hw::SlaveId>(hw::INPUT_SIDE_BASE + x), point - x};
        }
    }
    return std::nullopt;
}

// Every field read or written here changes elsewhere only in step with this interrupt
// (or is atomic), which the analysis cannot see.
bool BoardInterruptService(kernel::Interrupt* /*interrupt*/,
                           void* context) NO_THREAD_SAFETY_ANALYSIS {
    auto& device = *static_cast<DeviceRecord*>(context);
    const HardwareContext& hw = device.hardware;
    if (!hw.interruptConnected || hw.initialised == 0 ||
        device.devicePowerState.load(std::memory_order_acquire) == kDevicePowerOff) {
        return false;
    }
    const std::uint32_t status =
        ReadInterruptStatusInService(hw) & ~static_cast<std::uint32_t>(hw.inputChangeMask);
    if (status == 0) {
        return false;
    }
    for (int w = 0; w < hw::IMAGE_WORDS; ++w) {
        if ((status & (std::uint32_t{1} << w)) == 0) {
            continue;
        }
        const std::uint16_t now =
            ReadWordInService(hw, static_cast<hw::BoardAddress>(hw::REG_INPUT_AREA + w));
        recordEdges(device, w, device.previousInputWords[w], now);
        device.previousInputWords[w] = now;
    }
    if ((status & kErrorEvents) != 0) {
        CollectStatuses(device);
        for (ProcessSlot& slot : device.slots) {
            if (slot.processId != 0 && slot.errorNotificationOn != 0) {
                slot.errorChange = 1;
            }
        }
        if ((status & hw::INT_CPU_EVENT) != 0) {
            device.masterFlags |= hw::MF_CPU_EVENT;
        }
    }
    device.dpc.queue();
    return true;
}

}  // namespace vexa::driver
