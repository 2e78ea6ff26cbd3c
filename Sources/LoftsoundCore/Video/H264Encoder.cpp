/*
 * Keeps one encoder session alive across pictures and decides when it has to be replaced. Changed
 * settings or an invalidation only drop the session; the next picture then opens another at its
 * own size.
 */
#include "LoftsoundCore/Video/H264Encoder.h"

#include "LoftsoundCore/Video/EncoderSession.h"
#include "LoftsoundCore/Video/VideoCodecFactory.h"

namespace loftsound {

H264Encoder::H264Encoder(int64_t bitRate, bool hevc) : bitRate_(bitRate), hevc_(hevc) {}

H264Encoder::~H264Encoder() = default;

void H264Encoder::configure(int64_t bitRate, bool hevc) {
    // Repeating the current settings keeps the session, sparing a reopened encoder and an extra
    // keyframe.
    if (bitRate == bitRate_ && hevc == hevc_) return;
    bitRate_ = bitRate;
    hevc_ = hevc;
    session_.reset();
}

void H264Encoder::invalidate() {
    session_.reset();
}

void H264Encoder::encode(const std::shared_ptr<const PixelBuffer>& image, double captureMs,
                         bool forceKeyframe, const FrameHandler& onFrame) {
    if (!image) return;
    bool firstOfSession = false;
    // Bit rate needs no check here, because configure has already dropped the session if it
    // changed.
    if (!session_ || session_->width() != image->width() || session_->height() != image->height() ||
        session_->isHEVC() != hevc_) {
        session_.reset(); // a failure below leaves no session, so the next picture tries again
        session_ = std::make_unique<EncoderSession>(VideoCodecFactory::make(hevc_), image->width(),
                                                    image->height(), bitRate_);
        firstOfSession = true;
    }
    // The frames arrive as a finished vector, so the loop no longer uses session_ while onFrame
    // runs.
    for (const auto& frame : session_->encode(image, captureMs, forceKeyframe || firstOfSession))
        if (onFrame) onFrame(frame);
}

std::optional<H264Encoder::SessionInfo> H264Encoder::session() const {
    if (!session_) return std::nullopt;
    return SessionInfo{session_->width(), session_->height(), session_->isHEVC(), session_->bitRate()};
}

} // namespace loftsound
