/*
 * Folds wake-up timings into running maxima that a reading takes and clears under the same lock,
 * so no wake-up falls between two readings.
 */
#include "LoftsoundCore/Audio/SenderHealth.h"

#include <algorithm>
#include <mutex>

namespace loftsound {

SenderHealth::Peaks SenderHealth::readAndReset() {
    std::lock_guard guard(lock_);
    const Peaks out = peaks_;
    peaks_ = Peaks{};
    return out;
}

void SenderHealth::record(double gapMs, int64_t firstChunkBytes) {
    std::lock_guard guard(lock_);
    peaks_.maxGapMs = std::max(peaks_.maxGapMs, gapMs);
    peaks_.peakChunkBytes = std::max(peaks_.peakChunkBytes, firstChunkBytes);
}

} // namespace loftsound
