#include "LoftsoundCore/Video/VideoCodecFactory.h"

#include "LoftsoundCore/Video/H264Codec.h"
#include "LoftsoundCore/Video/HEVCCodec.h"

namespace loftsound::VideoCodecFactory {

std::shared_ptr<const VideoCodec> make(bool hevc) {
    static const auto h264 = std::make_shared<const H264Codec>();
    static const auto h265 = std::make_shared<const HEVCCodec>();
    if (hevc) return h265;
    return h264;
}

} // namespace loftsound::VideoCodecFactory
