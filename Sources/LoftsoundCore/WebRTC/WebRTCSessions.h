#pragma once

#include "LoftsoundCore/Wire/Endpoint.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace loftsound {

class PixelBuffer;
class WebRTCTransport;

// The WebRTC signalling on the server: any page asks for an offer over its WebSocket, the computer
// offers, and both sides trade candidates until the media flows. The sessions live in the
// transport, made at the first offer request; a page's session ends with its connection.
class WebRTCSessions final : public Endpoint, public std::enable_shared_from_this<WebRTCSessions> {
public:
    // Phone-microphone audio from the sessions, mono S16LE at 48 kHz, on the real-time playout
    // thread: it must neither allocate nor block.
    using MicAudioHandler = std::function<void(std::span<const uint8_t>)>;

    static std::shared_ptr<WebRTCSessions> make(std::weak_ptr<EndpointHost> host, MicAudioHandler onMicAudio);

    // Set before the server starts: called when the sessions start or stop wanting the screen.
    std::function<void(bool wanted)> onVideoWanted;
    // The video bit rate the sessions may use at most; any thread.
    void setMaxVideoBitRate(int64_t bitRate);

    // The computer's sound to every session (the WebRTC output's thread): no allocation, no wait.
    void send(const uint8_t* bytes, size_t count);
    // One picture of the screen to the sessions that show it (the capture thread).
    void pushVideo(const std::shared_ptr<const PixelBuffer>& image);
    // The transport, absent until the first offer request makes it.
    std::shared_ptr<WebRTCTransport> transportIfMade() const { return transport_.load(); }

    bool answer(std::string_view type, const nlohmann::json& message,
                const std::shared_ptr<ServerClient>& client) override;
    void goodbye(const std::shared_ptr<ServerClient>& client) override;

private:
    WebRTCSessions(std::weak_ptr<EndpointHost> host, MicAudioHandler onMicAudio);
    std::shared_ptr<WebRTCTransport> transport();
    void begin(const std::shared_ptr<ServerClient>& client, bool wantsVideo);

    const std::weak_ptr<EndpointHost> host_;
    const MicAudioHandler onMicAudio_;
    // Made on the server's queue, read by the WebRTC output's thread and the capture.
    std::atomic<std::shared_ptr<WebRTCTransport>> transport_;
    // Orders a bit rate change with the transport's making, so that neither is lost.
    std::mutex bitRateLock_;
    int64_t maxVideoBitRate_;
};

} // namespace loftsound
