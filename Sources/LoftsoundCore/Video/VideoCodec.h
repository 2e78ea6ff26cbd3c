#pragma once

#include "LoftsoundCore/Video/EncodedVideoFrame.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace loftsound {

// What differs between the codecs the encoder drives through libavcodec: which encoder and options,
// how NAL units are classified, and how the decoder configuration record and codec string are
// built. Stateless; VideoCodecFactory alone knows the implementations.
class VideoCodec {
public:
    enum class NALRole { parameterSet, idr, other };
    using Options = std::vector<std::pair<std::string, std::string>>;

    virtual ~VideoCodec() = default;

    virtual bool isHEVC() const = 0;
    // The libavcodec encoder's name.
    virtual const char* encoderName() const = 0;
    // Whether the encoder wants separate Cb and Cr planes instead of NV12's interleaved plane.
    virtual bool wantsPlanarChroma() const = 0;
    // The average rate handed to the encoder for a requested rate.
    virtual int64_t effectiveBitRate(int64_t requested) const = 0;
    // The encoder's private options: real time, no reordering or lookahead, keyframes only on
    // request and always IDR.
    virtual Options encoderOptions() const = 0;
    virtual NALRole role(std::span<const uint8_t> nal) const = 0;
    // The configuration for a stream of this size with these parameter sets (any order); absent
    // when a needed set is missing or cannot be parsed.
    virtual std::optional<VideoCodecConfig> config(const std::vector<std::vector<uint8_t>>& parameterSets,
                                                   int64_t width, int64_t height) const = 0;
};

} // namespace loftsound
