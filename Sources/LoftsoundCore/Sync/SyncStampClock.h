#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace loftsound {

// Puts each captured chunk on the Mac-clock time line: its stamp is the host time (ms) of its first
// frame. Follows the sender's hand-over times but smooths their jitter, so consecutive chunks get
// contiguous stamps, and jumps only after a run of outliers (a capture restart). No lock: only the
// sender thread stamps, one chunk at a time; `onJump` is installed before the first chunk.
class SyncStampClock {
public:
    static constexpr double framesPerMs = 48;
    static constexpr double windowMs = 80;
    static constexpr double earlyShare = 0.01;
    static constexpr double lateShare = 0.001;
    static constexpr int lateOutliersBeforeJump = 400;
    static constexpr int earlyOutliersBeforeJump = 5;

    // Told the jump (measured start − prediction, ms) when the time line jumps.
    std::function<void(double)> onJump;

    // Constant time, no allocation. A hand-over time that is not finite cannot place the chunk: it
    // follows the previous one (or gets 0 as the very first).
    double stamp(int64_t frames, double drainHostMs);

    std::optional<double> nextStartMs() const { return nextStartMs_; }
    int outliersInRow() const { return outliersInRow_; }

private:
    std::optional<double> nextStartMs_;
    int outliersInRow_ = 0;
};

} // namespace loftsound
