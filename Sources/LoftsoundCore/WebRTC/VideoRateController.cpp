#include "LoftsoundCore/WebRTC/VideoRateController.h"

#include <algorithm>
#include <cmath>

namespace loftsound {

namespace {
// Loss above this in one report is congestion; between the two, the rate holds. Loss below the
// lower one is the radio's own and never lowers the rate.
constexpr double congestedLoss = 0.10;
constexpr double cleanLoss = 0.02;
// A round trip this much above the path's own means a queue is building on the way. Below it
// the rate may still grow: the round trip may be seconds old (see queueGrowthSeconds below), and
// a queue that keeps building soon passes it.
constexpr double queueingLimitSeconds = 0.05;
// Loss is judged over what was sent, not report by report: each report's fraction weighs by the
// bits sent in the time it covers, earlier ones fading by half every half-life; and over no less
// than `lossLeastBits` (some 30 packets), so that at a low rate the one or two packets the radio
// loses in a report of ten are not taken for congestion.
constexpr double lossHalfLifeSeconds = 0.5;
constexpr double lossLeastBits = 300000;
// Growth on a clean path: 20 % a second (from 2 to 6 Mb/s in about six seconds), counted over at
// most one second between reports (a report may come late); near the rate at which the path last became
// congested, 4 %. Decreases less than `congestionEpisodeSeconds` apart answer one congestion: the
// rate it began at is the one to be careful near, not the lower ones the later decreases reached.
// Once the rate has grown near it for `nearForgetSeconds` without a decrease, the bottleneck is
// taken to have gone (the limit lifted) and growth is fast again.
constexpr double growthPerSecond = 1.2;
constexpr double nearGrowthPerSecond = 1.04;
// Below half the rate the path carried when it last congested (the decreases of one congestion
// may take the rate far below it), growth is 40 % a second: back near it in a few seconds.
constexpr double recoveryGrowthPerSecond = 1.4;
constexpr double recoveryBelow = 0.5;
constexpr double nearBelow = 0.8, nearAbove = 1.2;
constexpr double longestGrowthStep = 1.0;
constexpr double congestionEpisodeSeconds = 4.0;
constexpr double nearForgetSeconds = 3.0;
// A round trip stays what the last sender report measured until the next one is answered, which
// may be seconds later: after a decrease for a queue, only a round trip longer by this much than
// the one that caused it lowers the rate again (the queue still grows), until the queue is seen
// drained.
constexpr double queueGrowthSeconds = 0.02;
// After a decrease, the next report may still describe the queue before it: it lowers no further,
// and the rate rises again only after the report after it.
constexpr double decreaseSpacingSeconds = 0.9;
// The encoder takes a while to follow a lower target (its buffer, a keyframe the page asked for):
// until what it sends has come down near the target (or for at most this long), the reports
// still describe the rate before, and lowering again would only deepen one congestion.
constexpr double encoderFollowsSeconds = 2.5;
constexpr double encoderFollowedAbove = 1.15;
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
        lastPollAt_ = now;
    }
    if (observation.sentBitsPerSecond > 0)
        bitsSinceReport_ += observation.sentBitsPerSecond * std::max(0.0, now - lastPollAt_);
    lastPollAt_ = now;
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
    const double sinceReport = firstReport ? 0 : now - lastReportAt_;
    lastReportAt_ = now;
    // The bits this report's loss is a fraction of (what the target allowed when the sending rate
    // is unknown).
    const double bits = bitsSinceReport_ > 0 ? bitsSinceReport_ : double(target_) * sinceReport;
    bitsSinceReport_ = 0;

    const double roundTrip = observation.roundTripSeconds;
    if (roundTrip > 0 && (minRoundTrip_ <= 0 || roundTrip < minRoundTrip_)) minRoundTrip_ = roundTrip;
    const double queueing = roundTrip > 0 && minRoundTrip_ > 0 ? roundTrip - minRoundTrip_ : 0;
    // One report's long round trip may be a keyframe passing: a queue that keeps building shows
    // in two reports running.
    const bool growingDelay = queueing > queueingLimitSeconds && lastQueueing_ > queueingLimitSeconds / 2 &&
                              roundTrip >= lastRoundTrip_ &&
                              (queueRoundTrip_ <= 0 || roundTrip > queueRoundTrip_ + queueGrowthSeconds);
    if (roundTrip > 0) lastRoundTrip_ = roundTrip;
    lastQueueing_ = queueing;
    if (roundTrip > 0 && queueing < queueingLimitSeconds / 2) queueRoundTrip_ = 0;
    const bool mayLower = now - lastDecreaseAt_ >= decreaseSpacingSeconds &&
                          (sent_ <= double(target_) * encoderFollowedAbove ||
                           now - lastDecreaseAt_ >= encoderFollowsSeconds);

    // One report covers a few hundred milliseconds: at a low rate one or two lost packets of the
    // radio's own make a large fraction. Loss is judged over what was sent lately (see above).
    const double keep = std::pow(0.5, sinceReport / lossHalfLifeSeconds);
    lostBits_ = keep * lostBits_ + observation.fractionLost * bits;
    reportedBits_ = keep * reportedBits_ + bits;
    const double loss = lostBits_ / std::max(reportedBits_, lossLeastBits);
    judgedLoss_ = loss;
    if (firstReport) lostBits_ = reportedBits_ = 0;
    if (congestedAt_ > 0 && double(target_) < congestedAt_ * nearBelow) nearSince_ = now;
    if (loss > congestedLoss || growingDelay) {
        // The first report also counts what was lost while the connection came up: it sets the
        // baselines only.
        if (mayLower && !firstReport) {
            // A decrease soon after another answers the same congestion: where it began stays
            // the mark.
            if (now - lastDecreaseAt_ >= congestionEpisodeSeconds || congestedAt_ <= 0) congestedAt_ = sending;
            if (growingDelay) queueRoundTrip_ = roundTrip;
            lowerTo(sending * std::clamp(1 - loss / 2, 0.5, 0.85), now);
        }
    } else if (loss <= cleanLoss && queueing < queueingLimitSeconds && now >= holdUntil_ &&
               target_ < ceiling_) {
        const double step = std::clamp(now - lastChangeAt_, 0.0, longestGrowthStep);
        // Well past the old bottleneck, or clean near it for long, the path has changed: it is
        // forgotten.
        if (congestedAt_ > 0 && (double(target_) > congestedAt_ * nearAbove ||
                                 (double(target_) >= congestedAt_ * nearBelow &&
                                  now - std::max(holdUntil_, nearSince_) >= nearForgetSeconds)))
            congestedAt_ = 0;
        const bool near = congestedAt_ > 0 && double(target_) >= congestedAt_ * nearBelow;
        const bool recovering = congestedAt_ > 0 && double(target_) < congestedAt_ * recoveryBelow;
        double next = double(target_) * std::pow(near         ? nearGrowthPerSecond
                                                 : recovering ? recoveryGrowthPerSecond
                                                              : growthPerSecond,
                                                 step);
        // Far above what the encoder uses, a higher target only delays the next decrease. Not
        // nearer: a busy screen's encoder sends some 70-80 % of its target, and the smoothed
        // sending rate lags a growing one, so a tighter bound holds the target where it is.
        if (sent_ > 0) next = std::min(next, std::max(double(target_), sent_ * 2 + 100000));
        target_ = std::min(ceiling_, std::max(target_, int64_t(next)));
        lastChangeAt_ = now;
    }
    return target_;
}

} // namespace loftsound
