// The table of supported boards and the rule that picks a device's record from it.
//
// The table is constant data shared by every device; selection only reads it, so it
// may run in any thread without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/device_record.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {

inline constexpr std::size_t kRegisterCount = static_cast<std::size_t>(hw::REGISTER_COUNT);

// One supported board. Texts are zero-terminated UTF-16.
struct BoardRecord {
    char16_t key[kBoardKeyUnits];    // compared with the device's board key
    char16_t modelName[kNameUnits];  // copied into the device record at start
    std::uint16_t busKind;           // 1 (PCI); not consulted
    std::uint16_t vendorId;          // PCI identifiers; not consulted
    std::uint16_t deviceId;
    std::uint8_t variantCode;  // compared with the board variant code
    std::uint8_t filler;
    hw::BoardAddress registers[kRegisterCount];  // in register-table order
};

// The key of the record that ends a board table.
inline constexpr char16_t kBoardTableEndKey[] = u"End";

// The driver's board table: the one board "Q4M6-R03", then the end record.
extern const BoardRecord BoardTable[];

// Picks the record for a board key and variant code from `table` (ended by the
// "End" record): the first record whose key equals `boardKey` exactly and whose
// variant code equals `variantCode`; without one, the fallback among the records
// with that key (the first one, replaced by a later one whenever the fallback's
// variant code is greater than `variantCode`); null when no record has the key.
const BoardRecord* SelectBoardRecord(const BoardRecord* table, const char16_t* boardKey,
                                     std::uint8_t variantCode);

}  // namespace vexa::driver
