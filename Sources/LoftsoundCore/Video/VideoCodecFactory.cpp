#include "LoftsoundCore/Video/VideoCodecFactory.h"

#include "LoftsoundCore/Video/H264Codec.h"
#include "LoftsoundCore/Video/HEVCCodec.h"

namespace loftsound::VideoCodecFactory {

std::shared_ptr<const VideoCodec> make(bool hevc) {
    // Never destroyed: a video queue that is still encoding while the process exits would otherwise
    // copy a codec that the exit's static destructors have just freed.
    static const auto* h264 = new std::shared_ptr<const VideoCodec>(std::make_shared<const H264Codec>());
    static const auto* h265 = new std::shared_ptr<const VideoCodec>(std::make_shared<const HEVCCodec>());
    return hevc ? *h265 : *h264;
}

} // namespace loftsound::VideoCodecFactory
