#include "LoftsoundCore/Audio/GainStage.h"

#include "LoftsoundCore/Audio/PCM.h"

#include <mutex>

namespace loftsound {

GainSetting GainStage::setting() const {
    std::lock_guard guard(lock_);
    return setting_;
}

void GainStage::setSetting(GainSetting setting) {
    std::lock_guard guard(lock_);
    setting_ = setting;
}

void GainStage::process(PCMBuffer& chunk) {
    const GainSetting current = setting();
    PCM::applyGain(chunk, current.gain, current.muted);
}

} // namespace loftsound
