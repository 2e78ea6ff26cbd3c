#pragma once

#include "LoftsoundCore/Video/VideoCodec.h"

namespace loftsound {

// H.264 through libx264: High profile without B-frames (constrained high), one slice per encoder
// thread.
class H264Codec final : public VideoCodec {
public:
    bool isHEVC() const override { return false; }
    const char* encoderName() const override { return "libx264"; }
    bool wantsPlanarChroma() const override { return false; }
    int64_t effectiveBitRate(int64_t requested) const override { return requested; }
    Options encoderOptions() const override;
    NALRole role(std::span<const uint8_t> nal) const override;
    std::optional<VideoCodecConfig> config(const std::vector<std::vector<uint8_t>>& parameterSets,
                                           int64_t width, int64_t height) const override;

    // The avcC record: version 1, profile, compatibility and level from the first SPS, 4-byte
    // lengths, then the SPSs and PPSs. Empty without an SPS of at least 4 bytes or without a PPS.
    static std::vector<uint8_t> avcC(const std::vector<std::span<const uint8_t>>& sps,
                                     const std::vector<std::span<const uint8_t>>& pps);
    // The SPS with Constrained High's constraint flags set when its profile is High (other
    // profiles unchanged): what the encoder's options make of the stream.
    static std::vector<uint8_t> constrainedHigh(std::span<const uint8_t> sps);
    // "avc1." and record bytes 1 to 3 in lower-case hex; absent for a record under 4 bytes.
    static std::optional<std::string> codecString(std::span<const uint8_t> avcC);
};

} // namespace loftsound
