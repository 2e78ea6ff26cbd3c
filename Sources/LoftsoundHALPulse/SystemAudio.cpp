#include "LoftsoundHALPulse/SystemAudio.h"

#include "LoftsoundHALPulse/PulseAudioBackend.h"

namespace loftsound {

HAL::Options systemHALOptions() {
    HAL::Options options = HAL::defaultOptions();
    options.backend = std::make_shared<PulseAudioBackend>();
    return options;
}

} // namespace loftsound
