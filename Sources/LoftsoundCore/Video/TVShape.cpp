/*
 * Keeps one mutex-guarded flag for the process and works out the centred 16:9 part of a display.
 * crop does not read the flag, so asking isOn first is left to the caller.
 */
#include "LoftsoundCore/Video/TVShape.h"

#include <cmath>

namespace loftsound {

TVShape& TVShape::shared() {
    static TVShape instance;
    return instance;
}

bool TVShape::isOn() const {
    std::lock_guard guard(lock_);
    return on_;
}

void TVShape::setOn(bool on) {
    std::lock_guard guard(lock_);
    on_ = on;
}

std::optional<TVShape::Rect> TVShape::crop(double w, double h) {
    constexpr double wide = 1.7777777777777777;
    // Written so that NaN sides fail too.
    if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
    const double ratio = w / h;
    if (std::fabs(ratio - wide) < 0.01) return std::nullopt;
    // std::round takes halves away from zero.
    if (ratio < wide) {
        const double c = w / wide;
        // A 1920 × 1200 display has ratio 1.6, so c is 1080 and the result starts 60 down: {0, 60,
        // 1920, 1080}.
        return Rect{0, std::round((h - c) * 0.5), w, std::round(c)};
    }
    const double c = h * wide;
    return Rect{std::round((w - c) * 0.5), 0, std::round(c), h};
}

} // namespace loftsound
