/*
 * Expands compact change records into the wire block and reports which byte ranges of the block
 * that expansion can set.
 */
#include "driver/change_records.h"

#include <cstddef>
#include <cstring>

namespace vexa::driver {

void ExpandChangeRecords(const ChangeRecord* records, int count, VEXA_INPUT_CHANGE_BLOCK& block) {
    block.count = static_cast<std::int16_t>(count);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&block);
    for (int r = 0; r < count; ++r) {
        const ChangeRecord& record = records[r];
        const std::size_t half = record.edge == Edge::Rising
                                     ? offsetof(VEXA_INPUT_CHANGE_BLOCK, rising)
                                     : offsetof(VEXA_INPUT_CHANGE_BLOCK, falling);
        // Row r of the chosen half, slave column: record 1, slave 3, point 5, falling, sets 1<<5
        // in the eight bytes at falling + (1 * VEXA_INPUT_SLAVES + 3) * 8.
        const std::size_t entry =
            half + (static_cast<std::size_t>(r) * VEXA_INPUT_SLAVES + record.slave) *
                       sizeof(std::uint64_t);
        const std::uint64_t bit = std::uint64_t{1} << record.point;
        std::memcpy(bytes + entry, &bit, sizeof bit);  // the block is packed: no aligned store
    }
}

ChangeBlockRanges ChangeBlockSetRanges(int count) {
    // The first count rows of VEXA_INPUT_SLAVES eight-byte entries in each half; the header runs
    // from count to the block's end.
    const std::size_t records =
        static_cast<std::size_t>(count) * sizeof(std::uint64_t) * VEXA_INPUT_SLAVES;
    constexpr std::size_t header =
        sizeof(VEXA_INPUT_CHANGE_BLOCK) - offsetof(VEXA_INPUT_CHANGE_BLOCK, count);
    return {{offsetof(VEXA_INPUT_CHANGE_BLOCK, rising), offsetof(VEXA_INPUT_CHANGE_BLOCK, falling),
             offsetof(VEXA_INPUT_CHANGE_BLOCK, count)},
            {records, records, header}};
}

}  // namespace vexa::driver
