#pragma once

#include "LoftsoundCore/Video/EncodedVideoFrame.h"
#include "LoftsoundCore/Video/PixelBuffer.h"
#include "LoftsoundCore/Video/VideoCodec.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace loftsound {

// One libavcodec encoder opened for one picture size and codec, tuned for live viewing: real
// time, no reordering, no lookahead, 60 fps expected, one keyframe at most every 3600 frames or 60
// seconds unless asked for. Parameter sets are kept out of the frames and turned into the codec
// configuration; frames leave as 4-byte length-prefixed NAL units. One thread or serial queue.
class EncoderSession {
public:
    // Throws VideoError::encoder with libavcodec's status when the encoder cannot be opened (or the
    // size is odd, zero or too large, as EINVAL).
    EncoderSession(std::shared_ptr<const VideoCodec> codec, int width, int height, int64_t bitRate);
    ~EncoderSession();
    EncoderSession(const EncoderSession&) = delete;
    EncoderSession& operator=(const EncoderSession&) = delete;

    // The slice threads an H.264 session of this picture height codes with (HEVC's encoder keeps
    // its own pool).
    static int threadsFor(int height);

    int width() const;
    int height() const;
    bool isHEVC() const;
    // The average rate the encoder was opened with (after the codec's adjustment).
    int64_t bitRate() const;

    // Encodes one picture of the session's size (others give nothing). Returns the frames that came
    // out: one per picture with these encoders, none when libavcodec refuses it. The picture is
    // referenced, not copied, for as long as libavcodec holds it.
    std::vector<EncodedVideoFrame> encode(const std::shared_ptr<const PixelBuffer>& image, double captureMs,
                                          bool forceKeyframe);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace loftsound
