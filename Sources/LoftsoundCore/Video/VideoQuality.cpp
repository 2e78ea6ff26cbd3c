/*
 * Defines the preset qualities and derives sizes and rates from them or from a device's limits.
 * fit scales a source into a quality's box, while box builds a new quality from a decode limit.
 * Both work in doubles and return whole numbers with a lower bound.
 */
#include "LoftsoundCore/Video/VideoQuality.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace loftsound {

const VideoQuality VideoQuality::p720{1280, 720, 6'000'000, false};
const VideoQuality VideoQuality::p1080{1920, 1080, 12'000'000, false};
const VideoQuality VideoQuality::p1440{2560, 1440, 20'000'000, false};
const VideoQuality VideoQuality::p2160{3840, 2160, 35'000'000, false};
// Copies the presets, so it must stay below them; its order must match the labels in presetLabel,
// which are paired by index.
const std::array<VideoQuality, 4> VideoQuality::allCases{p720, p1080, p1440, p2160};

namespace {

const char* presetLabel(const VideoQuality& q) {
    static constexpr std::array<const char*, 4> labels{"720p", "1080p", "1440p (2K)", "4K"};
    for (size_t i = 0; i < VideoQuality::allCases.size(); ++i) {
        const VideoQuality& p = VideoQuality::allCases[i];
        if (p.maxWidth == q.maxWidth && p.maxHeight == q.maxHeight && p.bitRate == q.bitRate)
            return labels[i];
    }
    return nullptr;
}

// 2 × trunc(v × 0.5), at least 64. A value that is not finite or does not fit an integer (only
// reachable with degenerate inputs) counts as 0 and so gives the floor.
int64_t evenSide(double v) {
    const double half = std::trunc(v * 0.5);
    // Tested before the cast because converting an out-of-range double is undefined; below 4.0e18
    // the doubled value still fits int64_t.
    const bool representable = std::isfinite(half) && std::fabs(half) < 4.0e18;
    return std::max<int64_t>(64, representable ? 2 * int64_t(half) : 0);
}

} // namespace

std::optional<VideoQuality> VideoQuality::fromRawValue(int64_t rawValue) {
    for (const VideoQuality& p : allCases)
        if (p.maxHeight == rawValue) return p;
    return std::nullopt;
}

std::string VideoQuality::label() const {
    if (const char* preset = presetLabel(*this)) return preset;
    return std::to_string(maxWidth) + "\u00D7" + std::to_string(maxHeight);
}

VideoQuality VideoQuality::withHEVC(bool on) const {
    VideoQuality copy = *this;
    copy.hevc = on;
    return copy;
}

std::pair<int64_t, int64_t> VideoQuality::fit(double width, double height, double maxScale) const {
    const double byHeight = double(maxHeight) / height;
    const double byWidth = double(maxWidth) / width;
    // Unordered (NaN) ratios fall back to the width's, as does a comparison that cannot be made.
    double scale = std::isunordered(byHeight, byWidth) ? byWidth : std::min(byHeight, byWidth);
    // For 1920 × 1440 into p1080 the ratios are 0.75 by height and 1 by width, so 0.75 wins and
    // gives 1440 × 1080. A zero side gives an infinite ratio, which loses to the other side's or
    // to maxScale.
    if (scale > maxScale || std::isnan(scale)) scale = maxScale;
    return {evenSide(width * scale), evenSide(height * scale)};
}

VideoQuality VideoQuality::box(int64_t width, int64_t height, bool hevc) {
    const int64_t w = std::clamp<int64_t>(width, 320, ceiling.first);
    const int64_t h = std::clamp<int64_t>(height, 180, ceiling.second);
    // The divisor is 1920 × 1080, so that size has area 1. At 3840 × 2160 the area is 4 and the
    // rate about 35.4 million; at 320 × 180 it would be about 0.7 million and is raised to 2
    // million.
    const double area = double(w) * double(h) / 2'073'600.0;
    const auto rate = int64_t(std::trunc(12'000'000.0 * std::pow(area, 0.78)));
    return VideoQuality{w, h, std::max<int64_t>(rate, 2'000'000), hevc};
}

} // namespace loftsound
