#include "LoftsoundCore/WebRTC/VideoRateController.h"

#include <algorithm>
#include <cmath>

namespace loftsound {

namespace {
// Loss above this in one report is congestion; between the two, the rate holds. Loss below the
// lower one is the radio's own and never lowers the rate.
constexpr double congestedLoss = 0.10;
constexpr double cleanLoss = 0.02;
// A round trip this much above the path's own means a queue is building on the way; the rate
// grows only below it. It lowers the rate when it lasts: the shortest of the last
// three round trips is that long (on a busy computer, one report's round trip may be
// long from a late thread alone, and a keyframe passing makes one long too).
constexpr double queueingLimitSeconds = 0.05;
// Loss is judged over what was sent, not report by report: each report's fraction weighs by the
// bits sent in the time it covers, earlier ones fading by half every half-life; and over no less
// than `lossLeastBits` (some 30 packets), so that at a low rate the one or two packets the radio
// loses in a report of ten are not taken for congestion.
constexpr double lossHalfLifeSeconds = 0.5;
constexpr double lossLeastBits = 300000;
// Growth on a clean path, once it congested: 20 % a second (from 2 to 6 Mb/s in about six
// seconds), counted over at most one second between reports (a report may come late). Decreases
// less than `congestionEpisodeSeconds` apart answer one congestion: what the path carried when it
// began is the mark, not the lower rates the later decreases reached. The rate then holds at
// `holdBelow` of that mark: probing into the same bottleneck again and again fills its queue, and
// loses pictures, each time; and the mark may be a fifth above what the path carries (what was
// sent while its queue filled, before the loss showed). After `probeAfterSeconds` without a
// decrease it probes past the mark at 8 % a second, which a current round trip stops after a
// little queueing (at 10 % a second, the probe went on past the path's rate until the page's
// second report showed the queue); clean well past it, the bottleneck has gone (the limit
// lifted) and growth is fast again. Each probe waits as long (a limit that lifts just after a
// decrease is found by the next probe, and the ceiling is reached within 20 s of it: a probe
// that found the same bottleneck once made the next wait 10 s, and with the mark where the path
// carries, the climb past it took the rest of the 20 s).
constexpr double growthPerSecond = 1.2;
// Before the first congestion nothing is known of the path: from the start rate, growth is 10 % a
// second. The page's reports come a second apart, and its round trips show a queue a second or
// two after it began: at 20 % a second, the rate sent by then was half again what the path
// carries, its 200 ms queue overflowed and the sound lost packets too (traced: a gap of 114 ms in
// the first seconds). At 10 %, up to 6 Mb/s takes some 19 s on a clean path.
constexpr double startGrowthPerSecond = 1.1;
constexpr double probeGrowthPerSecond = 1.08;
constexpr double holdBelow = 0.8;
constexpr double probeAfterSeconds = 8.0;
constexpr double forgetAbove = 1.15;
constexpr double quietQueueingSeconds = 0.015;
// Once a bottleneck has gone (a weak path got better), growth is 40 % a second until the next
// congestion: back from a low rate to the ceiling in seconds.
constexpr double liftedGrowthPerSecond = 1.4;
// Below half the mark (the decreases of one congestion may take the rate far below it), growth
// is 40 % a second: back near it in a few seconds.
constexpr double recoveryGrowthPerSecond = 1.4;
constexpr double recoveryBelow = 0.5;
constexpr double longestGrowthStep = 1.0;
constexpr double congestionEpisodeSeconds = 4.0;
// Resends are the page asking again for what the path lost: more than this share of what is
// sent, the path is congested (its own random loss asks for a percent or two).
constexpr double congestedResends = 0.08;
// A queue takes a while to drain after a decrease (the encoder follows over a second or two, and
// the queue itself empties at what the path carries above the new rate): until the encoder has
// followed, only a round trip longer by this much than the one that caused the decrease lowers
// the rate again (the queue still grows). Once it has, a queue that stands is reason enough.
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
// The page's requests for lost packets are judged as a share of no less than this (some 30
// packets a quarter second; see update()).
constexpr double askedOfLeastBitsPerSecond = 1200000;
// A decrease that finds the bottleneck's queue overflowing (the page asks again for many packets,
// or the loss is this heavy) goes below what the path carried, to `overrunShare` of it (no lower
// than `leastOverrunFactor` of what was sent): the queue then drains within a second, and the
// pictures and keyframes behind it get through; a decrease to just under it would leave the queue
// full, and every picture lost, for seconds.
constexpr double overrunLoss = 0.2;
constexpr double overrunShare = 0.7;
constexpr double leastOverrunFactor = 0.4;
// The page stopped reporting though it did before (the path may be blocked): halve, every three
// seconds that go by without a report.
constexpr double silentReportsSeconds = 3.0;
} // namespace

VideoRateController::VideoRateController(int64_t ceiling)
    : ceiling_(std::max<int64_t>(ceiling, 1)),
      target_(std::min(ceiling_, std::max(startBitrate, std::min(floorBitrate, ceiling_)))) {}

int64_t VideoRateController::encoderTarget() const {
    const int64_t least = std::min(floorBitrate, target_);
    return std::max(least, target_ - int64_t(resent_));
}

void VideoRateController::lowerFor(double loss, bool fullQueue, bool queueAlone, double sending,
                                   double seconds) {
    // A decrease soon after another answers the same congestion: what the path carried when it
    // began stays the mark.
    // Congested while holding below the mark, or with the queue full, the path carries less than
    // the mark says (it weakened): the mark follows it down.
    // What the path carried is what was sent less what it lost: what was sent, not the target,
    // which after a first decrease is already lower (the encoder follows it over a moment, and
    // the path's queue was filled by what was sent before).
    // A short queue alone, nothing lost, says the path carried at least what was sent: it never
    // takes a known mark lower (a picture's burst queues for a moment on a narrow path at half its
    // rate; traced, marks set there ratcheted down to half what the path carries, which a probe
    // then forgot and grew fast into the bottleneck). Loss, or a queue past what a picture makes,
    // says the path weakened.
    const double carried = std::max(sending, sent_) * (1 - std::min(loss, 0.5));
    if (queueAlone && congestedAt_ > 0) {
        congestedAt_ = std::max(congestedAt_, carried);
    } else if (seconds - lastDecreaseAt_ >= congestionEpisodeSeconds || congestedAt_ <= 0) {
        congestedAt_ = carried;
    } else if (fullQueue || sending <= congestedAt_ * holdBelow) {
        congestedAt_ = std::min(congestedAt_, carried);
    }
    double factor = std::clamp(1 - loss / 2, 0.5, 0.85);
    if (fullQueue || loss > overrunLoss) {
        factor = std::min(factor, std::max(leastOverrunFactor, (1 - std::min(loss, 0.5)) * overrunShare));
        overflowAt_ = seconds;
        asked_ = 0; // what the page asked for up to now, this decrease answers
    }
    lowerTo(sending * factor, seconds);
    bottleneckGone_ = false;
}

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
    if (observation.sentBitsPerSecond > 0) {
        sent_ =
            sent_ > 0 ? 0.75 * sent_ + 0.25 * observation.sentBitsPerSecond : observation.sentBitsPerSecond;
        resent_ =
            0.75 * resent_ + 0.25 * std::min(observation.resentBitsPerSecond, observation.sentBitsPerSecond);
        asked_ =
            std::max(0.5 * asked_, std::min(observation.askedBitsPerSecond, observation.sentBitsPerSecond));
    }
    // What the encoder actually sends may be well below its target (a still screen): a decrease
    // starts from the smaller of the two.
    const double sending = sent_ > 0 ? std::min(double(target_), sent_) : double(target_);
    // The share of what is sent that the page asks for again: current at every poll, where the
    // page's reports come a second apart (a queue that overflows loses every picture from then
    // on, and a second more of it is a second more frozen). The radio loses a percent or two;
    // this many lost is a bottleneck's queue overflowing. It is a share of no less than
    // `askedOfLeastBitsPerSecond`, so that at a low rate one packet the radio lost is not taken for
    // an overflow.
    const double asked = sent_ > 0 ? asked_ / std::max(sent_, askedOfLeastBitsPerSecond) : 0;
    const bool overflowing = asked > congestedLoss;
    const bool mayLower =
        now - lastDecreaseAt_ >= decreaseSpacingSeconds &&
        (sent_ <= double(target_) * encoderFollowedAbove || now - lastDecreaseAt_ >= encoderFollowsSeconds);

