// Error status: the master flags and the slaves in error, decoded, and their reset.
#include <cstdio>
#include <string>

#include "cli/cli.h"

namespace qor {
namespace {

struct Bit {
    uint32_t mask;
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

// The set bits in words, in table order; bits without words as "bit N".
template <std::size_t N>
std::string decode(uint32_t value, const Bit (&bits)[N]) {
    std::string out;
    uint32_t known = 0;
    for (const Bit& bit : bits) {
        known |= bit.mask;
        if ((value & bit.mask) != 0) {
            out += (out.empty() ? "" : ", ") + std::string(bit.words);
        }
    }
    for (int b = 0; b < 32; ++b) {
        if ((value & ~known & (1u << b)) != 0) {
            out += (out.empty() ? "" : ", ") + std::string("bit ") + std::to_string(b);
        }
    }
    return out;
}

int errorsCommand(const Args& args) {
    const bool refresh = args.size() == 2 && args[1] == "--refresh";
    if (args.empty() || args.size() > 2 || (args.size() == 2 && !refresh)) {
        return usage("errors takes a device name and optionally --refresh");
    }
    return withBoard(args[0], [&](int16_t id) {
        uint32_t master = 0;
        int16_t count = 0;
        int16_t ids[QOR_MAX_SLAVES];
        uint32_t status[QOR_MAX_SLAVES];
        const QorResult result =
            QorGetErrorStatus(id, &master, &count, ids, status, refresh ? 1 : 0);
        if (result != QOR_OK) {
            return failed("QorGetErrorStatus", result);
        }
        std::printf("master 0x%08x %s\n", master,
                    master == 0 ? "normal" : decode(master, kMasterBits).c_str());
        std::printf("%d slave%s in error\n", count, count == 1 ? "" : "s");
        for (int i = 0; i < count && i < QOR_MAX_SLAVES; ++i) {
            std::printf("0x%03x  0x%08x %s\n", static_cast<unsigned>(static_cast<uint16_t>(ids[i])),
                        status[i], decode(status[i], kSlaveBits).c_str());
        }
        return kOk;
    });
}

int resetErrorsCommand(const Args& args) {
    if (args.size() != 1) {
        return usage("reset-errors takes a device name");
    }
    return withBoard(args[0], [&](int16_t id) {
        const QorResult result = QorResetErrorStatus(id);
        return result == QOR_OK ? kOk : failed("QorResetErrorStatus", result);
    });
}

constexpr Command kCommands[] = {
    {"errors", "NAME [--refresh]",
     "the master flags and the slaves in error, with their status bits in words; --refresh "
     "lets the bus processor refresh the status first",
     errorsCommand},
    {"reset-errors", "NAME", "clears the error status of the master and the slaves",
     resetErrorsCommand},
};

}  // namespace

const CommandGroup kErrorCommands{"Errors", kCommands};

}  // namespace qor
