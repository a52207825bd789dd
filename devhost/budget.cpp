/*
 * Keeps host-wide memory counts. MemoryBudget is one atomic counter updated by compare-and-swap.
 * PartialFrameBudget is a locked list of holders, oldest first, whose oldest are marked evicted
 * until a new frame fits.
 */
#include "devhost/budget.h"

namespace vexa::host {

bool MemoryBudget::take(size_t bytes) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
        // bytes is tested first so that limit_ - bytes cannot wrap: limit 100, used 70 and bytes
        // 40 fail because 70 > 60.
        if (bytes > limit_ || used > limit_ - bytes) {
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::give(size_t bytes) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
}

void PartialFrameBudget::Charge::release() {
    PartialFrameBudget* b = budget_;
    if (b == nullptr) {
        return;
    }
    budget_ = nullptr;
    Lock lock(b->mu_);
    // used_ drops in every case, but kept_ drops only when eviction has not already subtracted the
    // bytes.
    b->used_ -= it_->bytes;
    if (!it_->evicted) {
        b->kept_ -= it_->bytes;
    }
    b->holders_.erase(it_);
}

int PartialFrameBudget::take(Charge& charge, size_t bytes, std::function<void()> evict) {
    charge.release();
    Lock lock(mu_);
    int evicted = 0;
    // Limit 100, holders of 60 and 30, and a new 20: the 60 is evicted, leaving 30 + 20 = 50 kept.
    for (auto it = holders_.begin(); it != holders_.end() && kept_ + bytes > limit_; ++it) {
        if (!it->evicted) {
            it->evicted = true;
            kept_ -= it->bytes;
            it->evict();
            ++evicted;
        }
    }
    charge.it_ =
        holders_.insert(holders_.end(), PartialFrameHolder{bytes, std::move(evict), false});
    charge.budget_ = this;
    used_ += bytes;
    kept_ += bytes;
    return evicted;
}

size_t PartialFrameBudget::used() {
    Lock lock(mu_);
    return used_;
}

}  // namespace vexa::host
