// Remove protection: holds that keep a device from being deleted while requests
// or open handles use it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/kernel/status.h"

namespace vexa::kernel {

class RemoveLock {
public:
    RemoveLock() = default;
    RemoveLock(const RemoveLock&) = delete;
    RemoveLock& operator=(const RemoveLock&) = delete;

    // Takes a hold: Success, or DeletePending once releaseAndWait has begun (no
    // hold is taken then). Any context.
    Status acquire();

    // Gives back one hold taken by acquire. Any context.
    void release();

    // Gives back the caller's own hold (the caller must hold one, taken by
    // acquire), refuses every later acquire, and waits (untimed) until every
    // other hold has been released. Plug and Play thread, no locks held.
    void releaseAndWait();

    // Holds currently taken (for diagnostics and tests).
    std::uint32_t holds() const;

private:
    mutable std::mutex m_;  // guards holds_ and removing_; leaf lock
    std::condition_variable cv_;
    std::uint32_t holds_ = 0;
    bool removing_ = false;
};

}  // namespace vexa::kernel
