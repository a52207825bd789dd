/*
 * Accumulates the board's master and slave error statuses into the DeviceRecord's flags and two
 * status tables, and turns those tables into a request's list. CollectStatuses reads through the
 * raw *InService primitives, so it depends on already running under the interrupt's lock. Request
 * paths reach it through inStepWithInterrupt. ResetAndClearStatuses splits the board's error reset
 * around that step: BeginErrorReset runs first, then the reset command and the emptying of the
 * tables run together in the step.
 */
#include "driver/status_collection.h"

#include <cstring>

#include "driver/command_channel.h"
#include "driver/hardware_context.h"
#include "driver/register_access.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {
namespace {

// One side of the board's error maps and status tables.
struct Side {
    hw::BoardAddress errorMap;
    hw::BoardAddress statusTable;
    int firstSlot;  // slave slot of the side's first ID
    std::uint32_t* table;
};

void collectSide(const HardwareContext& hw, const Side& side) {
    // `i` counts words, and each double word read covers two words. The map at word i therefore
    // covers entries 16*i through 16*i + 31; for example, i = 2 and j = 5 give index 37.
    for (int i = 0; i < hw::ERROR_MAP_WORDS; i += 2) {
        const std::uint32_t map =
            ReadDwordInService(hw, static_cast<hw::BoardAddress>(side.errorMap + i));
        for (int j = 0; j < 32; ++j) {
            const int index = 16 * i + j;
            // Nothing is read for a slave whose error-map bit is clear or whose slot has no
            // information block.
            if ((map & (std::uint32_t{1} << j)) == 0 ||
                hw.infoBlockAddress[side.firstSlot + index] == 0) {
                continue;
            }
            // Each status-table entry is two words wide. The status is ORed into the driver's
            // table, so bits accumulate until ResetAndClearStatuses empties it.
            side.table[index] |=
                ReadDwordInService(hw, static_cast<hw::BoardAddress>(side.statusTable + 2 * index));
        }
    }
}

}  // namespace

// Under the interrupt's lock (see the header), which the analysis cannot see.
void CollectStatuses(DeviceRecord& device) NO_THREAD_SAFETY_ANALYSIS {
    const HardwareContext& hw = device.hardware;
    if (hw.initialised == 0) {
        return;
    }
    const std::uint16_t master = ReadWordInService(hw, hw::REG_MASTER_STATUS);
    // Master error bits are ORed in and never cleared here, so they accumulate.
    device.masterFlags |= master & hw::MS_MASTER_ERROR;
    if ((master & hw::MS_NORMAL_OPERATION) == 0) {
        device.masterFlags |= hw::MF_NOT_READY;
    }
    // Without the slave-status bit, only the master flags above are updated.
    if ((master & hw::MS_SLAVE_STATUS) == 0) {
        return;
    }
    collectSide(hw, {hw::REG_ERROR_MAP_LOW, hw::REG_STATUS_TABLE_LOW, 0, device.statusLow});
    collectSide(
        hw, {hw::REG_ERROR_MAP_HIGH, hw::REG_STATUS_TABLE_HIGH, hw::SIDE_IDS, device.statusHigh});
}

void ListStatuses(const DeviceRecord& device, VEXA_ERROR_STATUS_BLOCK& block,
                  bool refreshed) NO_THREAD_SAFETY_ANALYSIS {
    std::int16_t count = 0;
    const auto add = [&](int id, std::uint32_t status) {
        // Zero entries are skipped, and entries past the 128th are dropped.
        if (status == 0 || count >= VEXA_MAX_LIST_ENTRIES) {
            return;
        }
        block.slaveId[count] = static_cast<std::int16_t>(id);
        // The duplicated-ID bit is removed only from the block; the table entry keeps it.
        block.status[count] = refreshed ? status : status & ~hw::SS_ID_DUPLICATED;
        ++count;
    };
    for (int i = 0; i < hw::SIDE_IDS; ++i) {
        add(i, device.statusLow[i]);
    }
    for (int i = 0; i < hw::SIDE_IDS; ++i) {
        // High-side entries are reported under INPUT_SIDE_BASE + index.
        add(hw::INPUT_SIDE_BASE + i, device.statusHigh[i]);
    }
    block.count = count;
    block.masterFlags = device.masterFlags;
}

void CollectStatusesInStep(DeviceRecord& device) {
    DeviceRecord* d = &device;
    inStepWithInterrupt(device.hardware, [d] { CollectStatuses(*d); });
}

void ResetAndClearStatuses(DeviceRecord& device) {
    const HardwareContext* board = &device.hardware;
    // BeginErrorReset runs before the step, and its result decides whether the reset command is
    // written inside it.
    const bool reset = BeginErrorReset(device.hardware);
    std::uint32_t* flags = &device.masterFlags;
    std::uint32_t* low = device.statusLow;
    std::uint32_t* high = device.statusHigh;
    // The reset command and the emptying happen in one step, so no collection can run between
    // them.
    inStepWithInterrupt(device.hardware, [board, reset, flags, low, high] {
        if (reset) {
            WriteErrorResetInStep(*board);
        }
        *flags = 0;
        std::memset(low, 0, hw::SIDE_IDS * sizeof *low);
        std::memset(high, 0, hw::SIDE_IDS * sizeof *high);
    });
}

}  // namespace vexa::driver
