#include "LoftsoundCore/Video/H264Codec.h"

#include "LoftsoundCore/Video/NALUnits.h"

#include <cstdio>

namespace loftsound {

namespace {
constexpr int nalSPS = 7, nalPPS = 8, nalIDR = 5;
int nalType(std::span<const uint8_t> nal) {
    return nal.empty() ? -1 : nal[0] & 0x1F;
}
} // namespace

VideoCodec::Options H264Codec::encoderOptions() const {
    // superfast is the quickest preset that keeps CABAC and 8x8 transforms (High profile); it gives
    // up motion-search effort, which screen content needs least. ultrafast would save about a
    // third of the time but drops to Constrained Baseline (no CABAC, no 8x8 transform, no
    // deblocking): more bits for the same picture and blockier text. Latency comes from the session
    // instead: sliced threads (one slice per thread, set by the session) and nothing that holds a
    // frame back: no lookahead of either kind and no B-frames. Weighted prediction is off: its
    // search for fades runs on the calling thread before the slices start, and took half of that
    // serial time on pictures that change colour as a whole, while screens seldom fade.
    return {{"preset", "superfast"},
            {"tune", "zerolatency"},
            {"profile", "high"},
            {"forced-idr", "1"},
            {"x264-params",
             "sliced-threads=1:rc-lookahead=0:sync-lookahead=0:bframes=0:weightp=0:scenecut=0:log=0"}};
}

VideoCodec::NALRole H264Codec::role(std::span<const uint8_t> nal) const {
    const int type = nalType(nal);
    if (type == nalSPS || type == nalPPS) return NALRole::parameterSet;
    if (type == nalIDR) return NALRole::idr;
    return NALRole::other;
}

std::optional<VideoCodecConfig> H264Codec::config(const std::vector<std::vector<uint8_t>>& parameterSets,
                                                  int64_t width, int64_t height) const {
    std::vector<std::span<const uint8_t>> sps, pps;
    for (const auto& set : parameterSets) {
        if (nalType(set) == nalSPS) sps.emplace_back(set);
        if (nalType(set) == nalPPS) pps.emplace_back(set);
    }
    auto record = avcC(sps, pps);
    const auto codec = codecString(record);
    if (!codec) return std::nullopt;
    return VideoCodecConfig{*codec, width, height, std::move(record)};
}

std::vector<uint8_t> H264Codec::avcC(const std::vector<std::span<const uint8_t>>& sps,
                                     const std::vector<std::span<const uint8_t>>& pps) {
    if (sps.empty() || pps.empty() || sps.front().size() < 4 || sps.size() > 31 || pps.size() > 255)
        return {};
    const auto& first = sps.front();
    std::vector<uint8_t> out{1, first[1], first[2], first[3], 0xFF, uint8_t(0xE0 | sps.size())};
    const auto append = [&](std::span<const uint8_t> nal) {
        out.push_back(uint8_t(nal.size() >> 8));
        out.push_back(uint8_t(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
    };
    for (const auto& s : sps)
        append(s);
    out.push_back(uint8_t(pps.size()));
    for (const auto& p : pps)
        append(p);
    return out;
}

std::optional<std::string> H264Codec::codecString(std::span<const uint8_t> avcC) {
    if (avcC.size() < 4) return std::nullopt;
    char text[16];
    std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", avcC[1], avcC[2], avcC[3]);
    return std::string(text);
}

} // namespace loftsound
