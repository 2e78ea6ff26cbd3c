/*
 * Turns jittery hand-over times into an even line of chunk starts. settle finds where the line
 * begins; from then on stamp predicts each start as the end of the previous chunk and corrects it
 * slightly towards the measured one.
 */
#include "LoftsoundCore/Sync/SyncStampClock.h"

#include <algorithm>
#include <cmath>

namespace loftsound {

bool SyncStampClock::settle(int64_t frames, double drainHostMs) {
    if (nextStartMs_) return true;
    const double duration = double(frames) * (1.0 / framesPerMs);
    const double measured = drainHostMs - duration;
    if (!std::isfinite(measured)) return false;
    if (!settling_) {
        settling_ = Settling{drainHostMs, measured + duration};
        return false;
    }
    // With 20 ms chunks handed over at 1000 and 1005, the first puts the next start at 1000, the
    // second measures 985 and moves the following start to 1005.
    if (drainHostMs - settling_->firstDrainMs < settleMs) {
        // A chunk handed over late places the next one late; one that came sooner than the
        // placing so far shows that the earlier ones had waited.
        settling_->nextStartMs = std::min(settling_->nextStartMs, measured) + duration;
        return false;
    }
    nextStartMs_ = settling_->nextStartMs;
    settling_.reset();
    return true;
}

double SyncStampClock::stamp(int64_t frames, double drainHostMs) {
    const double duration = double(frames) * (1.0 / framesPerMs);
    const double measured = drainHostMs - duration;
    double stampMs;
    if (!std::isfinite(measured)) {
        stampMs = nextStartMs_.value_or(0.0);
    } else if (!nextStartMs_) {
        outliersInRow_ = 0;
        stampMs = measured;
    } else {
        const double difference = measured - *nextStartMs_;
        if (std::fabs(difference) <= windowMs) {
            outliersInRow_ = 0;
            // Being 10 ms early pulls the stamp back 0.1 ms; being 10 ms late pushes it on only
            // 0.01 ms.
            stampMs = *nextStartMs_ + difference * (difference < 0 ? earlyShare : lateShare);
        } else {
            ++outliersInRow_;
            // Both directions share one count, so an early fifth outlier jumps even after four
            // late ones.
            const bool jump = difference >= 0 ? outliersInRow_ >= lateOutliersBeforeJump
                                              : outliersInRow_ >= earlyOutliersBeforeJump;
            if (jump) {
                if (onJump) onJump(difference);
                outliersInRow_ = 0;
                stampMs = measured;
            } else {
                stampMs = *nextStartMs_;
            }
        }
    }
    nextStartMs_ = stampMs + duration;
    return stampMs;
}

} // namespace loftsound
