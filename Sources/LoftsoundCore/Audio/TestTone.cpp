/*
 * Synthesises a two-note chime sample by sample, shaping each sine with a trapezoid envelope and
 * writing the same value to both channels.
 */
#include "LoftsoundCore/Audio/TestTone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace loftsound::TestTone {

namespace {

constexpr int rampFrames = 720; // 15 ms
constexpr double level = 0.35;

// Rises from 0 at frame 0 to 0.35 at frame 720, holds through 7920, then falls; the last frame,
// 8639, still gets 0.35 / 720, about 0.0005.
double envelope(int i) {
    if (i < rampFrames) return level * i / rampFrames;
    if (i <= chimeNoteFrames - rampFrames) return level;
    return level * (chimeNoteFrames - i) / rampFrames;
}

int16_t sampleValue(double s) {
    if (s >= 1.0) return 32767;
    return int16_t(std::max(s, -1.0) * 32767.0); // toward zero
}

} // namespace

PCMBuffer chime() {
    constexpr double frequencies[] = {523.25, 659.25};
    PCMBuffer out(size_t(chimeFrames) * WireFormat::bytesPerFrame);
    uint8_t* p = out.data();
    for (double frequency : frequencies) {
        // i restarts with each note, so both the sine and its envelope begin at zero.
        for (int i = 0; i < chimeNoteFrames; ++i) {
            const double s =
                std::sin(2.0 * std::numbers::pi * frequency * i / WireFormat::sampleRate) * envelope(i);
            const int16_t v = sampleValue(s);
            std::memcpy(p, &v, 2);     // left
            std::memcpy(p + 2, &v, 2); // right
            p += WireFormat::bytesPerFrame;
        }
    }
    return out;
}

} // namespace loftsound::TestTone
