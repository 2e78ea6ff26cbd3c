#pragma once

#include <cstdint>
#include <vector>

namespace loftsound {

// The one PCM format every audio path exchanges: 48 kHz, two interleaved channels (left, right),
// signed 16-bit little-endian samples. Code that turns bytes into frames divides by bytesPerFrame
// and drops a remainder.
namespace WireFormat {

inline constexpr double sampleRate = 48000.0;
inline constexpr int channels = 2;
inline constexpr int bytesPerFrame = 4;
inline constexpr int bytesPerSecond = 192000;

} // namespace WireFormat

// A chunk of wire-format audio. Capture, the sender, its processors and consumers, the AAC worker
// and the server all pass chunks as this type; processors change it in place.
using PCMBuffer = std::vector<uint8_t>;

} // namespace loftsound
