#pragma once

#include "LoftsoundCore/Platform/PILock.h"
#include "LoftsoundCore/Server/Backpressure.h"

#include <cstdint>
#include <optional>

namespace loftsound {

// One client's backpressure accounting: bytes handed to its connection and not yet reported
// done. Used from every delivering thread, the network thread's completions and the server's
// queue; every access holds `lock`, only for a few arithmetic steps.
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
    mutable PILock lock_;
    int64_t pending_ = 0;
    std::optional<uint64_t> throttledSince_;
    int64_t dropped_ = 0;
    int64_t peakPending_ = 0;
};

const char* toString(SendState::Decision decision);

} // namespace loftsound