    // The encoder keeps to a lower target at once (its pictures are paid from a budget at it): an
    // overflow is answered without waiting for what is sent to come down, or for the report after
    // a decrease for a queue alone (the requests are current), though not again at once after
    // another overflow's decrease (its queue takes a moment to drain).
    const bool mayLowerForOverflow = now - overflowAt_ >= decreaseSpacingSeconds;
    if (!observation.report) {
        if (lastReportAt_ >= 0 && overflowing && mayLowerForOverflow) {
            lowerFor(asked, true, false, sending, now);
            return target_;
        }
        if (lastReportAt_ >= 0 && now - lastReportAt_ >= silentReportsSeconds) {
            lowerTo(double(target_) / 2, now);
            lastReportAt_ = now;
        }
        return target_;
    }
    const bool firstReport = lastReportAt_ < 0;
    const double sinceReport = firstReport ? 0 : now - lastReportAt_;
    // A decrease since the last report (the page's requests showed an overflow) answered what this
    // report describes: it lowers no further. For a while after an overflow was answered, the
    // reports still count what it lost, and the queue it left may still show in their round trips
    // while the encoder already follows the lower target: only the page's requests, which are
    // current, say whether the path still overflows.
    const bool answered = (!firstReport && lastDecreaseAt_ > lastReportAt_) ||
                          (now - overflowAt_ < congestionEpisodeSeconds && !overflowing);
    lastReportAt_ = now;
    // The bits this report's loss is a fraction of (what the target allowed when the sending rate
    // is unknown).
    const double bits = bitsSinceReport_ > 0 ? bitsSinceReport_ : double(target_) * sinceReport;
    bitsSinceReport_ = 0;

