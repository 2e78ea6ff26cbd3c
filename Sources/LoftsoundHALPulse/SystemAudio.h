#pragma once

#include "LoftsoundHAL/HAL.h"

namespace loftsound {

// The hardware layer's options for this machine: the default plug-in folders and the PulseAudio
// backend (which answers empty, and makes no taps, while no sound server runs).
HAL::Options systemHALOptions();

} // namespace loftsound
