#include "platform/kernel/port_io.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/kernel/clock.h"
#include "platform/kernel/log.h"

namespace vexa::kernel {
namespace {

struct Range {
    std::uint32_t length;
    PortBackend* backend;
};

struct PortSpace {
    // Guards ranges. Accesses hold it shared for the whole backend call (a
    // PortBurst for all of its accesses), so an unmap (exclusive) waits for
    // running accesses and bursts. Taken after any SpinLock and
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

// The calling thread's burst (PortBurst): its hold of the port map and the
// range its last access found. Touched by its own thread only.
struct Burst {
    int depth = 0;
    std::int64_t time = 0;
    std::shared_lock<std::shared_mutex> hold;
    const std::pair<const std::uint32_t, Range>* last = nullptr;
};

Burst& burst() {
    thread_local Burst b;
    return b;
}

// Runs `fn` on the backend of the range that holds [port, port + sizeof(T)), with
// the port map held shared (by the thread's burst, or here for this access);
// false when no range holds it.
template <typename T, typename Fn>
bool route(std::uint32_t port, Fn fn) {
    PortSpace& s = space();
    Burst& b = burst();
    if (b.depth > 0) {
        const auto* r = b.last;
        if (r == nullptr || port < r->first ||
            static_cast<std::uint64_t>(port) - r->first + sizeof(T) > r->second.length) {
            r = find(s, port, sizeof(T));
        }
        if (r == nullptr) {
            return false;
        }
        b.last = r;
        fn(*r->second.backend, port - r->first);
        return true;
    }
    std::shared_lock lock(s.m);
    if (auto* r = find(s, port, sizeof(T))) {
        fn(*r->second.backend, port - r->first);
        return true;
    }
    return false;
}

template <typename T, typename Fn>
T readVia(std::uint32_t port, Fn fn) {
    T value{};
    if (route<T>(port, [&](PortBackend& b, std::uint32_t o) { value = fn(b, o); })) {
        return value;
    }
    noteUnmapped(space(), port, "read");
    return static_cast<T>(~T{0});
}

template <typename T, typename Fn>
void writeVia(std::uint32_t port, Fn fn) {
    if (!route<T>(port, fn)) {
        noteUnmapped(space(), port, "write");
    }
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

PortBurst::PortBurst() {
    Burst& b = burst();
    if (b.depth++ == 0) {
        b.hold = std::shared_lock(space().m);
        b.time = nowNanoseconds();
        b.last = nullptr;
    }
}

PortBurst::~PortBurst() {
    Burst& b = burst();
    if (--b.depth == 0) {
        b.last = nullptr;
        b.time = 0;
        b.hold.unlock();
    }
}

std::int64_t portBurstTime() {
    return burst().time;
}

std::int64_t portAccessTime() {
    const std::int64_t t = burst().time;
    return t != 0 ? t : nowNanoseconds();
}

}  // namespace vexa::kernel
