#pragma once

#include "LoftsoundCore/Video/VideoEncoder.h"

#include <optional>

namespace loftsound {

class EncoderSession;

// Turns screen pictures into H.264 or, when asked, HEVC access units for live viewing. One session
// serves one picture size and codec and is reused for every picture; a picture of another size,
// another codec or new settings makes a new one, whose first output is always a keyframe carrying
// its configuration. Keyframes otherwise come only on request. Outputs are handed to onFrame on
// the calling thread, before encode returns.
class H264Encoder final : public VideoEncoder {
public:
    // What the running session was made with.
    struct SessionInfo {
        int width = 0;
        int height = 0;
        bool hevc = false;
        int64_t bitRate = 0; // the rate the encoder runs at: 60 % of the request for HEVC
        bool operator==(const SessionInfo&) const = default;
    };

    H264Encoder(int64_t bitRate, bool hevc);
    ~H264Encoder() override;

    void configure(int64_t bitRate, bool hevc) override;
    void encode(const std::shared_ptr<const PixelBuffer>& image, double captureMs, bool forceKeyframe,
                const FrameHandler& onFrame) override;
    void invalidate() override;

    std::optional<SessionInfo> session() const;

private:
    std::unique_ptr<EncoderSession> session_;
    int64_t bitRate_;
    bool hevc_;
};

} // namespace loftsound
