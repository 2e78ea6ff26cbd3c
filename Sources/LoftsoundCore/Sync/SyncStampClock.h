#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace loftsound {

// Puts each captured chunk on the Mac-clock time line: its stamp is the host time (ms) of its first
// frame. Follows the sender's hand-over times but smooths their jitter, so consecutive chunks get
// contiguous stamps, and jumps only after a run of outliers (a capture restart). No lock: only the
// Broadcast output's thread stamps, one chunk at a time, with the sender's hand-over time carried
// to it; `onJump` is installed before the first chunk.
class SyncStampClock {
public:
    static constexpr double framesPerMs = 48;
    static constexpr double windowMs = 80;
    static constexpr double earlyShare = 0.01;
    static constexpr double lateShare = 0.001;
    static constexpr int lateOutliersBeforeJump = 400;
    static constexpr int earlyOutliersBeforeJump = 5;

    // How long (host ms from the first hand-over) the time line is sought before it is set.
    static constexpr double settleMs = 500;

    // Told the jump (measured start − prediction, ms) when the time line jumps.
    std::function<void(double)> onJump;

    // Whether the chunk is to be stamped; call it before `stamp`, for every chunk. Until the time
    // line is set it answers false: for `settleMs` after the first hand-over the chunks only place
    // the time line, which is then set where the most promptly handed-over of them put it. A start
    // on a busy machine hands its first capture over late and then all at once (queued capture
    // drained in large chunks, a tone catching up): a time line set from the first chunk would lie
    // as late as that chunk waited, and the burst after it would make it jump back at once, under
    // pages that already play it. A chunk is never handed over before its sound was captured, so
    // the earliest placing is the true one; it is found in a burst's last chunk, or the first one
    // after it. Answers true from the chunk that sets the time line on, and at once when it is set.
    // Constant time, no allocation.
    bool settle(int64_t frames, double drainHostMs);

    // Constant time, no allocation. A hand-over time that is not finite cannot place the chunk: it
    // follows the previous one (or gets 0 as the very first).
    double stamp(int64_t frames, double drainHostMs);

    std::optional<double> nextStartMs() const { return nextStartMs_; }
    int outliersInRow() const { return outliersInRow_; }

private:
    struct Settling {
        double firstDrainMs = 0;
        double nextStartMs = 0; // the earliest placing of the next chunk so far
    };

    std::optional<double> nextStartMs_;
    int outliersInRow_ = 0;
    std::optional<Settling> settling_;
};

} // namespace loftsound
