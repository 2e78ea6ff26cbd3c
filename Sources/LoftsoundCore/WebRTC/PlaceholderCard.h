#pragma once

#include "LoftsoundCore/WebRTC/WebRTCTypes.h"

#include <memory>

namespace loftsound::PlaceholderCard {

constexpr int width = 480;
constexpr int height = 270;

// The still picture sent to sessions without screen video: 480 x 270 BGRA, an orange gradient with
// the product name; absent when it cannot be drawn.
std::shared_ptr<const RTCVideoFrame> make();

} // namespace loftsound::PlaceholderCard
