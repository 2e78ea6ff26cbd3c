#include "LoftsoundCore/Audio/MicMonitor.h"

#include "LoftsoundCore/Audio/PCM.h"

namespace loftsound {

namespace {
constexpr size_t largestSenderChunk = 16384;
}

MicMonitor::MicMonitor() {
    scratch_.resize(largestSenderChunk);
}

void MicMonitor::process(PCMBuffer& chunk) {
    if (!enabled_.load()) {
        // Phone audio that waited while the monitor was off must not play later.
        if (micRing_.available() > 0) micRing_.clear();
        cushionReached_ = false;
        return;
    }
    if (!cushionReached_) {
        if (micRing_.available() < cushionBytes) return;
        cushionReached_ = true;
    }
    if (scratch_.size() < chunk.size()) scratch_.resize(chunk.size());
    const int64_t got = micRing_.read(scratch_.data(), int64_t(chunk.size()));
    if (got <= 0) {
        cushionReached_ = false;
        return;
    }
    if (size_t(got) < chunk.size()) cushionReached_ = false; // wait for a fresh cushion next time
    PCM::mix(scratch_.data(), size_t(got), chunk.data(), chunk.size());
}

} // namespace loftsound
