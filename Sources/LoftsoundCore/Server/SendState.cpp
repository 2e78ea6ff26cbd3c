/*
 * Decides per frame whether a client's backlog still allows sending. Crossing the high-water mark
 * starts throttling, which lasts until a later begin finds the backlog at or below the low-water
 * mark; the gap between the two prevents rapid switching. A client throttled for longer than the
 * limit is reported for eviction. Each send decision or add must be matched by one complete with
 * the same byte count.
 */
#include "LoftsoundCore/Server/SendState.h"

#include "LoftsoundCore/Platform/HostClock.h"

#include <algorithm>
#include <mutex>

namespace loftsound {

uint64_t SendState::nowNs() {
    return HostClock::nowTicks();
}

SendState::Decision SendState::begin(int64_t bytes, const Backpressure& limits) {
    return begin(bytes, limits, nowNs());
}

SendState::Decision SendState::begin(int64_t bytes, const Backpressure& limits, uint64_t now) {
    std::lock_guard guard(lock_);
    if (!throttledSince_) {
        // Judges the backlog without the new frame, so it can pass the mark by one frame. With a
        // mark of 100 and 90 pending, a frame of 50 is sent, making 140, and the next one is
        // dropped.
        if (pending_ > limits.highWaterBytes) {
            throttledSince_ = now;
            ++dropped_;
            return Decision::drop;
        }
    } else if (pending_ <= limits.lowWaterBytes) {
        // Throttling ends here and this very frame goes on to be sent.
        throttledSince_.reset();
    } else {
        // Clamped so that a huge limit cannot overflow the conversion.
        const double limitSeconds = std::clamp(limits.evictAfterSeconds, 0.0, 1.0e10);
        // The largest product, 1.0e19, still fits in 64 unsigned bits.
        const auto limitNs = uint64_t(limitSeconds * 1000000000.0);
        // `now` was read before the lock: another thread may have started the throttling later.
        const uint64_t throttledFor = now > *throttledSince_ ? now - *throttledSince_ : 0;
        // Neither counts a drop nor ends the throttling, so the answer repeats while the backlog
        // stays above the low-water mark.
        if (throttledFor > limitNs) return Decision::evict;
        ++dropped_;
        return Decision::drop;
    }
    pending_ += bytes;
    peakPending_ = std::max(peakPending_, pending_);
    return Decision::send;
}

void SendState::add(int64_t bytes) {
    std::lock_guard guard(lock_);
    pending_ += bytes;
    peakPending_ = std::max(peakPending_, pending_);
}

void SendState::complete(int64_t bytes) {
    std::lock_guard guard(lock_);
    pending_ -= bytes;
}

SendState::Health SendState::takeHealth() {
    std::lock_guard guard(lock_);
    Health health{peakPending_, dropped_};
    dropped_ = 0;
    // Restarts from the current backlog, not 0, because bytes still queued belong to the next
    // period's peak too.
    peakPending_ = pending_;
    return health;
}

int64_t SendState::pending() const {
    std::lock_guard guard(lock_);
    return pending_;
}

int64_t SendState::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

int64_t SendState::peakPending() const {
    std::lock_guard guard(lock_);
    return peakPending_;
}

std::optional<uint64_t> SendState::throttledSince() const {
    std::lock_guard guard(lock_);
    return throttledSince_;
}

const char* toString(SendState::Decision decision) {
    switch (decision) {
    case SendState::Decision::send:
        return "send";
    case SendState::Decision::drop:
        return "drop";
    case SendState::Decision::evict:
        return "evict";
    }
    return "?";
}

} // namespace loftsound
