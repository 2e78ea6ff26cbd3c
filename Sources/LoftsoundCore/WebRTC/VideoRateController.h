#pragma once

#include <cstdint>

namespace loftsound {

// The screen's bit rate for one session, following what the path to the page carries: it starts
// at a moderate rate, rises while the page's receiver reports show a clean path, and drops at
// once when they show congestion (loss, or a round trip growing beyond the path's own). It never
// goes above the session's ceiling. Pure arithmetic: the session feeds it and applies the target.
class VideoRateController {
public:
    // What the session knows at one poll.
    struct Observation {
        double seconds = 0;           // monotonic time of the poll
        bool report = false;          // a receiver report arrived since the previous poll
        double fractionLost = 0;      // of the report: 0 ... 1
        double roundTripSeconds = 0;  // of the report; 0 when it carries none
        double sentBitsPerSecond = 0; // the screen's rate since the previous poll (0: unknown)
    };

    static constexpr int64_t floorBitrate = 150000;
    static constexpr int64_t startBitrate = 1000000;

    explicit VideoRateController(int64_t ceiling);

    int64_t ceiling() const { return ceiling_; }
    int64_t target() const { return target_; }
    // The loss the last report was judged by (0 ... 1): over what was sent lately, not its own.
    double judgedLoss() const { return judgedLoss_; }
    // Returns the new target (unchanged most of the time).
    int64_t update(const Observation& observation);

private:
    void lowerTo(double bitsPerSecond, double seconds);

    int64_t ceiling_;
    int64_t target_;
    double sent_ = 0;         // the last known sending rate
    double minRoundTrip_ = 0; // the path's own round trip: the least seen lately
    double lastRoundTrip_ = 0;
    double lastQueueing_ = 0;
    double lastReportAt_ = -1;
    double lastChangeAt_ = 0; // of the last increase or decrease
    double lastDecreaseAt_ = -1e9;
    double lastPollAt_ = 0;
    double bitsSinceReport_ = 0; // sent since the last report
    double lostBits_ = 0;        // the reports' loss and what it was a fraction of, fading
    double reportedBits_ = 0;
    double judgedLoss_ = 0;
    double queueRoundTrip_ = 0;  // the round trip that last lowered the rate (0: the queue drained since)
    double congestedAt_ = 0;     // the rate sent when the path last became congested (0: none known)
    double nearSince_ = 0;       // since when the rate has been near it
    double holdUntil_ = 0;   // no increase before this, after a decrease
    bool started_ = false;
};

} // namespace loftsound
