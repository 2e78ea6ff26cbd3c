#pragma once

#include "LoftsoundCore/Audio/WireFormat.h"

#include <cstddef>
#include <cstdint>

namespace loftsound {

// Stateless sample operations on wire-format (signed 16-bit little-endian) audio. The pointer forms
// neither allocate nor lock, so real-time threads may use them; only the PCMBuffer form of
// monoToStereo allocates.
namespace PCM {

// Scales every whole 16-bit sample by `gain`, clamping to the 16-bit range and truncating toward
// zero (-1.5 becomes -1); muted zeroes them. Gain exactly 1.0 unmuted leaves the bytes untouched.
// An odd last byte is never changed.
void applyGain(uint8_t* data, size_t byteCount, float gain, bool muted);
inline void applyGain(PCMBuffer& buffer, float gain, bool muted) {
    applyGain(buffer.data(), buffer.size(), gain, muted);
}

// Adds the source samples to the first samples of the target, saturating to the 16-bit range. Only
// min(source, target) whole samples change; the target keeps its length.
void mix(const uint8_t* source, size_t sourceBytes, uint8_t* into, size_t intoBytes);
inline void mix(const PCMBuffer& source, PCMBuffer& into) {
    mix(source.data(), source.size(), into.data(), into.size());
}

// Each mono 16-bit sample becomes one stereo frame (left = right). Fewer than 2 bytes give an
// empty buffer; an odd last byte is dropped.
PCMBuffer monoToStereo(const PCMBuffer& mono);
// The same into `stereo`, which holds at least twice monoBytes; returns the stereo bytes written.
size_t monoToStereo(const uint8_t* mono, size_t monoBytes, uint8_t* stereo);

// Duration of the whole frames in `bytes` (a partial frame counts for nothing).
double milliseconds(int64_t bytes);

} // namespace PCM
} // namespace loftsound
