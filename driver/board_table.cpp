/*
 * Defines the constant board table, built at compile time, and the lookup that picks a device's
 * record from it by key and variant code.
 */
#include "driver/board_table.h"

namespace vexa::driver {

namespace {

constexpr BoardRecord makeQ4M6R03() {
    BoardRecord r{};
    constexpr char16_t name[] = u"Q4M6-R03";
    // Copies the literal with its terminator, nine units, into both key and modelName; the rest of
    // each array stays zero.
    for (std::size_t i = 0; i < sizeof(name) / sizeof(name[0]); ++i) {
        r.key[i] = name[i];
        r.modelName[i] = name[i];
    }
    r.busKind = static_cast<std::uint16_t>(kBusPci);
    r.vendorId = hw::PCI_VENDOR_ID;
    r.deviceId = hw::PCI_DEVICE_ID;
    r.variantCode = 0;
    for (std::size_t i = 0; i < kRegisterCount; ++i) {
        r.registers[i] = hw::REGISTER_TABLE[i];
    }
    return r;
}

constexpr BoardRecord makeEnd() {
    BoardRecord r{};
    for (std::size_t i = 0; i < sizeof(kBoardTableEndKey) / sizeof(char16_t); ++i) {
        r.key[i] = kBoardTableEndKey[i];
    }
    return r;
}

// Equal when the texts match up to a shared terminator or over all `units` units; for example
// "End" against "End" returns true at index 3, where both hold 0.
bool sameText(const char16_t* a, const char16_t* b, std::size_t units) {
    for (std::size_t i = 0; i < units; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
        if (a[i] == 0) {
            return true;
        }
    }
    return true;
}

}  // namespace

const BoardRecord BoardTable[] = {makeQ4M6R03(), makeEnd()};

const BoardRecord* SelectBoardRecord(const BoardRecord* table, const char16_t* boardKey,
                                     std::uint8_t variantCode) {
    const BoardRecord* fallback = nullptr;
    // The scan stops at the first record keyed "End", so a table must end with one.
    for (const BoardRecord* r = table; !sameText(r->key, kBoardTableEndKey, kBoardKeyUnits); ++r) {
        if (!sameText(r->key, boardKey, kBoardKeyUnits)) {
            continue;
        }
        if (r->variantCode == variantCode) {
            return r;
        }
        // For example, records with variants 2 then 0, asked for 1: the first becomes the
        // fallback, and since 2 > 1 the second replaces it, so the variant-0 record is returned.
        if (fallback == nullptr || fallback->variantCode > variantCode) {
            fallback = r;
        }
    }
    return fallback;
}

}  // namespace vexa::driver
