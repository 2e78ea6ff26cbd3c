/*
 * Keeps one gain-and-mute pair behind a lock and applies it to chunks in place.
 */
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

void GainStage::setGain(float gain) {
    std::lock_guard guard(lock_);
    setting_.gain = gain;
}

void GainStage::setMuted(bool muted) {
    std::lock_guard guard(lock_);
    setting_.muted = muted;
}

void GainStage::process(PCMBuffer& chunk) {
    // One copy serves the whole chunk, so a change made while samples are being scaled takes
    // effect from the next chunk.
    const GainSetting current = setting();
    PCM::applyGain(chunk, current.gain, current.muted);
}

} // namespace loftsound
