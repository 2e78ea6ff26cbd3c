#include "LoftsoundCore/WebRTC/VideoRateController.h"

#include <algorithm>
#include <cmath>

namespace loftsound {

namespace {
// Loss above this in one report is congestion; between the two, the rate holds. Loss below the
// lower one is the radio's own and never lowers the rate.
constexpr double congestedLoss = 0.10;
constexpr double cleanLoss = 0.02;
// A round trip this much above the path's own means a queue is building on the way.
constexpr double queueingLimitSeconds = 0.05;
// Growth on a clean path: 20 % a second (from 2 to 6 Mb/s in about six seconds), counted over at
// most one second between reports (a report may come late); near the rate at which the path last became
// congested, 4 %.
constexpr double growthPerSecond = 1.2;
constexpr double nearGrowthPerSecond = 1.04;
constexpr double nearBelow = 0.8, nearAbove = 1.2;
constexpr double longestGrowthStep = 1.0;
// After a decrease, the next report may still describe the queue before it: it lowers no further,
// and the rate rises again only after the report after it.
constexpr double decreaseSpacingSeconds = 0.9;
constexpr double holdAfterDecreaseSeconds = 1.5;
// The page stopped reporting though it did before (the path may be blocked): halve, every three
// seconds that go by without a report.
constexpr double silentReportsSeconds = 3.0;
} // namespace

VideoRateController::VideoRateController(int64_t ceiling)
    : ceiling_(std::max<int64_t>(ceiling, 1)),
      target_(std::min(ceiling_, std::max(startBitrate, std::min(floorBitrate, ceiling_)))) {}

void VideoRateController::lowerTo(double bitsPerSecond, double seconds) {
    target_ = std::min(ceiling_, std::max(std::min(floorBitrate, ceiling_), int64_t(bitsPerSecond)));
    lastChangeAt_ = seconds;
    lastDecreaseAt_ = seconds;
    holdUntil_ = seconds + holdAfterDecreaseSeconds;
}

int64_t VideoRateController::update(const Observation& observation) {
    const double now = observation.seconds;
    if (!started_) {
        started_ = true;
        lastChangeAt_ = now;
    }
    // Frames come and go in bursts (a keyframe, frames the encoder drops): the sending rate is
    // smoothed over about a second of polls.
    if (observation.sentBitsPerSecond > 0)
        sent_ =
            sent_ > 0 ? 0.75 * sent_ + 0.25 * observation.sentBitsPerSecond : observation.sentBitsPerSecond;
    // What the encoder actually sends may be well below its target (a still screen): a decrease
    // starts from the smaller of the two.
    const double sending = sent_ > 0 ? std::min(double(target_), sent_) : double(target_);

    if (!observation.report) {
        if (lastReportAt_ >= 0 && now - lastReportAt_ >= silentReportsSeconds) {
            lowerTo(double(target_) / 2, now);
            lastReportAt_ = now;
        }
        return target_;
    }
    const bool firstReport = lastReportAt_ < 0;
    lastReportAt_ = now;

    const double roundTrip = observation.roundTripSeconds;
    if (roundTrip > 0 && (minRoundTrip_ <= 0 || roundTrip < minRoundTrip_)) minRoundTrip_ = roundTrip;
    const double queueing = roundTrip > 0 && minRoundTrip_ > 0 ? roundTrip - minRoundTrip_ : 0;
    // One report's long round trip may be a keyframe passing: a queue that keeps building shows
    // in two reports running.
    const bool growingDelay = queueing > queueingLimitSeconds && lastQueueing_ > queueingLimitSeconds / 2 &&
                              roundTrip >= lastRoundTrip_;
    if (roundTrip > 0) lastRoundTrip_ = roundTrip;
    lastQueueing_ = queueing;
    const bool mayLower = now - lastDecreaseAt_ >= decreaseSpacingSeconds;

    // One report covers a few hundred milliseconds: at a low rate one or two lost packets of the
    // radio's own make a large fraction. Loss is judged over the last reports, each weighing half.
    loss_ = loss_ < 0 ? observation.fractionLost : (loss_ + observation.fractionLost) / 2;
    const double loss = loss_;
    if (loss > congestedLoss || growingDelay) {
        // The first report also counts what was lost while the connection came up: it sets the
        // baselines only.
        if (mayLower && !firstReport) {
            congestedAt_ = sending;
            lowerTo(sending * std::clamp(1 - loss / 2, 0.5, 0.85), now);
        }
    } else if (loss <= cleanLoss && queueing < queueingLimitSeconds / 2 && now >= holdUntil_ &&
               target_ < ceiling_) {
        const double step = std::clamp(now - lastChangeAt_, 0.0, longestGrowthStep);
        const bool near = congestedAt_ > 0 && double(target_) >= congestedAt_ * nearBelow &&
                          double(target_) <= congestedAt_ * nearAbove;
        // Well past the old bottleneck the path has changed: it is forgotten.
        if (congestedAt_ > 0 && double(target_) > congestedAt_ * nearAbove) congestedAt_ = 0;
        double next = double(target_) * std::pow(near ? nearGrowthPerSecond : growthPerSecond, step);
        // Far above what the encoder uses, a higher target only delays the next decrease.
        if (sent_ > 0) next = std::min(next, std::max(double(target_), sent_ * 1.5 + 100000));
        target_ = std::min(ceiling_, std::max(target_, int64_t(next)));
        lastChangeAt_ = now;
    }
    return target_;
}

} // namespace loftsound
