#pragma once

#include "LoftsoundCore/Audio/PCMProcessor.h"
#include "LoftsoundPlatform/PILock.h"

namespace loftsound {

struct GainSetting {
    float gain = 1.0f;
    bool muted = false;
};

// Scales the sound by a gain the owner sets from any thread; unity unmuted leaves it untouched,
// muted zeroes it, otherwise samples are scaled with clamping.
class GainStage : public PCMProcessor {
public:
    GainSetting setting() const;
    void setSetting(GainSetting setting);
    // Change one value of the setting in one locked step, so that concurrent changes of the gain
    // and of the mute never undo each other.
    void setGain(float gain);
    void setMuted(bool muted);

    // Sender thread: copies the setting under the lock, scales outside it.
    void process(PCMBuffer& chunk) override;

private:
    mutable PILock lock_;
    GainSetting setting_;
};

} // namespace loftsound
