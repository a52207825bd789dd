/*
 * Turns a master's flag word or a slave's status word into phrases. Each table bit that is set
 * adds its phrase in table order, and any set bit outside the table is named by its position, so
 * no set bit is dropped. joinWords joins the phrases with commas.
 */
#include "cli/status_words.h"

namespace qor {
namespace {

struct Bit {
    std::uint32_t mask;
    const char* words;
};

constexpr Bit kMasterBits[] = {
    {0x00000001, "unit not ready"},
    {0x00000002, "transmission power low"},
    {0x00000004, "DP-DN short circuit"},
    {0x10000000, "bus processor event (watchdog)"},
};

constexpr Bit kSlaveBits[] = {
    {0x00000001, "hardware error"},
    {0x00000002, "DP/DN disconnected"},
    {0x00000004, "parameter value out of range"},
    {0x00000008, "parameter access error"},
    {0x00000010, "ID duplicated"},
    {0x00000020, "ID unallocated"},
    {0x00010000, "low voltage"},
    {0x00020000, "low sensing level"},
    {0x00040000, "I/O disconnected"},
    {0x00080000, "I/O short circuit"},
    {0x00200000, "I/O power low"},
};

template <std::size_t N>
std::vector<std::string> decode(std::uint32_t value, const Bit (&bits)[N]) {
    std::vector<std::string> out;
    // known collects every table mask, so the second loop reports only the bits the table does not
    // name.
    std::uint32_t known = 0;
    for (const Bit& bit : bits) {
        known |= bit.mask;
        if ((value & bit.mask) != 0) {
            out.emplace_back(bit.words);
        }
    }
    // For example, slave status 0x00000041 gives "hardware error", then "bit 6".
    for (int b = 0; b < 32; ++b) {
        if ((value & ~known & (1u << b)) != 0) {
            out.push_back("bit " + std::to_string(b));
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> masterWords(std::uint32_t flags) {
    return decode(flags, kMasterBits);
}

std::vector<std::string> slaveWords(std::uint32_t status) {
    return decode(status, kSlaveBits);
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        out += (out.empty() ? "" : ", ") + word;
    }
    return out;
}

}  // namespace qor
