#include "LoftsoundCore/Video/H264Codec.h"

#include "LoftsoundCore/Video/NALUnits.h"

#include <cstdio>

namespace loftsound {

namespace {
constexpr int nalSPS = 7, nalPPS = 8, nalIDR = 5;
constexpr uint8_t profileHigh = 100;
// constraint_set4_flag (frames only, no fields) and constraint_set5_flag (no B-slices): with
// profile High they make the stream Constrained High.
constexpr uint8_t constrainedHighFlags = 0x0C;

int nalType(std::span<const uint8_t> nal) {
    return nal.empty() ? -1 : nal[0] & 0x1F;
}
} // namespace

std::vector<uint8_t> H264Codec::constrainedHigh(std::span<const uint8_t> sps) {
    std::vector<uint8_t> out(sps.begin(), sps.end());
    // Byte 1 is profile_idc, byte 2 the constraint flags: fixed-length fields ahead of anything
    // variable, and profile 100 before them means no emulation-prevention byte can touch them.
    if (out.size() >= 4 && nalType(out) == nalSPS && out[1] == profileHigh) out[2] |= constrainedHighFlags;
    return out;
}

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
    // x264 writes neither constraint flag of Constrained High although its stream, progressive and
    // without B-frames, is one; the flags are set here, so that the SPS a decoder gets says what
    // the codec string announces.
    std::vector<std::vector<uint8_t>> marked;
    std::vector<std::span<const uint8_t>> sps, pps;
    for (const auto& set : parameterSets)
        if (nalType(set) == nalSPS) marked.push_back(constrainedHigh(set));
    for (const auto& set : marked)
        sps.emplace_back(set);
    for (const auto& set : parameterSets)
        if (nalType(set) == nalPPS) pps.emplace_back(set);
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
