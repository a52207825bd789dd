#include "platform/kernel/port_io.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/kernel/log.h"

namespace vexa::kernel {
namespace {

struct Range {
    std::uint32_t length;
    PortBackend* backend;
};

struct PortSpace {
    // Guards ranges. Accesses hold it shared for the whole backend call, so an
    // unmap (exclusive) waits for running accesses. Taken after any SpinLock and
    // interrupt lock; nothing else is taken while it is held except inside the
    // backend.
    std::shared_mutex m;
    std::map<std::uint32_t, Range> ranges;  // by base
    std::atomic<std::uint64_t> unmapped{0};
    std::atomic<bool> logged{false};
};

PortSpace& space() {
    static PortSpace* s = new PortSpace;  // never destroyed: threads may use it during exit
    return *s;
}

// The range that wholly holds [port, port + width), or null. m held.
const std::pair<const std::uint32_t, Range>* find(PortSpace& s, std::uint32_t port,
                                                  std::uint32_t width) {
    auto it = s.ranges.upper_bound(port);
    if (it == s.ranges.begin()) {
        return nullptr;
    }
    --it;
    const std::uint64_t offset = static_cast<std::uint64_t>(port) - it->first;
    if (offset + width > it->second.length) {
        return nullptr;
    }
    return &*it;
}

void noteUnmapped(PortSpace& s, std::uint32_t port, const char* what) {
    s.unmapped.fetch_add(1, std::memory_order_relaxed);
    if (!s.logged.exchange(true)) {
        debugPrint(
            "vexa-kernel: %s of unmapped port 0x%X (reads give all ones, writes are "
            "dropped; further ones are only counted)",
            what, port);
    }
}

template <typename T, typename Fn>
T readVia(std::uint32_t port, Fn fn) {
    PortSpace& s = space();
    {
        std::shared_lock lock(s.m);
        if (auto* r = find(s, port, sizeof(T))) {
            return fn(*r->second.backend, port - r->first);
        }
    }
    noteUnmapped(s, port, "read");
    return static_cast<T>(~T{0});
}

template <typename T, typename Fn>
void writeVia(std::uint32_t port, Fn fn) {
    PortSpace& s = space();
    {
        std::shared_lock lock(s.m);
        if (auto* r = find(s, port, sizeof(T))) {
            fn(*r->second.backend, port - r->first);
            return;
        }
    }
    noteUnmapped(s, port, "write");
}

}  // namespace

Status mapPortRange(std::uint32_t base, std::uint32_t length, PortBackend* backend) {
    if (backend == nullptr || length == 0 ||
        static_cast<std::uint64_t>(base) + length > (std::uint64_t{1} << 32)) {
        return Status::InvalidParameter;
    }
    PortSpace& s = space();
    std::unique_lock lock(s.m);
    auto next = s.ranges.lower_bound(base);
    if (next != s.ranges.end() && next->first < static_cast<std::uint64_t>(base) + length) {
        return Status::InvalidParameter;
    }
    if (next != s.ranges.begin()) {
        auto prev = std::prev(next);
        if (static_cast<std::uint64_t>(prev->first) + prev->second.length > base) {
            return Status::InvalidParameter;
        }
    }
    s.ranges.emplace(base, Range{length, backend});
    return Status::Success;
}

Status unmapPortRange(std::uint32_t base) {
    PortSpace& s = space();
    std::unique_lock lock(s.m);
    return s.ranges.erase(base) == 1 ? Status::Success : Status::ObjectNameNotFound;
}

std::uint16_t readPort16(std::uint32_t port) {
    return readVia<std::uint16_t>(port, [](PortBackend& b, std::uint32_t o) { return b.in16(o); });
}

std::uint32_t readPort32(std::uint32_t port) {
    return readVia<std::uint32_t>(port, [](PortBackend& b, std::uint32_t o) { return b.in32(o); });
}

void writePort16(std::uint32_t port, std::uint16_t value) {
    writeVia<std::uint16_t>(port, [value](PortBackend& b, std::uint32_t o) { b.out16(o, value); });
}

void writePort32(std::uint32_t port, std::uint32_t value) {
    writeVia<std::uint32_t>(port, [value](PortBackend& b, std::uint32_t o) { b.out32(o, value); });
}

std::uint64_t unmappedPortAccesses() {
    return space().unmapped.load(std::memory_order_relaxed);
}

}  // namespace vexa::kernel
