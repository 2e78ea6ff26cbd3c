/*
 * Decides whether a message may join a connection's unsent bytes, using atomics instead of a lock.
 * When begin answers send, it has already added the message to the pending count; complete must
 * later be given the same number of bytes, or the count drifts. Throttling starts above the high
 * mark and ends only at the low one, so it does not flicker in between.
 */
#include "LoftsoundCore/Wire/SendState.h"

#include "LoftsoundPlatform/HostClock.h"

#include <algorithm>

namespace loftsound {

uint64_t SendState::nowNs() {
    return HostClock::nowTicks();
}

SendState::Decision SendState::begin(int64_t bytes, const Backpressure& limits) {
    return begin(bytes, limits, nowNs());
}

SendState::Decision SendState::begin(int64_t bytes, const Backpressure& limits, uint64_t now) {
    const int64_t pending = pending_.load(std::memory_order_acquire);
    uint64_t since = throttledSince_.load(std::memory_order_acquire);
    if (since == notThrottled) {
        // The message's own size is not considered: with a high mark of 100, a message is sent at
        // 100 pending and dropped at 101.
        if (pending > limits.highWaterBytes) {
            // Only the first of two racing deciders starts the clock.
            throttledSince_.compare_exchange_strong(since, now, std::memory_order_acq_rel);
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return Decision::drop;
        }
    } else if (pending <= limits.lowWaterBytes) {
        // If another thread changed the state first, the exchange does nothing; this message is
        // sent either way.
        throttledSince_.compare_exchange_strong(since, notThrottled, std::memory_order_acq_rel);
    } else {
        // Clamped so that a huge limit cannot overflow the conversion.
        const double limitSeconds = std::clamp(limits.evictAfterSeconds, 0.0, 1.0e10);
        const auto limitNs = uint64_t(limitSeconds * 1000000000.0);
        // `now` may have been read before another thread started the throttling.
        const uint64_t throttledFor = now > since ? now - since : 0;
        // An eviction is not counted as a drop, and the start time stays, so the throttled period
        // keeps growing while pending is above the low mark.
        if (throttledFor > limitNs) return Decision::evict;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return Decision::drop;
    }
    raisePeak(pending_.fetch_add(bytes, std::memory_order_acq_rel) + bytes);
    return Decision::send;
}

void SendState::raisePeak(int64_t pending) {
    int64_t peak = peakPending_.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once a value at least this high is stored.
    while (pending > peak && !peakPending_.compare_exchange_weak(peak, pending, std::memory_order_relaxed)) {
    }
}

void SendState::add(int64_t bytes) {
    raisePeak(pending_.fetch_add(bytes, std::memory_order_acq_rel) + bytes);
}

void SendState::complete(int64_t bytes) {
    pending_.fetch_sub(bytes, std::memory_order_acq_rel);
}

SendState::Health SendState::takeHealth() {
    Health health;
    health.dropped = dropped_.exchange(0, std::memory_order_relaxed);
    // The next period starts from what is pending now, not from zero, so a standing backlog still
    // shows in its peak.
    health.peakPending =
        peakPending_.exchange(pending_.load(std::memory_order_acquire), std::memory_order_relaxed);
    return health;
}

int64_t SendState::pending() const {
    return pending_.load(std::memory_order_acquire);
}

int64_t SendState::dropped() const {
    return dropped_.load(std::memory_order_relaxed);
}

int64_t SendState::peakPending() const {
    return peakPending_.load(std::memory_order_relaxed);
}

std::optional<uint64_t> SendState::throttledSince() const {
    const uint64_t since = throttledSince_.load(std::memory_order_acquire);
    if (since == notThrottled) return std::nullopt;
    return since;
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
