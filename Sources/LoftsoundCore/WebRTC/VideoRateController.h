#pragma once

#include <array>
#include <cstdint>

namespace loftsound {

// The screen's bit rate for one session, following what the path to the page carries: it starts
// at a moderate rate, rises while the page's receiver reports show a clean path (slowly until the
// path first congests), and drops at once when they show congestion (loss, a round trip growing
// beyond the path's own, or resends growing), or when the page asks again for many of the packets
// (between its reports); when the bottleneck's queue overflows, well below what the path carried.
// After a congestion it holds below the rate the path carried then, and only after a while
// without congestion probes past it, carefully. It never goes above the session's ceiling. The
// rate counts the screen's resends with its pictures: the encoder gets what the resends leave.
// Pure arithmetic: the session feeds it and applies the target.
class VideoRateController {
public:
    // What the session knows at one poll.
    struct Observation {
        double seconds = 0;          // monotonic time of the poll
        bool report = false;         // a receiver report arrived since the previous poll
        double fractionLost = 0;     // of the report: 0 ... 1
        double roundTripSeconds = 0; // of the report; 0 when it carries none
        double sentBitsPerSecond =
            0; // the screen's rate since the previous poll, resends included (0: unknown)
        double resentBitsPerSecond = 0; // of it, resends
        double askedBitsPerSecond = 0;  // the packets the page asked for again, each counted once
    };

    static constexpr int64_t floorBitrate = 150000;
    static constexpr int64_t startBitrate = 1000000;

    explicit VideoRateController(int64_t ceiling);

    int64_t ceiling() const { return ceiling_; }
    int64_t target() const { return target_; }
    // The encoder's share of the target: what recent resends leave of it.
    int64_t encoderTarget() const;
    // The loss the last report was judged by (0 ... 1): over what was sent lately, not its own.
    double judgedLoss() const { return judgedLoss_; }
    // When the rate last went well below what the path carried, for a queue that overflowed (from
    // then on the queue drains: what was lost before it is answered).
    double overflowAnsweredAt() const { return overflowAt_; }
    // Returns the new target (unchanged most of the time).
    int64_t update(const Observation& observation);

private:
    // Congestion: a decrease, the mark set or kept (`loss`: of what was sent; `fullQueue`: the
    // bottleneck's queue is full; `queueAlone`: a short queue on the round trips, nothing lost).
    void lowerFor(double loss, bool fullQueue, bool queueAlone, double sending, double seconds);
    void lowerTo(double bitsPerSecond, double seconds);

    int64_t ceiling_;
    int64_t target_;
    double sent_ = 0;                          // the last known sending rate
    double resent_ = 0;                        // of it, resends
    double asked_ = 0;                         // what the page asks for again
    double minRoundTrip_ = 0;                  // the path's own round trip: the least seen lately
    std::array<double, 3> recentRoundTrips_{}; // the last reports' (0: none yet)
    uint64_t reportCount_ = 0;
    double lastReportAt_ = -1;
    double lastChangeAt_ = 0; // of the last increase or decrease
    double lastDecreaseAt_ = -1e9;
    double lastPollAt_ = 0;
    double bitsSinceReport_ = 0; // sent since the last report
    double lostBits_ = 0;        // the reports' loss and what it was a fraction of, fading
    double reportedBits_ = 0;
    double judgedLoss_ = 0;
    double queueRoundTrip_ = 0;   // the round trip that last lowered the rate (0: the queue drained since)
    double overflowAt_ = -1e9;    // the last decrease for an overflowing queue
    double congestedAt_ = 0;      // what the path carried when it last became congested (0: none known)
    bool bottleneckGone_ = false; // clean well past the last mark, no congestion since
    double holdUntil_ = 0;        // no increase before this, after a decrease
    bool started_ = false;
};

} // namespace loftsound