    const double roundTrip = observation.roundTripSeconds;
    if (roundTrip > 0 && (minRoundTrip_ <= 0 || roundTrip < minRoundTrip_)) minRoundTrip_ = roundTrip;
    const double queueing = roundTrip > 0 && minRoundTrip_ > 0 ? roundTrip - minRoundTrip_ : 0;
    if (roundTrip > 0) recentRoundTrips_[reportCount_++ % recentRoundTrips_.size()] = roundTrip;
    // Probing past the rate the path last carried, where a queue is what the probe looks for, two
    // reports of half the limit already say the bottleneck is still there.
    // The mark is what was sent when the path congested: it is compared with what is sent now. A
    // busy screen's encoder sends some 80 % of its target, so a target held at the mark's share
    // would send well below it, and a target past the mark would forget a bottleneck it had not
    // reached yet and grow fast into it.
    const bool pastMark = congestedAt_ > 0 && sending > congestedAt_ * holdBelow;
    // Growing fast once the old bottleneck was forgotten, a new one is met as fast: as watchful.
    const bool watchful = pastMark || bottleneckGone_;
    // Before the first congestion the bottleneck is not known yet (growth is slower).
    const bool finding = congestedAt_ <= 0 && !bottleneckGone_;
    const double lastingLimit = watchful ? queueingLimitSeconds / 2 : queueingLimitSeconds;
    double lastingRoundTrip = roundTrip > 0 ? roundTrip : 0;
    for (size_t i = 1; i < (watchful ? 2 : recentRoundTrips_.size()); ++i)
        lastingRoundTrip =
            std::min(lastingRoundTrip, recentRoundTrips_[(reportCount_ - 1 - i) % recentRoundTrips_.size()]);
    const bool growingDelay =
        lastingRoundTrip > 0 && lastingRoundTrip - minRoundTrip_ > lastingLimit &&
        (queueRoundTrip_ <= 0 || lastingRoundTrip > queueRoundTrip_ + queueGrowthSeconds ||
         now - lastDecreaseAt_ >= encoderFollowsSeconds);
    if (roundTrip > 0 && queueing < queueingLimitSeconds / 2) queueRoundTrip_ = 0;

