#pragma once

#include <mutex>
#include <optional>

namespace loftsound {

// The "TV screen (16:9)" switch: one process-wide instance, written by the runtime when it builds
// the server and read by display capture at every plan. Any thread; the flag has its own mutex.
class TVShape {
public:
    // A rectangle in source units (points on the Mac, pixels on X11).
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };

    static TVShape& shared();

    bool isOn() const;
    void setOn(bool on);

    // The centred 16:9 part of a display of w × h; absent when a side is not above 0 (or not a
    // number) or the display is already within 0.01 of 16:9.
    static std::optional<Rect> crop(double width, double height);

private:
    TVShape() = default;
    mutable std::mutex lock_;
    bool on_ = false;
};

} // namespace loftsound
