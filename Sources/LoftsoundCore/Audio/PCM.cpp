#include "LoftsoundCore/Audio/PCM.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace loftsound::PCM {

static_assert(std::endian::native == std::endian::little,
              "samples are read and written in place as native int16_t");

namespace {

int16_t load(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(uint8_t* p, int16_t v) {
    std::memcpy(p, &v, sizeof v);
}

} // namespace

void applyGain(uint8_t* data, size_t byteCount, float gain, bool muted) {
    if (!muted && gain == 1.0f) return;
    const size_t samples = byteCount / 2;
    if (muted) {
        std::memset(data, 0, samples * 2);
        return;
    }
    size_t i = 0;
#if defined(__SSE2__)
    // The same arithmetic eight samples at a time: widen, multiply as float, clamp, truncate
    // (cvttps truncates toward zero), pack (exact after the clamp).
    const __m128 factor = _mm_set1_ps(gain);
    const __m128 lowest = _mm_set1_ps(-32768.0f);
    const __m128 highest = _mm_set1_ps(32767.0f);
    auto scale = [&](__m128i widened) {
        const __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(widened), factor);
        return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, lowest), highest));
    };
    for (; i + 8 <= samples; i += 8) {
        __m128i* p = reinterpret_cast<__m128i*>(data + 2 * i);
        const __m128i in = _mm_loadu_si128(p);
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(in, in), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(in, in), 16);
        _mm_storeu_si128(p, _mm_packs_epi32(scale(low), scale(high)));
    }
#endif
    for (; i < samples; ++i) {
        uint8_t* p = data + 2 * i;
        // Clamping before the truncating conversion gives 32767 for v >= 32767 and -32768 for
        // v < -32768, and stays branch-free so the compiler can vectorise the loop.
        const float v = std::min(32767.0f, std::max(-32768.0f, float(load(p)) * gain));
        store(p, int16_t(v)); // toward zero
    }
}

void mix(const uint8_t* source, size_t sourceBytes, uint8_t* into, size_t intoBytes) {
    const size_t samples = std::min(sourceBytes / 2, intoBytes / 2);
    size_t i = 0;
#if defined(__SSE2__)
    // Saturating 16-bit addition is one instruction here; the widened scalar form the compiler
    // vectorises on its own costs several times more on the sender's per-chunk path.
    for (; i + 8 <= samples; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(into + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(into + 2 * i), _mm_adds_epi16(a, b));
    }
#endif
    for (; i < samples; ++i) {
        const int sum = int(load(source + 2 * i)) + int(load(into + 2 * i));
        store(into + 2 * i, int16_t(std::clamp(sum, -32768, 32767)));
    }
}

PCMBuffer monoToStereo(const PCMBuffer& mono) {
    PCMBuffer stereo(mono.size() / 2 * 4);
    monoToStereo(mono.data(), mono.size(), stereo.data());
    return stereo;
}

size_t monoToStereo(const uint8_t* mono, size_t monoBytes, uint8_t* stereo) {
    const size_t samples = monoBytes / 2;
    for (size_t i = 0; i < samples; ++i) {
        std::memcpy(stereo + 4 * i, mono + 2 * i, 2);
        std::memcpy(stereo + 4 * i + 2, mono + 2 * i, 2);
    }
    return samples * 4;
}

double milliseconds(int64_t bytes) {
    return double(bytes / WireFormat::bytesPerFrame) / WireFormat::sampleRate * 1000.0;
}

} // namespace loftsound::PCM
