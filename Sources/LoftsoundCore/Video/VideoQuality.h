#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace loftsound {

// The size and bit rate of one encoded stream. A plain value: equality and hashing cover all four
// fields, so a quality and its HEVC twin are different keys (the server keys per-device tiers by it).
struct VideoQuality {
    int64_t maxWidth = 1280;
    int64_t maxHeight = 720; // also the raw value kept in the preferences
    int64_t bitRate = 6'000'000;
    bool hevc = false;

    static const VideoQuality p720;
    static const VideoQuality p1080;
    static const VideoQuality p1440;
    static const VideoQuality p2160;
    // The presets in menu order.
    static const std::array<VideoQuality, 4> allCases;
    // The largest picture any quality asks for (width, height).
    static constexpr std::pair<int64_t, int64_t> ceiling{3840, 2160};

    bool operator==(const VideoQuality&) const = default;

    // The preset whose maxHeight is rawValue (720, 1080, 1440, 2160); absent for anything else.
    static std::optional<VideoQuality> fromRawValue(int64_t rawValue);
    int64_t rawValue() const { return maxHeight; }

    // The preset's label when width, height and rate match one (hevc is not looked at), else
    // "W×H".
    std::string label() const;
    int64_t megabitsPerSecond() const { return bitRate / 1'000'000; }
    VideoQuality withHEVC(bool on) const;

    // The even (width, height), each at least 64, in which a picture of w × h source units is
    // captured: scaled to fit this quality, but never by more than maxScale pixels per unit.
    // Non-finite inputs give the 64 × 64 floor. X11 sizes are already pixels, so capture there
    // passes a maxScale of 1 and a 1920 × 1080 screen is never encoded larger than it is.
    std::pair<int64_t, int64_t> fit(double width, double height, double maxScale) const;

    // The quality made for one device from its decode limit: the size held within
    // 320 × 180 ... 3840 × 2160 and a rate that grows with the area (exactly 1080p's at 1920 × 1080).
    static VideoQuality box(int64_t width, int64_t height, bool hevc);
};

} // namespace loftsound

template <> struct std::hash<loftsound::VideoQuality> {
    size_t operator()(const loftsound::VideoQuality& q) const noexcept {
        size_t h = std::hash<int64_t>()(q.maxWidth);
        for (const int64_t v : {q.maxHeight, q.bitRate, int64_t(q.hevc)})
            h = h * 1'000'003u ^ std::hash<int64_t>()(v);
        return h;
    }
};
