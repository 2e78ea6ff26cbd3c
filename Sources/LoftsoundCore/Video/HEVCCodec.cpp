/*
 * Sorts HEVC NAL units by the type in their first byte and turns a stream's parameter sets into a
 * decoder configuration. config groups the sets by kind, hvcC packs them into a record, and
 * codecString derives its text from that record's own bytes, so the two agree. Failure travels as
 * emptiness: hvcC returns no bytes, codecString then has too few to read, and config returns
 * nothing.
 */
#include "LoftsoundCore/Video/HEVCCodec.h"

#include "LoftsoundCore/Video/NALUnits.h"

#include <cstdio>

namespace loftsound {

namespace {

constexpr int nalVPS = 32, nalSPS = 33, nalPPS = 34, nalIDRWithLeading = 19, nalIDRPlain = 20;
int nalType(std::span<const uint8_t> nal) {
    // The type is the six bits below the top one: 0x42 >> 1 is 33, an SPS. An empty unit gives -1,
    // which matches no type.
    return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F;
}

// What the record's header takes from an SPS.
struct SPSSummary {
    uint8_t
        generalProfileTierLevel[12]; // space, tier, idc; 32 compatibility flags; 48 constraint bits; level
    uint8_t maxSubLayersMinus1 = 0;
    bool temporalIdNesting = false;
    uint8_t chromaFormat = 1;
    uint8_t bitDepthLumaMinus8 = 0;
    uint8_t bitDepthChromaMinus8 = 0;
};

std::optional<SPSSummary> readSPS(std::span<const uint8_t> nal) {
    const auto rbsp = NALUnits::removeEmulationPrevention(nal);
    // Two header bytes, one byte of ids and flags, then the 12 byte-aligned bytes of the general
    // profile, tier and level.
    if (rbsp.size() < 15) return std::nullopt;
    SPSSummary s;
    NALUnits::BitReader r(rbsp);
    r.skip(16);
    r.skip(4); // sps_video_parameter_set_id
    s.maxSubLayersMinus1 = uint8_t(r.bits(3));
    s.temporalIdNesting = r.bits(1) != 0;
    // 16 + 4 + 3 + 1 bits bring the reader to byte 3, so the size check above covers these 12
    // bytes. The array has no initial value and is filled whole here.
    for (uint8_t& b : s.generalProfileTierLevel)
        b = uint8_t(r.bits(8));
    // The count comes from three bits, so it is at most 7 and stays inside these arrays.
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.bits(1) != 0;
        levelPresent[i] = r.bits(1) != 0;
    }
    // The flag pairs are padded to eight whenever there are sub-layers: with 2 of them, 4 bits are
    // read and 12 skipped. With none, neither flags nor padding are present.
    if (s.maxSubLayersMinus1 > 0) r.skip(size_t(2 * (8 - s.maxSubLayersMinus1)));
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) {
        // Sub-layer profiles and levels are not kept, but must be stepped over or every later
        // field would be read from the wrong bit.
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    r.ue(); // sps_seq_parameter_set_id
    const uint64_t chroma = r.ue();
    if (chroma == 3) r.skip(1); // separate_colour_plane_flag
    r.ue();                     // pic_width_in_luma_samples
    r.ue();                     // pic_height_in_luma_samples
    if (r.bits(1))              // conformance_window_flag
        for (int i = 0; i < 4; ++i)
            r.ue();
    const uint64_t lumaDepth = r.ue(), chromaDepth = r.ue();
    // One check at the end is enough, since reads past the end give zeros and set the overrun
    // flag. The limits keep the values within the two and three bits hvcC has for them.
    if (r.overrun() || chroma > 3 || lumaDepth > 7 || chromaDepth > 7) return std::nullopt;
    s.chromaFormat = uint8_t(chroma);
    s.bitDepthLumaMinus8 = uint8_t(lumaDepth);
    s.bitDepthChromaMinus8 = uint8_t(chromaDepth);
    return s;
}

} // namespace

VideoCodec::Options HEVCCodec::encoderOptions() const {
    // forced-idr makes a forced keyframe an IDR, scenecut=0 stops x265 from adding keyframes at
    // scene changes, and repeat-headers=0 keeps it from repeating the parameter sets before
    // keyframes.
    return {{"preset", "ultrafast"},
            {"tune", "zerolatency"},
            {"profile", "main"},
            {"forced-idr", "1"},
            {"x265-params", "frame-threads=1:rc-lookahead=0:open-gop=0:scenecut=0:bframes=0:repeat-headers=0:"
                            "info=0:log-level=error"}};
}

VideoCodec::NALRole HEVCCodec::role(std::span<const uint8_t> nal) const {
    const int type = nalType(nal);
    if (type == nalVPS || type == nalSPS || type == nalPPS) return NALRole::parameterSet;
    if (type == nalIDRWithLeading || type == nalIDRPlain) return NALRole::idr;
    return NALRole::other;
}

