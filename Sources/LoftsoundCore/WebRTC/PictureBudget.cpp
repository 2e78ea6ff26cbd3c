#include "LoftsoundCore/WebRTC/PictureBudget.h"

#include <algorithm>

namespace loftsound {

void PictureBudget::fill(double seconds) {
    if (filledAt_ < 0) {
        tokens_ = rate_ * depthSeconds; // full from the start
    } else if (seconds > filledAt_) {
        tokens_ = std::min(rate_ * depthSeconds, tokens_ + rate_ * (seconds - filledAt_));
    }
    filledAt_ = std::max(filledAt_, seconds);
}

void PictureBudget::setRate(double bitsPerSecond) {
    std::lock_guard guard(lock_);
    // What was saved at a higher rate is not spent at a lower one: from a decrease on, what passes
    // keeps to the new rate.
    // (The target also moves a little with the resends, which leaves the savings as they are.)
    const bool lower = bitsPerSecond < 0.9 * rate_;
    rate_ = std::max(0.0, bitsPerSecond);
    tokens_ = std::min(tokens_, lower ? 0.0 : rate_ * depthSeconds);
}

bool PictureBudget::admits(double seconds) {
    std::lock_guard guard(lock_);
    fill(seconds);
    if (tokens_ >= 0) return true;
    ++skipped_;
    return false;
}

void PictureBudget::spent(int64_t bytes, double seconds) {
    std::lock_guard guard(lock_);
    fill(seconds);
    // A picture far over the budget (a keyframe the encoder cannot make smaller at this rate)
    // holds the next ones back for a little while only: left to pay it off, the page would get
    // no picture for seconds.
    tokens_ = std::max(-rate_ * debtSeconds, tokens_ - double(bytes) * 8);
}

int64_t PictureBudget::skipped() const {
    std::lock_guard guard(lock_);
    return skipped_;
}

} // namespace loftsound
