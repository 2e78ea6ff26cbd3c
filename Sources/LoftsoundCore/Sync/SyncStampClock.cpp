#include "LoftsoundCore/Sync/SyncStampClock.h"

#include <cmath>

namespace loftsound {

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
            stampMs = *nextStartMs_ + difference * (difference < 0 ? earlyShare : lateShare);
        } else {
            ++outliersInRow_;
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
