// Fault injection: the platform layers ask before each call of a kind that may fail
// for lack of resources (an allocation where the layer handles its failure, a thread,
// a socket, a file, the registry store) whether this one is to fail, and then fail
// it as the system would.
//
// The switch is the environment of the process, read once per module at the first
// question:
//   VEXA_FAULTS=SITE:EVERY[:AFTER][,SITE:EVERY[:AFTER]...]
// SITE is allocation, thread, socket, file or registry; after the first AFTER calls
// of the site (0 when left out), every EVERY-th call fails (1: every call). Unset,
// nothing fails and the question costs one relaxed load.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace vexa::fault {

enum class Site : std::uint8_t { Allocation = 0, Thread, Socket, File, Registry };
inline constexpr std::size_t kSiteCount = 5;

inline const char* siteName(Site site) {
    static constexpr const char* kNames[kSiteCount] = {"allocation", "thread", "socket", "file",
                                                       "registry"};
    return kNames[static_cast<std::size_t>(site)];
}

namespace detail {

struct Rule {
    std::uint32_t every = 0;  // 0: the site never fails
    std::uint32_t after = 0;
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> injected{0};
};

struct State {
    std::once_flag read;
    std::atomic<bool> any{false};
    std::array<Rule, kSiteCount> rules;
};

// Constant-initialised and never destroyed (asked during exit too), and nothing
// left on the heap when a library holding it is unloaded.
static_assert(std::is_trivially_destructible_v<State>);
inline State& state() {
    static constinit State s;
    return s;
}

inline void readEnvironment(State& s) {
    const char* text = std::getenv("VEXA_FAULTS");
    if (text == nullptr) {
        return;
    }
    while (*text != '\0') {
        const char* end = std::strchr(text, ',');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - text) : std::strlen(text);
        for (std::size_t k = 0; k < kSiteCount; ++k) {
            const char* name = siteName(static_cast<Site>(k));
            const std::size_t n = std::strlen(name);
            if (length > n && std::strncmp(text, name, n) == 0 && text[n] == ':') {
                char* rest = nullptr;
                s.rules[k].every =
                    static_cast<std::uint32_t>(std::strtoul(text + n + 1, &rest, 10));
                if (rest != nullptr && *rest == ':') {
                    s.rules[k].after =
                        static_cast<std::uint32_t>(std::strtoul(rest + 1, nullptr, 10));
                }
                s.any.store(s.rules[k].every != 0 || s.any.load());
            }
        }
        text += length;
        if (*text == ',') {
            ++text;
        }
    }
}

}  // namespace detail

// Whether this call at `site` is to fail. Any thread.
inline bool injected(Site site) {
    detail::State& s = detail::state();
    std::call_once(s.read, detail::readEnvironment, s);
    if (!s.any.load(std::memory_order_relaxed)) {
        return false;
    }
    detail::Rule& r = s.rules[static_cast<std::size_t>(site)];
    if (r.every == 0) {
        return false;
    }
    const std::uint64_t call = r.calls.fetch_add(1, std::memory_order_relaxed);
    if (call < r.after || (call - r.after) % r.every != r.every - 1) {
        return false;
    }
    r.injected.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Failures injected at `site` so far in this module.
inline std::uint64_t injectedCount(Site site) {
    return detail::state().rules[static_cast<std::size_t>(site)].injected.load();
}

}  // namespace vexa::fault
