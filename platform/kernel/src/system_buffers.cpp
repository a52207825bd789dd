#include "platform/kernel/src/system_buffers.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vexa::kernel::detail {
namespace {

// Smaller buffers are cheaper to make and clear than to keep.
constexpr std::size_t kKeptFrom = 64 * 1024;
// At most this many large buffers wait for reuse.
constexpr std::size_t kKeptMost = 8;

// Under the address sanitizer every buffer is fresh, so that a use after the
// request is gone is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeep = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif
#else
constexpr bool kKeep = true;
#endif

struct Kept {
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> buffer;
};

// Guards `kept`; a leaf lock, held only to take or add an entry.
std::mutex keptLock;
std::vector<Kept>& kept() {
    static auto* list = new std::vector<Kept>();  // outlives every request
    return *list;
}

}  // namespace

void zeroSetBytes(std::uint8_t* buffer, std::size_t size, const ByteRanges& set) {
    if (set.anywhere) {
        std::memset(buffer, 0, size);
        return;
    }
    for (int i = 0; i < set.count; ++i) {
        const ByteRanges::Range& r = set.ranges[i];
        if (r.offset < size) {
            std::memset(buffer + r.offset, 0, std::min(r.length, size - r.offset));
        }
    }
}

std::unique_ptr<std::uint8_t[]> takeZeroedBuffer(std::size_t size) {
    if (size == 0) {
        size = 1;
    }
    if (kKeep && size >= kKeptFrom) {
        std::lock_guard guard(keptLock);
        auto& list = kept();
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it->size == size) {
                auto buffer = std::move(it->buffer);
                list.erase(std::next(it).base());
                return buffer;
            }
        }
    }
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]());
}

void giveBackBuffer(std::unique_ptr<std::uint8_t[]> buffer, std::size_t size,
                    const ByteRanges& set) {
    if (!kKeep || buffer == nullptr || size < kKeptFrom) {
        return;
    }
    zeroSetBytes(buffer.get(), size, set);
    std::lock_guard guard(keptLock);
    auto& list = kept();
    if (list.size() < kKeptMost) {
        list.push_back({size, std::move(buffer)});
    }
}

}  // namespace vexa::kernel::detail
