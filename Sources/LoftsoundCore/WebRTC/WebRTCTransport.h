#pragma once

#include "LoftsoundPlatform/PILock.h"
#include "LoftsoundCore/WebRTC/WebRTCTypes.h"
#include "LoftsoundRTCShim/LSPushAudioDevice.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace loftsound {

class PixelBuffer;
class RTCPeerConnectionFactory;
class SerialQueue;
class VideoTrackFeeder;
class WebRTCSession;

// The server's WebRTC side: one push audio device and factory, the shared screen and card tracks,
// and at most one session per client. The computer's sound goes to every session through the
// device; the pages' sound comes back, mixed, folded to mono, as phone-microphone audio.
class WebRTCTransport : public RTCAudioDeviceDelegate, public std::enable_shared_from_this<WebRTCTransport> {
public:
    // Absent when the WebRTC elements are not installed.
    static std::shared_ptr<WebRTCTransport> make(WebRTCConfiguration configuration = {});
    ~WebRTCTransport() override;

    // Mono S16LE at 48 kHz, 960 bytes per 10 ms block; runs on the playout thread. Set before sessions begin.
    std::function<void(const uint8_t* bytes, size_t count)> onPhoneMic;
    // Whether some session wants the screen; called on the thread that began or ended the session.
    std::function<void(bool)> onVideoDemandChanged;
    // Bit rate of the screen track for sessions made from now on.
    std::atomic<int64_t> maxVideoBitrate{6000000};

    // Wire-format PCM (S16LE stereo 48 kHz) from the WebRTC output's thread; a trailing partial frame is ignored.
    void send(const uint8_t* bytes, size_t count);
    // A picture of the screen, handed on while some session wants it.
    void pushVideoFrame(std::shared_ptr<const PixelBuffer> picture);

    void beginSession(const std::string& clientID, bool wantsVideo,
                      std::function<void(const SDPPayload&)> onOffer,
                      std::function<void(const ICECandidatePayload&)> onICECandidate,
                      std::function<void()> onConnected, std::function<void()> onDisconnected);
    void endSession(const std::string& clientID);
    void setRemoteAnswer(const std::string& clientID, const std::string& sdp);
    void addRemoteICECandidate(const std::string& clientID, const ICECandidatePayload& candidate);

    size_t sessionCount() const;
    std::shared_ptr<WebRTCSession> session(const std::string& clientID) const;
    std::vector<std::shared_ptr<WebRTCSession>> liveSessions() const;
    const std::shared_ptr<LSPushAudioDevice>& audioDevice() const { return audioDevice_; }
    VideoTrackFeeder& screenFeeder() { return *screen_; }
    VideoTrackFeeder& placeholderFeeder() { return *placeholder_; }
    SerialQueue& videoQueue() { return *videoQueue_; }

    // The device's playout handler: folds a stereo block to mono and passes it on unless silent.
    void deliverPhoneMic(const int16_t* samples, int64_t frames);

    int deliverRecordedData(const RTCAudioTimeStamp& timeStamp, int busNumber, int64_t frames,
                            const RTCAudioBuffer& buffer) override;
    int getPlayoutData(const RTCAudioTimeStamp& timeStamp, int busNumber, int64_t frames,
                       RTCAudioBuffer& buffer) override;

private:
    WebRTCTransport() = default;
    void videoDemandChanged();
    void closeSession(const std::shared_ptr<WebRTCSession>& session);
    void updateLiveSessions();

    WebRTCConfiguration configuration_;
    std::shared_ptr<LSPushAudioDevice> audioDevice_;
    std::shared_ptr<RTCPeerConnectionFactory> factory_;
    std::unique_ptr<SerialQueue> videoQueue_;
    std::shared_ptr<VideoTrackFeeder> screen_;
    std::shared_ptr<VideoTrackFeeder> placeholder_;
    std::shared_ptr<const RTCVideoFrame> placeholderImage_;

    mutable std::mutex sessionsLock_;
    std::map<std::string, std::shared_ptr<WebRTCSession>> sessions_;
    // Held across one update of the audio paths' lists, from reading the sessions to the swaps: two
    // threads beginning or ending sessions at once would otherwise let the later swap put back a
    // list read before the other's removal, and the output would push into a closed session.
    std::mutex updateLock_;

    // The sessions the two audio paths feed and drain, one list and lock for each path, so the
    // real-time pull never waits for the output's pushes into GStreamer. The output holds its lock
    // across the pushes: a session leaves both lists before it is closed. Neither lock is taken
    // together with sessionsLock_.
    std::mutex feedLock_;
    std::vector<std::shared_ptr<WebRTCSession>> fed_;
    PILock drainLock_;
    std::vector<std::shared_ptr<WebRTCSession>> drained_;
    std::vector<int32_t> mix_;     // playout thread only
    std::vector<int16_t> scratch_; // playout thread only
    std::vector<int16_t> mono_;    // playout thread only
};

} // namespace loftsound