    // One report covers a few hundred milliseconds: at a low rate one or two lost packets of the
    // radio's own make a large fraction. Loss is judged over what was sent lately (see above).
    const double keep = std::pow(0.5, sinceReport / lossHalfLifeSeconds);
    lostBits_ = keep * lostBits_ + observation.fractionLost * bits;
    reportedBits_ = keep * reportedBits_ + bits;
    const double loss = lostBits_ / std::max(reportedBits_, lossLeastBits);
    judgedLoss_ = loss;
    if (firstReport) lostBits_ = reportedBits_ = 0;
    const bool manyResends = sent_ > 0 && resent_ > congestedResends * sent_;
    const bool lossy = loss > congestedLoss || manyResends || overflowing;
    if (lossy || growingDelay) {
        // The first report also counts what was lost while the connection came up: it sets the
        // baselines only.
        const bool lowering = (mayLower || (overflowing && mayLowerForOverflow)) && !firstReport && !answered;
        if (lowering && !lossy && congestedAt_ > 0 && !pastMark) {
            // A queue while holding below the mark, nothing lost: the rate comes down, but this
            // is not where the path congests (a large picture queueing for a moment behind a
            // narrow path looks like it): the mark stays, or the hold would ratchet down, and a
            // probe from a low mark would forget the bottleneck before reaching it.
            queueRoundTrip_ = lastingRoundTrip;
            lowerTo(sending * 0.85, now);
        } else if (lowering) {
            if (growingDelay) queueRoundTrip_ = lastingRoundTrip;
            lowerFor(std::max(loss, asked), overflowing,
                     !lossy && lastingRoundTrip - minRoundTrip_ <= queueingLimitSeconds, sending, now);
        }
    } else if (loss <= cleanLoss && queueing < lastingLimit && now >= holdUntil_ && target_ < ceiling_) {
        const double step = std::clamp(now - lastChangeAt_, 0.0, longestGrowthStep);
        // Well past the old bottleneck with no queue on the way, the path has changed: it is
        // forgotten. Not with a queue however short: what is sent may run past the mark for a
        // second while the bottleneck's queue takes it in, and each picture queues a little
        // there (a path that carries much more passes one at once).
        const bool noQueue =
            std::all_of(recentRoundTrips_.begin(), recentRoundTrips_.end(),
                        [&](double trip) { return trip - minRoundTrip_ < quietQueueingSeconds; });
        if (congestedAt_ > 0 && sending > congestedAt_ * forgetAbove && noQueue) {
            congestedAt_ = 0;
            bottleneckGone_ = true;
        }
        const bool probing = congestedAt_ > 0 && now - lastDecreaseAt_ >= probeAfterSeconds;
        const bool held = congestedAt_ > 0 && sending >= congestedAt_ * holdBelow;
        const bool recovering = congestedAt_ > 0 && sending < congestedAt_ * recoveryBelow;
        double next = double(target_) * std::pow(held              ? probeGrowthPerSecond
                                                 : recovering      ? recoveryGrowthPerSecond
                                                 : bottleneckGone_ ? liftedGrowthPerSecond
                                                 : finding         ? startGrowthPerSecond
                                                                   : growthPerSecond,
                                                 step);
        // Held, the target may stand above the mark's share by what the encoder leaves unused
        // (a busy screen's: up to a quarter), so that what is sent reaches it.
        if (congestedAt_ > 0 && !probing) {
            const double unused = std::clamp(double(target_) / std::max(sending, 1.0), 1.0, 1.25);
            next = std::min(next, std::max(double(target_), congestedAt_ * holdBelow * unused));
        }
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
