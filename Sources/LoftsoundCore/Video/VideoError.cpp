#include "LoftsoundCore/Video/VideoError.h"

namespace loftsound {

VideoError VideoError::encoder(int32_t status) {
    return VideoError(Kind::encoder, status, "H.264 encoder unavailable (" + std::to_string(status) + ").");
}

// On X11 there is no permission prompt: capture fails only when the display cannot be opened
// with the session's DISPLAY and XAUTHORITY, so that is what the viewer is told to fix.
VideoError VideoError::noPermission() {
    return VideoError(Kind::noPermission, 0,
                      "Screen Recording permission needed — allow Loftsound to read the X display "
                      "(DISPLAY and XAUTHORITY of your desktop session), then restart Loftsound.");
}

VideoError VideoError::noDisplay() {
    return VideoError(Kind::noDisplay, 0, "No display to capture.");
}

} // namespace loftsound
