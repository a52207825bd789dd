// Port I/O: 16- and 32-bit accesses at absolute port addresses, routed to the
// backend that owns the port's range. A port no range covers reads all ones and
// drops writes; such accesses are counted and the first one is logged.
//
// Routing is safe from any thread and context, including interrupt service. A
// backend call runs with the port map shared-locked, so unmapping waits for
// running accesses; a backend must not map or unmap ports.
#pragma once

#include <cstdint>

#include "platform/kernel/status.h"

namespace vexa::kernel {

// A device behind a port range. Offsets are relative to the range's base.
// Calls may come from several threads at once; the backend serialises itself.
class PortBackend {
public:
    virtual ~PortBackend() = default;
    virtual std::uint16_t in16(std::uint32_t offset) = 0;
    virtual std::uint32_t in32(std::uint32_t offset) = 0;
    virtual void out16(std::uint32_t offset, std::uint16_t value) = 0;
    virtual void out32(std::uint32_t offset, std::uint32_t value) = 0;
};

// Routes ports [base, base + length) to `backend` (which must outlive the
// mapping). InvalidParameter for a null backend, a zero length, a range past
// 2^32 or one that overlaps a mapped range.
Status mapPortRange(std::uint32_t base, std::uint32_t length, PortBackend* backend);
// Removes the range starting at `base`; ObjectNameNotFound when there is none.
// When it returns no access to the backend is running.
Status unmapPortRange(std::uint32_t base);

// An access must lie wholly inside one range to reach its backend; otherwise it
// is an unmapped access.
std::uint16_t readPort16(std::uint32_t port);
std::uint32_t readPort32(std::uint32_t port);
void writePort16(std::uint32_t port, std::uint16_t value);
void writePort32(std::uint32_t port, std::uint32_t value);

// Accesses that reached no backend since the process started.
std::uint64_t unmappedPortAccesses();

// A burst of port accesses on the calling thread: a few accesses in a row that
// together take microseconds (a multi-word read of a board). Inside it the
// accesses find their range under one shared hold of the port map, taken by the
// outermost burst and released when it ends, instead of one hold each; so an
// unmap waits for the whole burst. The board behind the ports may take the
// burst's accesses as happening at one instant, portBurstTime(). Bursts nest
// (an inner one adds nothing); a burst must not wait, map or unmap ports.
class PortBurst {
public:
    PortBurst();
    ~PortBurst();
    PortBurst(const PortBurst&) = delete;
    PortBurst& operator=(const PortBurst&) = delete;
};

// The time (nowNanoseconds()) at which the calling thread's outermost burst
// began; 0 outside a burst.
std::int64_t portBurstTime();
// When a port access on the calling thread happens for the board behind it: the
// burst's time inside a burst, now otherwise.
std::int64_t portAccessTime();

}  // namespace vexa::kernel
