#pragma once

#include "LoftsoundCore/Video/VideoCodec.h"

#include <memory>

namespace loftsound {

namespace VideoCodecFactory {

// H.264 (libx264) or HEVC (libx265).
std::shared_ptr<const VideoCodec> make(bool hevc);

} // namespace VideoCodecFactory
} // namespace loftsound
