#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// The decoder configuration of one encoded stream.
struct VideoCodecConfig {
    std::string codec; // the codec string a web decoder is given, e.g. "avc1.640028"
    int64_t width = 0; // encoded size, pixels
    int64_t height = 0;
    std::vector<uint8_t> avcC; // the avcC (H.264) or hvcC (HEVC) decoder configuration record

    bool operator==(const VideoCodecConfig&) const = default;
};

// One encoded access unit: NAL units each behind a 4-byte big-endian length, no start codes and no
// parameter sets (those travel in config.avcC).
struct EncodedVideoFrame {
    std::vector<uint8_t> avcc;
    bool isKeyframe = false;
    double captureHostTimeMs = 0;           // host-clock milliseconds when the picture was captured
    std::optional<VideoCodecConfig> config; // attached to keyframes

    bool operator==(const EncodedVideoFrame&) const = default;
};

} // namespace loftsound
