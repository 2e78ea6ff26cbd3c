#pragma once

#include <functional>
#include <string>

namespace loftsound::WebRTCLog {

// Diagnostic lines of the WebRTC sessions go to the system log under "com.loftsound.webrtc".
// A sink replaces that (tests); an empty one restores it.
void setSink(std::function<void(const std::string&)> sink);
void diagnostic(const std::string& line);

} // namespace loftsound::WebRTCLog
