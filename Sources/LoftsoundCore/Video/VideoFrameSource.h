#pragma once

#include "LoftsoundCore/Video/PixelBuffer.h"
#include "LoftsoundCore/Video/VideoQuality.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace loftsound {

// An image source that feeds an encoder (the screen or window capture, the test pattern). The
// owning streamer calls every member on its own serial queue, and the source delivers onImage on
// that same queue.
class VideoFrameSource {
public:
    // One picture and its capture time in host-clock milliseconds.
    using ImageHandler =
        std::function<void(const std::shared_ptr<const PixelBuffer>& image, double captureMs)>;

    virtual ~VideoFrameSource() = default;

    ImageHandler onImage; // may be empty

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setQuality(const VideoQuality& quality) = 0;
    // Prefer this window; sources that capture no windows ignore it.
    virtual void selectWindow(uint32_t windowID) = 0;
};

} // namespace loftsound
