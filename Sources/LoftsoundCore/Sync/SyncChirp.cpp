#include "LoftsoundCore/Sync/SyncChirp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

namespace loftsound::SyncChirp {

std::vector<float> samples(double sampleRate) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return {};
    const double count = sampleRate * durationMs / 1000.0;
    if (count >= double(1 << 28)) return {};
    const auto n = size_t(count);
    std::vector<float> out(n);
    const double sweep = (endHz - startHz) / 2 / (durationMs / 1000.0); // 5800 / 0.1
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / sampleRate;
        const double w = n > 1 ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1)) : 0.0;
        const double phase = 2 * std::numbers::pi * (startHz * t + sweep * t * t);
        out[i] = float(w * std::sin(phase));
    }
    return out;
}

const std::vector<float>& wireSamples() {
    static const std::vector<float> blip = samples(WireFormat::sampleRate);
    return blip;
}

namespace {

int16_t scaled(float blip, int16_t sample) {
    const float v = blip + (float(sample) / 32768.0f) * programmeLevel;
    const float out = v >= 1.0f ? 32767.0f : std::max(v, -1.0f) * 32767.0f;
    return int16_t(out); // truncated toward zero; the bottom is -32767
}

} // namespace

PCMBuffer mix(const PCMBuffer& chunk, double startMs) {
    const size_t sampleCount = chunk.size() / 2;
    PCMBuffer out(chunk.begin(), chunk.begin() + ptrdiff_t(sampleCount * 2));
    const size_t frames = sampleCount / 2;
    if (frames == 0) return out;
    const auto& blip = wireSamples();
    // The first frame's place in its Mac second, in frames; later frames count on from it. Taking
    // each frame's time apart (t = start + i / 48) would let rounding put some frames a sample back
    // (x.99999 truncates to x) and repeat a blip sample there.
    constexpr int64_t framesPerSecond = 48000;
    int64_t first = -1;
    if (std::isfinite(startMs)) {
        const double p = startMs - std::floor(startMs / 1000.0) * 1000.0;
        first = std::clamp<int64_t>(int64_t(std::floor(p * 48.0 + 1e-3)), 0, framesPerSecond - 1);
    }
    for (size_t i = 0; i < frames; ++i) {
        float value = 0;
        if (first >= 0) {
            const auto k = size_t((first + int64_t(i % size_t(framesPerSecond))) % framesPerSecond);
            if (k < blip.size()) value = blip[k] * blipLevel;
        }
        for (size_t c = 0; c < 2; ++c) {
            uint8_t* at = out.data() + (i * 2 + c) * 2;
            const auto sample = int16_t(uint16_t(at[0]) | uint16_t(at[1]) << 8);
            const auto v = uint16_t(scaled(value, sample));
            at[0] = uint8_t(v);
            at[1] = uint8_t(v >> 8);
        }
    }
    return out;
}

} // namespace loftsound::SyncChirp
