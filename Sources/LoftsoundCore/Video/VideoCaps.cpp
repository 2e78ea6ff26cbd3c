/*
 * Turns a JSON object of decode limits into VideoCaps. Numbers pass through positiveWhole, which
 * tests the JSON type before converting. fromJSON then decides whether a bad number voids the
 * whole result or only the HEVC part.
 */
#include "LoftsoundCore/Video/VideoCaps.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace loftsound {

namespace {

// A positive whole number under key, checked for range before any conversion.
std::optional<int64_t> positiveWhole(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Must come before the signed test: the library also reports unsigned numbers as integers, and
    // a value above int64's maximum would then turn negative.
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        if (v == 0 || v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(v);
    }
    if (it->is_number_integer()) {
        const auto v = it->get<int64_t>();
        return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
    }
    if (it->is_number_float()) {
        const auto v = it->get<double>();
        // 2^63 is the first double past int64's range; NaN and infinities fail the comparisons.
        if (!(v >= 1.0 && v < 9223372036854775808.0) || std::trunc(v) != v) return std::nullopt;
        return int64_t(v);
    }
    return std::nullopt;
}

} // namespace

std::optional<VideoCaps> VideoCaps::fromJSON(const nlohmann::json* object) {
    if (!object || !object->is_object() || object->empty()) return std::nullopt;
    const auto width = positiveWhole(*object, "maxWidth");
    const auto height = positiveWhole(*object, "maxHeight");
    if (!width || !height) return std::nullopt;
    VideoCaps caps{*width, *height, std::nullopt};
    const auto hevc = object->find("hevc");
    // The type is tested before get<bool>, which throws on other types; "hevc": 1 therefore counts
    // as off.
    if (hevc != object->end() && hevc->is_boolean() && hevc->get<bool>()) {
        const auto hevcWidth = positiveWhole(*object, "hevcMaxWidth");
        const auto hevcHeight = positiveWhole(*object, "hevcMaxHeight");
        if (hevcWidth && hevcHeight) caps.hevc = Size{*hevcWidth, *hevcHeight};
    }
    return caps;
}

} // namespace loftsound
