#pragma once

#include "LoftsoundDriver/AudioTypes.h"

#include <cmath>
#include <cstdint>

namespace loftsound {

// The capture procedures' sample work, shared by the virtual speaker's capture and the process
// taps. Real-time safe: no allocation, no lock.
namespace CaptureConversion {

inline constexpr UInt32 scratchFrames = 16384; // the largest buffer either procedure handles

// One float sample to 16-bit: 1.0 and above give 32767, -1.0 and below -32767, else the value
// times 32767 toward zero. NaN (any app can play it into the speaker) gives 0.
inline int16_t toSample(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 1.0f) return 32767;
    return int16_t((x < -1.0f ? -1.0f : x) * 32767.0f);
}

// Reads the first buffer of `input` as interleaved floats of N >= 1 channels (left = channel 0,
// right = channel min(N, 2) - 1, so mono feeds both sides) into `scratch` as stereo 16-bit pairs.
// Returns the frame count, or 0 when the buffer is missing, malformed or longer than
// scratchFrames (then nothing is written). `peak` receives the callback's largest absolute value
// on the two channels read (it can exceed 1.0; NaN is not a level).
inline UInt32 convert(const AudioBufferList* input, int16_t* scratch, float& peak) {
    peak = 0.0f;
    if (!input || input->mNumberBuffers < 1) return 0;
    const AudioBuffer& buffer = input->mBuffers[0];
    const UInt32 channels = buffer.mNumberChannels;
    if (!buffer.mData || channels < 1 || buffer.mDataByteSize < channels * 4) return 0;
    const UInt32 frames = buffer.mDataByteSize / (channels * 4);
    if (frames > scratchFrames) return 0;
    const auto* samples = static_cast<const float*>(buffer.mData);
    const UInt32 rightOffset = (channels < 2 ? channels : 2) - 1;
    for (UInt32 i = 0; i < frames; ++i) {
        const float left = samples[i * channels];
        const float right = samples[i * channels + rightOffset];
        const float a = std::fabs(left), b = std::fabs(right);
        if (a > peak) peak = a;
        if (b > peak) peak = b;
        scratch[2 * i] = toSample(left);
        scratch[2 * i + 1] = toSample(right);
    }
    return frames;
}

} // namespace CaptureConversion
} // namespace loftsound
