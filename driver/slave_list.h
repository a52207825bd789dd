// The slaves as the request handlers see them: the listing that keeps the
// SlaveDirectory in step with the board's, and a slave's information words.
#pragma once

#include <cstdint>

#include "driver/command_channel.h"
#include "driver/device_record.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {

// Listing modes of IOCTL_VEXA_GET_SLAVE_INFO.
inline constexpr std::int16_t kListCurrent = 0;    // the current directory
inline constexpr std::int16_t kListRedetect = 1;   // automatic address recognition first
inline constexpr std::int16_t kListRefreshed = 2;  // directory refresh from the board first

struct SlaveList {
    CommandOutcome outcome = CommandOutcome::Done;
    bool invalidMode = false;  // a mode other than 0, 1, 2 (nothing was done)
    // Some directory word of the board differed from the driver's copy (which now
    // holds the board's word).
    bool changed = false;
    int count = 0;  // listed slaves, at most 128
    hw::SlaveId ids[VEXA_MAX_LIST_ENTRIES] = {};
};

// Mode 0 checks that the master is ready, mode 1 re-detects the slaves, mode 2
// refreshes the directory; unless address recognition is still running, every
// directory word of the board is then compared with the driver's and taken over
// where it differs. The list is every present slave, IDs 0x000-0x0FF ascending, then
// 0x200-0x2FF, the first 128 of them.
//
// Request context, without the device lock: re-detection sleeps up to about 120 s
// and a refresh waits up to about 80 s, and other requests run meanwhile. Every board
// access here still takes the device lock for itself (the address write with its
// data transfer, or a command write with its clear step; see BoardSteps), so no other
// request's access comes between an address and its data.
SlaveList ListSlaves(DeviceRecord& device, std::int16_t mode) EXCLUDES(device.deviceLock);

// Information words of a slave, in the positions of VEXA_NET_INFO_BLOCK: [0] 0x27,
// [1] 0x28, [4] 0x2B, [5]-[8] 0x2C-0x2F; [2] and [3] are not written.
inline constexpr int kInfoWords = 9;
inline constexpr int kInfoKindSizePosition = 4;

// With `refresh` the slave is read into its information block first (ReadSlave; a
// time-out ends here) and its point counts are taken from word 0x2B afterwards.
// Device lock held; the ID is present in the directory.
CommandOutcome ReadSlaveWords(HardwareContext& hw, hw::SlaveId id, bool refresh,
                              std::uint16_t (&words)[kInfoWords]);

}  // namespace vexa::driver
