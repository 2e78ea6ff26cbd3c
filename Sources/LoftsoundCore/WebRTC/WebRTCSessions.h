#pragma once

#include "LoftsoundCore/Audio/ChunkHandOff.h"
#include "LoftsoundCore/Audio/SoundOutput.h"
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
// transport, made at the first offer request; a page's session ends with its connection. The
// computer's sound reaches the transport on the sessions' output thread, "loftsound.rtc".
class WebRTCSessions final : public Endpoint,
                             public SoundOutput,
                             public std::enable_shared_from_this<WebRTCSessions> {
public:
    // Phone-microphone audio from the sessions, mono S16LE at 48 kHz, on the real-time playout
    // thread: it must neither allocate nor block.
    using MicAudioHandler = std::function<void(std::span<const uint8_t>)>;

    static std::shared_ptr<WebRTCSessions> make(std::weak_ptr<EndpointHost> host, MicAudioHandler onMicAudio);

    // Set before the server starts: called when the sessions start or stop wanting the screen.
    std::function<void(bool wanted)> onVideoWanted;
    // The video bit rate the sessions may use at most; any thread.
    void setMaxVideoBitRate(int64_t bitRate);

    // The sender's sound (the real-time sender thread): handed to the output's thread once the
    // transport is made.
    void consume(const PCMBuffer& chunk, double capturedAtMs) override;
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
    // Set once `transport_` is: the sender reads this flag, never the pointer, whose atomic load
    // may wait on a lock of the library's.
    std::atomic<bool> transportMade_{false};
    // Orders a bit rate change with the transport's making, so that neither is lost.
    std::mutex bitRateLock_;
    int64_t maxVideoBitRate_;
    ChunkHandOff& handOff() override { return output_; }
    // Last, so that it is destroyed first: its thread has ended before the transport it sends to.
    ChunkHandOff output_;
};

} // namespace loftsound
