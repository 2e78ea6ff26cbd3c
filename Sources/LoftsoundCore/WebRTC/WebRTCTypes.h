#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace loftsound {

struct SDPPayload {
    enum class Kind { offer, answer };
    Kind kind = Kind::offer;
    std::string sdp;
};

struct ICECandidatePayload {
    std::string sdp;           // the candidate line
    int32_t sdpMLineIndex = 0; // index of the media section
    std::optional<std::string> sdpMid;
};

// One picture for a video track. The bytes stay owned by `owner` and are never copied on the way
// to the encoders.
struct RTCVideoFrame {
    enum class Format { bgra, nv12 };
    Format format = Format::bgra;
    int width = 0;
    int height = 0;
    int stride = 0; // bytes per row of the first plane (NV12: both planes)
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> owner;
};

// What every session is made with: no ICE servers, one transport for all media.
struct WebRTCConfiguration {
    // Also gather on 127.0.0.1 (tests inside a private network namespace).
    bool allowLoopback = false;
    // Receive jitter buffer, in milliseconds.
    int latencyMs = 100;
    // The screen's bit rate follows what the path to each page carries (VideoRateController);
    // off, it is sent at the session's ceiling.
    bool adaptVideoRate = true;
};

} // namespace loftsound
