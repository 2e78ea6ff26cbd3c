#pragma once

#include "LoftsoundCore/Video/VideoCodec.h"

namespace loftsound {

// HEVC through libx265: Main profile, no B-frames, no lookahead, closed GOPs so that a requested
// keyframe is an IDR, one frame thread so that one frame in gives one frame out.
class HEVCCodec final : public VideoCodec {
public:
    bool isHEVC() const override { return true; }
    const char* encoderName() const override { return "libx265"; }
    bool wantsPlanarChroma() const override { return true; }
    // 60 % of the request, truncated as requested × 6 / 10 would be (6,000,000 becomes 3,600,000),
    // computed so that no request can overflow.
    int64_t effectiveBitRate(int64_t requested) const override {
        return requested / 10 * 6 + requested % 10 * 6 / 10;
    }
    Options encoderOptions() const override;
    NALRole role(std::span<const uint8_t> nal) const override;
    std::optional<VideoCodecConfig> config(const std::vector<std::vector<uint8_t>>& parameterSets,
                                           int64_t width, int64_t height) const override;

    // The hvcC record: a 23-byte header whose profile, tier, level, chroma format and bit depths
    // come from the first SPS (read with its emulation-prevention bytes removed), then one complete
    // array each of VPSs, SPSs and PPSs with 2-byte lengths. Empty when a kind is missing or the
    // SPS is cut short.
    static std::vector<uint8_t> hvcC(const std::vector<std::span<const uint8_t>>& vps,
                                     const std::vector<std::span<const uint8_t>>& sps,
                                     const std::vector<std::span<const uint8_t>>& pps);
    // The codec string of an hvcC record, e.g. "hvc1.1.6.L93.B0"; absent under 13 bytes.
    static std::optional<std::string> codecString(std::span<const uint8_t> hvcC);
};

} // namespace loftsound
