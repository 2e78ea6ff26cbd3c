#pragma once

#include "LoftsoundRTCShim/LSPushAudioDevice.h"

#include <memory>
#include <string>
#include <vector>

namespace loftsound {

// What the WebRTC sessions are made with: the GStreamer elements they need, initialised once, and
// the push audio device every session's sound goes through.
class RTCPeerConnectionFactory {
public:
    explicit RTCPeerConnectionFactory(std::shared_ptr<LSPushAudioDevice> audioDevice);
    const std::shared_ptr<LSPushAudioDevice>& audioDevice() const { return audioDevice_; }

private:
    std::shared_ptr<LSPushAudioDevice> audioDevice_;
};

namespace LSRTCFactory {
// The element factories a session pipeline needs.
const std::vector<std::string>& requiredElements();
// Initialises GStreamer (once per process) and makes a factory on `audioDevice`; absent when an
// element that sessions need is not installed.
std::shared_ptr<RTCPeerConnectionFactory>
factoryWithAudioDevice(std::shared_ptr<LSPushAudioDevice> audioDevice);
} // namespace LSRTCFactory

} // namespace loftsound
