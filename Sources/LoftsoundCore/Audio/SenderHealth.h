#pragma once

#include "LoftsoundPlatform/PILock.h"

#include <cstdint>

namespace loftsound {

// The sender thread's timing peaks since the last reading: the longest time between two successive
// wake-ups and the largest first chunk read at a wake-up (a burst of queued audio).
class SenderHealth {
public:
    struct Peaks {
        double maxGapMs = 0;
        int64_t peakChunkBytes = 0;
    };

    // Returns the peaks and resets them to zero in one locked step (the runtime's statistics).
    Peaks readAndReset();
    // Sender thread: folds one wake-up into the peaks.
    void record(double gapMs, int64_t firstChunkBytes);

private:
    PILock lock_;
    Peaks peaks_;
};

} // namespace loftsound
