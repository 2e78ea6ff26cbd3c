#pragma once

#include "LoftsoundHAL/HAL.h"

#include <memory>

namespace loftsound {

class PulseAudioBackend;

// The machine's PulseAudio backend, made once per process and shared by the hardware layer and
// the virtual devices for other apps.
std::shared_ptr<PulseAudioBackend> systemAudioBackend();

// The hardware layer's options for this machine: the default plug-in folders and the PulseAudio
// backend (which answers empty, and makes no taps, while no sound server runs). The application
// installs them once at start-up: HAL::resetShared(systemHALOptions()).
HAL::Options systemHALOptions();

} // namespace loftsound
