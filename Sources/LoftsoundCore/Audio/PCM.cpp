#include "LoftsoundCore/Audio/PCM.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace loftsound::PCM {

static_assert(std::endian::native == std::endian::little,
              "samples are read and written in place as native int16_t");

namespace {

int16_t load(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(uint8_t* p, int16_t v) { std::memcpy(p, &v, sizeof v); }

} // namespace

void applyGain(uint8_t* data, size_t byteCount, float gain, bool muted) {
    if (!muted && gain == 1.0f) return;
    const size_t samples = byteCount / 2;
    if (muted) {
        std::memset(data, 0, samples * 2);
        return;
    }
    for (size_t i = 0; i < samples; ++i) {
        uint8_t* p = data + 2 * i;
        const float v = float(load(p)) * gain;
        int16_t out;
        if (v >= 32767.0f) {
            out = 32767;
        } else if (v < -32768.0f) {
            out = -32768;
        } else {
            out = int16_t(v); // toward zero
        }
        store(p, out);
    }
}

void mix(const uint8_t* source, size_t sourceBytes, uint8_t* into, size_t intoBytes) {
    const size_t samples = std::min(sourceBytes / 2, intoBytes / 2);
    for (size_t i = 0; i < samples; ++i) {
        const int sum = int(load(source + 2 * i)) + int(load(into + 2 * i));
        store(into + 2 * i, int16_t(std::clamp(sum, -32768, 32767)));
    }
}

PCMBuffer monoToStereo(const PCMBuffer& mono) {
    const size_t samples = mono.size() / 2;
    PCMBuffer stereo(samples * 4);
    for (size_t i = 0; i < samples; ++i) {
        std::memcpy(stereo.data() + 4 * i, mono.data() + 2 * i, 2);
        std::memcpy(stereo.data() + 4 * i + 2, mono.data() + 2 * i, 2);
    }
    return stereo;
}

double milliseconds(int64_t bytes) {
    return double(bytes / WireFormat::bytesPerFrame) / WireFormat::sampleRate * 1000.0;
}

} // namespace loftsound::PCM
