/*
 * Builds one PulseAudio backend on first use, keeps it for the life of the process and puts it
 * into the default hardware options.
 */
#include "LoftsoundHALPulse/SystemAudio.h"

#include "LoftsoundHALPulse/PulseAudioBackend.h"

namespace loftsound {

std::shared_ptr<PulseAudioBackend> systemAudioBackend() {
    static const std::shared_ptr<PulseAudioBackend> backend = std::make_shared<PulseAudioBackend>();
    return backend;
}

HAL::Options systemHALOptions() {
    HAL::Options options = HAL::defaultOptions();
    options.backend = systemAudioBackend();
    return options;
}

} // namespace loftsound
