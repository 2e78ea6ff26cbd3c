/*
 * Remembers recently sent packets in a ring and decides from it, and from a bit budget, which
 * requests are answered. Some refusals leave a flag that keyframeDue() later turns into one
 * keyframe. One lock guards all the state, and times must come from the same clock.
 */
#include "LoftsoundCore/WebRTC/ResendGate.h"

#include <algorithm>

namespace loftsound {

void ResendGate::sent(uint32_t ssrc, uint16_t sequence, int64_t bytes, double seconds) {
    std::lock_guard guard(lock_);
    // Sequences 4096 apart share a slot (5 and 4101), so the newer packet replaces the older and
    // starts unasked and not resent.
    packets_[sequence % remembered] = {ssrc, sequence, bytes, seconds, -1, false};
    counts_.originalBytes += bytes;
}

bool ResendGate::request(uint32_t ssrc, uint16_t sequence, double seconds) {
    std::lock_guard guard(lock_);
    ++counts_.requests;
    if (filledAt_ >= 0 && seconds > filledAt_)
        tokens_ = std::min(depth(), tokens_ + rate_ * budgetShare * (seconds - filledAt_));
    filledAt_ = std::max(filledAt_, seconds);
    Packet& packet = packets_[sequence % remembered];
    // Both must match: the slot may hold a later packet, or another stream's.
    const bool known = packet.sequence == sequence && packet.ssrc == ssrc;
    const double bits = double(packet.bytes) * 8;
    if (known && !packet.asked) {
        packet.asked = true;
        // Counted before any refusal, since a refused packet was lost too.
        if (packet.sentAt >= answeredUntil_) counts_.askedBytes += packet.bytes;
    }
    const bool tooOld = known && seconds - packet.sentAt > usefulSeconds;
    const bool tooSoon =
        known && !tooOld && packet.resentAt >= 0 && seconds - packet.resentAt < repeatSeconds;
    const bool overBudget = known && !tooOld && !tooSoon && tokens_ < bits;
    if (!known || tooOld || tooSoon || overBudget) {
        ++counts_.refused;
        counts_.tooOld += tooOld;
        counts_.tooSoon += tooSoon;
        counts_.overBudget += overBudget;
        // Requests refused as too soon set nothing: a resend has already been granted.
        if ((tooOld || overBudget) && packet.sentAt > keyframeAt_) missedSinceKeyframe_ = true;
        return false;
    }
    tokens_ -= bits;
    packet.resentAt = seconds;
    return true;
}

bool ResendGate::keyframeDue(double seconds) {
    std::lock_guard guard(lock_);
    // The flag survives a call that comes too early, so the keyframe is only postponed.
    if (!missedSinceKeyframe_ || seconds - keyframeAt_ < keyframeSpacingSeconds) return false;
    missedSinceKeyframe_ = false;
    keyframeAt_ = seconds;
    ++counts_.keyframes;
    return true;
}

void ResendGate::resent(int64_t bytes) {
    std::lock_guard guard(lock_);
    counts_.resentBytes += bytes;
}

// The budget fills at its share of the rate, up to a quarter second's worth (at least one
// packet's, so that a low rate still repairs a lone loss).
double ResendGate::depth() const {
    // At 2 Mb/s this is 50000 bits; below 480 kb/s the floor of 12000 takes over.
    return std::max(rate_ * budgetShare * budgetDepthSeconds, 1500.0 * 8);
}

void ResendGate::setRate(double bitsPerSecond) {
    std::lock_guard guard(lock_);
    rate_ = std::max(0.0, bitsPerSecond);
    // Until the first request starts the clock, each new rate refills the budget.
    if (filledAt_ < 0) tokens_ = depth(); // full from the start
}

void ResendGate::answeredUntil(double seconds) {
    std::lock_guard guard(lock_);
    answeredUntil_ = std::max(answeredUntil_, seconds);
}

ResendGate::Counts ResendGate::counts() const {
    std::lock_guard guard(lock_);
    return counts_;
}

} // namespace loftsound
