#pragma once

#include "LoftsoundCore/Audio/WireFormat.h"

namespace loftsound {

namespace TestTone {

inline constexpr int chimeNoteFrames = 8640; // 180 ms per note
inline constexpr int chimeFrames = 2 * chimeNoteFrames;

// The test chime: two rising notes (523.25 Hz, then 659.25 Hz) with 15 ms fades, in wire format,
// 17280 frames (360 ms).
PCMBuffer chime();

} // namespace TestTone
} // namespace loftsound
