#pragma once

#include "LoftsoundCore/Audio/ChunkHandOff.h"
#include "LoftsoundCore/Audio/SoundOutput.h"
#include "LoftsoundCore/Wire/Backpressure.h"
#include "LoftsoundCore/Wire/BroadcastGroup.h"
#include "LoftsoundCore/Wire/Endpoint.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace loftsound {

// The server's own listeners, fed by the PCM output's thread and the AAC worker: the PCM pages ("/", and any
// WebSocket path no other endpoint owns), the talk pages ("/ws-talk", raw AAC), the audio
// elements of "/stream.aac" (ADTS over chunked HTTP) and the phone microphones ("/ws-mic", which
// only send). Each kind is a fan-out group in the order the clients connected.
//
// The sender's sound reaches the PCM listeners through its output thread, "loftsound.pcm"; the
// AAC worker delivers the "/stream.aac" packets and the talk pages' raw AAC on its own thread.
class AudioListeners final : public Endpoint, public SoundOutput, public std::enable_shared_from_this<AudioListeners> {
public:
    explicit AudioListeners(std::weak_ptr<EndpointHost> host);
    ~AudioListeners() override;

    // The wire strings, fixed by the pages.
    static std::vector<uint8_t> pcmHello();
    static std::vector<uint8_t> talkHello();

    // The groups' limits.
    static constexpr Backpressure pcmLimits{192000, 57600, 10};
    static constexpr Backpressure aacLimits{262144, 49152, 30};
    static constexpr Backpressure talkLimits{4000, 1600, 10};

    // How long "/stream.aac" packets wait to be written together: an audio element buffers
    // seconds, and on loopback and LAN alike a write costs the kernel far more than its bytes do.
    // Measured with 500 readers (runtime-load): one write per packet cost the engine about
    // 800 µs per reader-second; gathered for 40 ms about 100 µs; for 100 ms (six packets a
    // write) it is lost in the idle engine's noise, as it is for 250 ms, which only adds delay.
    static constexpr std::chrono::milliseconds aacGatherInterval{100};

    // The sender's sound (the real-time sender thread): handed to the PCM output's thread while
    // a PCM listener is connected.
    void consume(const PCMBuffer& chunk, double capturedAtMs) override;
    // One ADTS packet to every "/stream.aac" stream, one raw AAC packet to every talk page (the
    // AAC worker's thread).
    void deliverAAC(const std::vector<uint8_t>& adtsPacket);
    void deliverTalk(const std::vector<uint8_t>& rawPacket);

    // The groups the audio goes out through (the PCM output's thread, the AAC worker).
    BroadcastGroup& pcm() { return pcm_; }
    BroadcastGroup& talk() { return talk_; }
    BroadcastGroup& aac() { return aac_; }
    // Whether the PCM group has a member, read without its lock: the sender thread asks it for
    // every chunk, to hand nothing over when nobody listens.
    bool hasPCMListeners() const { return hasPCMListeners_.load(std::memory_order_relaxed); }

    std::vector<std::string> paths() const override;
    void welcome(const std::shared_ptr<ServerClient>& client, std::string_view path) override;
    void goodbye(const std::shared_ptr<ServerClient>& client) override;
    bool routes(std::string_view path) const override;
    void handle(HTTPRequest&& request, const std::shared_ptr<ServerClient>& client) override;
    std::vector<Count> counts() override;
    void stopped() override;

private:
    enum class Kind { pcm, talk, aac, microphone };
    BroadcastGroup* group(Kind kind);
    // Replaces the group's members with the clients of that kind, in the order they connected.
    void refresh(Kind kind);
    // One chunk to every PCM listener (the PCM output's thread).
    void deliverPCM(const PCMBuffer& chunk);

    const std::weak_ptr<EndpointHost> host_;
    BroadcastGroup pcm_{pcmLimits};
    BroadcastGroup talk_{talkLimits};
    BroadcastGroup aac_{aacLimits};
    std::atomic<bool> hasPCMListeners_{false};
    // The server's queue's: every client of this endpoint by identity (the order of connecting).
    std::map<uint64_t, std::pair<std::shared_ptr<ServerClient>, Kind>> clients_;
    ChunkHandOff& handOff() override { return pcmOutput_; }
    // Last, so that it is destroyed first: its thread has ended before the groups it delivers to.
    ChunkHandOff pcmOutput_;
};

} // namespace loftsound
