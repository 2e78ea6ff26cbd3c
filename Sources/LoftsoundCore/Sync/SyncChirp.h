#pragma once

#include "LoftsoundCore/Audio/WireFormat.h"

#include <vector>

namespace loftsound {

// The auto-sync blip: a 50 ms linear sweep from 1200 Hz to 7000 Hz under a Hann window, mixed into
// the synced programme at the start of every whole second of the Mac clock.
namespace SyncChirp {

inline constexpr double durationMs = 50;
inline constexpr double startHz = 1200;
inline constexpr double endHz = 7000;
inline constexpr float blipLevel = 0.6f;
inline constexpr float programmeLevel = 0.3f;

// The blip at `sampleRate` (samples in -1...1); empty for a rate that gives no whole sample.
std::vector<float> samples(double sampleRate);
// The blip at the wire rate (2400 samples), made once per process.
const std::vector<float>& wireSamples();

// A copy of the wire-format chunk with its programme scaled to 0.3 and, on every frame within the
// first 50 ms of a Mac second (the frame's time is `startMs` + its index / 48), the blip at 0.6.
// Runs on the Broadcast output's thread: one lookup and two clamps per frame. A stamp that is not finite
// places no blip (the programme is still scaled).
PCMBuffer mix(const PCMBuffer& chunk, double startMs);

} // namespace SyncChirp
} // namespace loftsound
