/*
 * Lists the slaves by validating the mode, running the mode's preparation, and then doing every
 * board access as its own BoardSteps step. A step that does not run ends the listing with
 * NotInitialised. Unless address recognition is running, each directory word from the board that
 * differs from infoBlockAddress is adopted through setDirectoryAddress. The list itself is then
 * built from the driver's copy in one final step. ReadSlaveWords optionally reads the slave first
 * and then reads the chosen offsets of its information block.
 */
#include "driver/slave_list.h"

#include "driver/hardware_context.h"
#include "driver/register_access.h"

namespace vexa::driver {
namespace {

// Information block offsets of the nine positions; -1: not read.
constexpr int kInfoOffsets[kInfoWords] = {
    hw::INFO_SLAVE_OWN_ID,
    hw::INFO_SENSING_LEVEL,
    -1,
    -1,
    hw::INFO_KIND_SIZE,
    hw::INFO_MODEL_CODE,
    hw::INFO_REVISION,
    hw::INFO_SERIAL_LOW,
    hw::INFO_SERIAL_HIGH,
};

// Runs the mode's own command, or checks the master for mode 0.
CommandOutcome prepareListing(DeviceRecord& device, std::int16_t mode) {
    // ListSlaves has already rejected every other mode, so the default case is reached only for
    // kListRefreshed.
    switch (mode) {
        case kListCurrent: {
            bool ready = false;
            BoardSteps steps = BoardSteps::stepwise(device);
            // A step that did not run leaves `ready` unread, and the function reports
            // NotInitialised instead.
            if (!steps.run([&](HardwareContext& hw) {
                    ready = hw::masterReady(ReadWord(hw, hw::REG_MASTER_STATUS));
                })) {
                return CommandOutcome::NotInitialised;
            }
            return ready ? CommandOutcome::Done : CommandOutcome::MasterNotReady;
        }
        case kListRedetect:
            return RecognizeAddresses(device);
        default:
            return RefreshDirectory(device);
    }
}

}  // namespace

SlaveList ListSlaves(DeviceRecord& device, std::int16_t mode) {
    SlaveList list;
    // An invalid mode returns without touching the board. The outcome still reads Done, so callers
    // must check invalidMode.
    if (mode != kListCurrent && mode != kListRedetect && mode != kListRefreshed) {
        list.invalidMode = true;
        return list;
    }
    list.outcome = prepareListing(device, mode);
    if (list.outcome != CommandOutcome::Done) {
        return list;
    }
    BoardSteps steps = BoardSteps::stepwise(device);
    // While recognition is running, the comparison loop is skipped entirely, but the list below is
    // still built from the driver's current copy.
    bool recognising = false;
    if (!steps.run([&](HardwareContext& hw) {
            recognising = (ReadWord(hw, hw::REG_HANDSHAKE) & hw::HS_RECOGNITION_RUNNING) != 0;
        })) {
        list.outcome = CommandOutcome::NotInitialised;
        return list;
    }
    for (int slot = 0; slot < hw::SLAVE_SLOTS && !recognising; ++slot) {
        // The board's directory is indexed by slave ID (slotSlaveId), not by slot number.
        const auto address =
            static_cast<hw::BoardAddress>(hw::REG_SLAVE_DIRECTORY + hw::slotSlaveId(slot));
        // Each slot is a separate step, so other requests can run between slots.
        const bool ran = steps.run([&](HardwareContext& hw) {
            const std::uint16_t block = ReadWord(hw, address);
            if (block != hw.infoBlockAddress[slot]) {
                setDirectoryAddress(hw, slot, block);
                list.changed = true;
            }
        });
        if (!ran) {
            list.outcome = CommandOutcome::NotInitialised;
            return list;
        }
    }
    // The list from the directory as it stands now, in one look.
    const bool ran = steps.run([&](HardwareContext& hw) {
        for (int slot = 0; slot < hw::SLAVE_SLOTS && list.count < VEXA_MAX_LIST_ENTRIES; ++slot) {
            // An infoBlockAddress of 0 marks an empty slot. Slots are visited in ascending order,
            // and the walk stops once VEXA_MAX_LIST_ENTRIES IDs are listed.
            if (hw.infoBlockAddress[slot] != 0) {
                list.ids[list.count++] = hw::slotSlaveId(slot);
            }
        }
    });
    if (!ran) {
        list.outcome = CommandOutcome::NotInitialised;
    }
    return list;
}

CommandOutcome ReadSlaveWords(HardwareContext& hw, hw::SlaveId id, bool refresh,
                              std::uint16_t (&words)[kInfoWords]) {
    if (refresh) {
        // A failed read returns before any word is written, leaving `words` as the caller passed
        // it.
        if (const CommandOutcome read = ReadSlave(hw, id); read != CommandOutcome::Done) {
            return read;
        }
    }
    const int slot = hw::slaveSlot(id);
    // The caller guarantees the ID is present, so the block address comes from the driver's copy
    // without a check.
    const std::uint16_t block = hw.infoBlockAddress[slot];
    for (int i = 0; i < kInfoWords; ++i) {
        // Positions whose offset is -1 are skipped, so those entries of `words` keep their earlier
        // values.
        if (kInfoOffsets[i] >= 0) {
            words[i] = ReadWord(hw, static_cast<hw::BoardAddress>(block + kInfoOffsets[i]));
        }
    }
    if (refresh) {
        // Point counts are updated only when pointCountsOf yields a value for the word at 0x2B.
        // Otherwise the slot's counts stay as they were.
        if (const auto counts = pointCountsOf(words[kInfoKindSizePosition])) {
            setPointCounts(hw, slot, *counts);
        }
    }
    return CommandOutcome::Done;
}

}  // namespace vexa::driver
