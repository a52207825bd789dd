// Input-change notification state of one registered process, and its change records.
//
// The wire block (VEXA_INPUT_CHANGE_BLOCK) carries 100 change records of 2 x 256 words,
// but every record holds exactly one set bit: the one edge it was taken for. The driver
// keeps each record as (slave, point, edge), its index being its position, and expands
// the records into the block when the process fetches them, so the block on the wire
// is byte for byte what a full table would give.
//
// The state is allocated when a process registers its first input point and freed when
// its registrations are cleared (unregistration, device reset, power-down, first open),
// so a device whose processes never ask for notification holds no records at all.
#pragma once

#include <cstdint>

#include "driver/vexa_ioctl.h"

namespace vexa::driver {

inline constexpr int kRecordLimit = VEXA_CHANGE_RECORDS;

// An edge, with the value of the notification-kind bit that asks for it.
enum class Edge : std::uint8_t {
    Rising = 1,   // 0 -> 1
    Falling = 2,  // 1 -> 0
};

// One recorded edge.
struct ChangeRecord {
    std::uint8_t slave = 0;  // input slave ID - 0x200 (the record's entry)
    std::uint8_t point = 0;  // point within the slave (the bit of the entry)
    Edge edge = Edge::Rising;
};
static_assert(sizeof(ChangeRecord) == 3);

// Per process: what it wants to hear of and what it has not fetched yet. Read and
// written by the interrupt service; request paths change it only in step with it.
struct InputNotifications {
    // Per input image point: 0 = not notified, bit 0 = rising edges, bit 1 = falling.
    std::uint16_t kinds[VEXA_INPUT_SLAVES] = {};
    // Records 0 .. the slot's record count - 1 are valid; the rest mean nothing.
    ChangeRecord records[kRecordLimit] = {};
};

// Fills `block`, all zeros on entry, as a fetch returns it: the `count` records (one
// bit each, rising or falling half) and the count field. Request context, no lock
// needed (the records are a private copy).
void ExpandChangeRecords(const ChangeRecord* records, int count, VEXA_INPUT_CHANGE_BLOCK& block);

// The byte ranges of the block that ExpandChangeRecords may set for `count`
// records: the records of each half and the header.
struct ChangeBlockRanges {
    std::size_t offset[3];
    std::size_t length[3];
};
ChangeBlockRanges ChangeBlockSetRanges(int count);

}  // namespace vexa::driver
