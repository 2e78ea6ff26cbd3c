#pragma once

#include "LoftsoundCore/Video/EncodedVideoFrame.h"
#include "LoftsoundCore/Video/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace loftsound {

// What a streamer needs of an encoder, so that its tests can stand a fake in for libavcodec.
// Every call comes from the streamer's one serial queue.
class VideoEncoder {
public:
    using FrameHandler = std::function<void(const EncodedVideoFrame&)>;

    virtual ~VideoEncoder() = default;

    // New settings; they take effect with the next picture's new session. No effect when both
    // equal the current ones.
    virtual void configure(int64_t bitRate, bool hevc) = 0;
    // Encodes one picture and hands each frame that comes out to onFrame. Throws VideoError only
    // when no encoder session can be made for the picture; the next picture tries again.
    virtual void encode(const std::shared_ptr<const PixelBuffer>& image, double captureMs, bool forceKeyframe,
                        const FrameHandler& onFrame) = 0;
    // Drops the session (the streamer's stop); the next picture makes a new one.
    virtual void invalidate() = 0;
};

} // namespace loftsound
