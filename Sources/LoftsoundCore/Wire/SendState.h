#pragma once

#include "LoftsoundCore/Wire/Backpressure.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace loftsound {

// One client's backpressure accounting: bytes handed to its connection and not yet reported
// done. Used from every delivering thread, the network threads' completions and the server's
// queue. Lock-free: a fan-out decides for every member on every frame, and a lock per member
// there would be taken thousands of times per frame on the real-time sender. Each field is
// atomic on its own; two threads deciding for one client at the same moment (only a synced
// listener that also gets video) may both see the same backlog, which the limits' slack absorbs.
class SendState {
public:
    enum class Decision { send = 0, drop = 1, evict = 2 };

    // Decides about one counted frame of `bytes` and, for `send`, counts it as pending.
    // `nowNs` is the monotonic clock in nanoseconds (the default reads it).
    Decision begin(int64_t bytes, const Backpressure& limits);
    Decision begin(int64_t bytes, const Backpressure& limits, uint64_t nowNs);

    // Counts `bytes` as pending without a decision: a control reply, which is never dropped, is
    // still part of the backlog the limits judge.
    void add(int64_t bytes);

    // A counted frame's send completed (with or without error).
    void complete(int64_t bytes);

    struct Health {
        int64_t peakPending = 0;
        int64_t dropped = 0;
    };
    // Reads `dropped` and `peakPending`, then resets them (dropped to 0, peak to the current pending).
    Health takeHealth();

    int64_t pending() const;
    int64_t dropped() const;
    int64_t peakPending() const;
    std::optional<uint64_t> throttledSince() const;

    static uint64_t nowNs();

private:
    static constexpr uint64_t notThrottled = std::numeric_limits<uint64_t>::max();
    void raisePeak(int64_t pending);

    std::atomic<int64_t> pending_{0};
    std::atomic<uint64_t> throttledSince_{notThrottled};
    std::atomic<int64_t> dropped_{0};
    std::atomic<int64_t> peakPending_{0};
};

const char* toString(SendState::Decision decision);

} // namespace loftsound
