#pragma once

#include "LoftsoundCore/WebRTC/WebRTCTypes.h"

#include <cstdint>
#include <functional>
#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstClock GstClock;

namespace loftsound {

class ByteRing;
class RTCPeerConnectionFactory;
class RTCVideoTrack;

// One peer connection: a pipeline of its own around a webrtcbin that sends the shared sound (Opus)
// and one video track (the screen or the placeholder card, VP8), and receives the page's microphone
// into a ring that the audio device's pull mixes. The computer always offers.
class WebRTCSession {
public:
    struct Context;

    // Absent when the pipeline cannot be made. `videoTrack` may be null (then the card is sent).
    static std::shared_ptr<WebRTCSession> make(const RTCPeerConnectionFactory& factory,
                                               const WebRTCConfiguration& configuration,
                                               std::shared_ptr<RTCVideoTrack> videoTrack,
                                               std::shared_ptr<RTCVideoTrack> placeholderTrack,
                                               int64_t maxVideoBitrate);
    ~WebRTCSession();
    WebRTCSession(const WebRTCSession&) = delete;
    WebRTCSession& operator=(const WebRTCSession&) = delete;

    // Session pipelines not yet freed, in the whole process.
    static int pipelinesAlive();

    bool wantsVideo() const { return wantsVideo_; }
    // The screen's ceiling (the card's fixed rate for a card session).
    int64_t videoBitrate() const { return videoBitrate_; }
    // The screen encoder's current target: the rate controller's, or the ceiling without one.
    int64_t videoTarget() const;

    // Set once, before the offer is asked for. They run on GStreamer threads.
    std::function<void(const ICECandidatePayload&)> onLocalICECandidate;
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;

    void createOffer(std::function<void(std::optional<SDPPayload>)> completion);
    void setRemoteAnswer(const std::string& sdp);
    void addRemoteICECandidate(const ICECandidatePayload& candidate);

    // The computer's sound, interleaved stereo S16 at 48 kHz (the WebRTC output's thread).
    void pushAudio(const int16_t* samples, int64_t frames);
    // Up to `frames` stereo frames of the page's sound; returns the frames copied (playout thread).
    int64_t readReceivedAudio(int16_t* into, int64_t frames);

    // Stops the pipeline, detaches the video track and frees everything; no callback runs after it
    // returns. Safe to call twice.
    void close();

private:
    WebRTCSession() = default;
    bool build(const RTCPeerConnectionFactory& factory, const WebRTCConfiguration& configuration,
               int64_t maxVideoBitrate);
    // The webrtcbin with a reference of the caller's, or null once the session is closed: the
    // signalling calls may come on another thread than the one that closes the session.
    GstElement* liveWebRTC() const;
    void startRateControl();

    bool wantsVideo_ = false;
    int64_t videoBitrate_ = 0;
    std::shared_ptr<RTCVideoTrack> sentTrack_;
    std::shared_ptr<Context> context_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* audioSource_ = nullptr;
    GstElement* videoSource_ = nullptr;
    std::shared_ptr<ByteRing> received_;
    bool closed_ = false;
    // The sound's timeline (the WebRTC output's thread): the running time of its first frame and
    // the frames since.
    GstClock* clock_ = nullptr;
    uint64_t soundStart_ = ~uint64_t(0);
    int64_t soundFrames_ = 0;
};

} // namespace loftsound
