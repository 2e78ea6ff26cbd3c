#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace loftsound {

// What a viewing device says it can decode.
struct VideoCaps {
    struct Size {
        int64_t width = 0;
        int64_t height = 0;
        bool operator==(const Size&) const = default;
    };

    int64_t maxWidth = 0;     // H.264 limit, > 0
    int64_t maxHeight = 0;    // H.264 limit, > 0
    std::optional<Size> hevc; // present only when the device decodes HEVC

    bool operator==(const VideoCaps&) const = default;

    // Reads "maxWidth", "maxHeight" and, when "hevc" is the Boolean true, "hevcMaxWidth" and
    // "hevcMaxHeight". Only whole numbers above 0 that fit a signed 64-bit integer count as sizes
    // (1920.0 does, 1920.5, -1, 1e300, text and Booleans do not). Absent when the object is absent,
    // empty, not an object or lacks a valid basic pair; an invalid HEVC pair only drops the HEVC
    // limit.
    static std::optional<VideoCaps> fromJSON(const nlohmann::json* object);
    static std::optional<VideoCaps> fromJSON(const nlohmann::json& object) { return fromJSON(&object); }
};

} // namespace loftsound
