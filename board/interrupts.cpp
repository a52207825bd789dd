// The interrupt status latch, the line it drives through the two masks, and the
// owner's wake-up when work moves earlier.
#include "board/machine.h"

namespace vexa::board {

void Machine::raise(std::uint32_t bits) {
    intStatus_ |= bits;
}

void Machine::reportLine() {
    const std::uint32_t enabled =
        ~(static_cast<std::uint32_t>(inputMask_) | static_cast<std::uint32_t>(upperMask_) << 16);
    const bool level = (intStatus_ & enabled) != 0;
    if (level != line_) {
        line_ = level;
        if (options_.interruptLine) {
            options_.interruptLine(level);
        }
    }
    const std::int64_t next = nextEvent();
    if (next < announcedNext_) {
        announcedNext_ = next;
        if (options_.wakeup) {
            options_.wakeup();
        }
    }
}

}  // namespace vexa::board