std::optional<VideoCodecConfig> HEVCCodec::config(const std::vector<std::vector<uint8_t>>& parameterSets,
                                                  int64_t width, int64_t height) const {
    // These spans borrow the caller's bytes; hvcC copies them into the record. Units of other
    // types are passed over.
    std::vector<std::span<const uint8_t>> vps, sps, pps;
    for (const auto& set : parameterSets) {
        const int type = nalType(set);
        if (type == nalVPS) vps.emplace_back(set);
        if (type == nalSPS) sps.emplace_back(set);
        if (type == nalPPS) pps.emplace_back(set);
    }
    auto record = hvcC(vps, sps, pps);
    // The string must be made before the record is moved into the result.
    const auto codec = codecString(record);
    if (!codec) return std::nullopt;
    return VideoCodecConfig{*codec, width, height, std::move(record)};
}

std::vector<uint8_t> HEVCCodec::hvcC(const std::vector<std::span<const uint8_t>>& vps,
                                     const std::vector<std::span<const uint8_t>>& sps,
                                     const std::vector<std::span<const uint8_t>>& pps) {
    if (vps.empty() || sps.empty() || pps.empty()) return {};
    const auto summary = readSPS(sps.front());
    if (!summary) return {};
    const uint8_t numTemporalLayers = uint8_t(summary->maxSubLayersMinus1 + 1);
    // 3 stands for four-byte unit lengths, the size NALUnits::appendLengthPrefixed writes.
    const uint8_t lengthSizeMinusOne = 3;
    std::vector<uint8_t> out;
    out.reserve(64);
    out.push_back(1); // configurationVersion
    for (const uint8_t b : summary->generalProfileTierLevel)
        out.push_back(b);
    // The high bits set in these bytes are reserved ones: chroma format 1 gives 0xFD. One temporal
    // layer with nesting gives 8 | 4 | 3 = 0x0F.
    for (const uint8_t b : {
             uint8_t(0xF0), uint8_t(0x00),                  // min_spatial_segmentation_idc 0
             uint8_t(0xFC),                                 // parallelismType unknown
             uint8_t(0xFC | summary->chromaFormat),         //
             uint8_t(0xF8 | summary->bitDepthLumaMinus8),   //
             uint8_t(0xF8 | summary->bitDepthChromaMinus8), //
             uint8_t(0x00), uint8_t(0x00),                  // avgFrameRate unspecified
             uint8_t(numTemporalLayers << 3 | uint8_t(summary->temporalIdNesting) << 2 | lengthSizeMinusOne),
             uint8_t(3), // arrays
         })
        out.push_back(b);
    const std::pair<int, const std::vector<std::span<const uint8_t>>*> arrays[] = {
        {nalVPS, &vps}, {nalSPS, &sps}, {nalPPS, &pps}};
    for (const auto& [type, units] : arrays) {
        // The count has 16 bits, so a larger one fails the whole record instead of being
        // truncated, as does a unit too long for its own length field.
        if (units->size() > 0xFFFF) return {};
        out.push_back(uint8_t(0x80 | type)); // array_completeness: every set of the kind is here
        out.push_back(uint8_t(units->size() >> 8));
        out.push_back(uint8_t(units->size()));
        for (const auto& nal : *units)
            if (!NALUnits::appendShortLengthPrefixed(out, nal)) return {};
    }
    return out;
}

std::optional<std::string> HEVCCodec::codecString(std::span<const uint8_t> hvcC) {
    // The fields used end with the level in byte 12.
    if (hvcC.size() < 13) return std::nullopt;
    const int profileSpace = hvcC[1] >> 6;
    const bool highTier = (hvcC[1] & 0x20) != 0;
    const int profile = hvcC[1] & 0x1F;
    const uint32_t flags =
        uint32_t(hvcC[2]) << 24 | uint32_t(hvcC[3]) << 16 | uint32_t(hvcC[4]) << 8 | hvcC[5];
    // The string carries the compatibility flags in reverse bit order: 0x60000000 has bits 30 and
    // 29 set, which become bits 1 and 2, printed as 6.
    uint32_t reversed = 0;
    for (int i = 0; i < 32; ++i)
        reversed |= ((flags >> i) & 1u) << (31 - i);
    // Trailing zero constraint bytes are left out, but the first is kept even when zero: B0 00 00
    // 00 00 00 gives just ".B0".
    size_t kept = 6;
    while (kept > 1 && hvcC[6 + kept - 1] == 0)
        --kept;

    static constexpr const char* spaces[] = {"", "A", "B", "C"};
    char part[32];
    std::snprintf(part, sizeof part, "%s%d.%x.%c%d", spaces[profileSpace], profile, reversed,
                  highTier ? 'H' : 'L', int(hvcC[12]));
    std::string text = std::string("hvc1.") + part;
    for (size_t i = 0; i < kept; ++i) {
        std::snprintf(part, sizeof part, ".%X", hvcC[6 + i]);
        text += part;
    }
    return text;
}

} // namespace loftsound
