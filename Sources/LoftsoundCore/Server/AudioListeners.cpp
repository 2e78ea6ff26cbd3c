#include "LoftsoundCore/Server/AudioListeners.h"

#include "LoftsoundCore/Wire/HTTPRequest.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <span>
#include <string>

namespace loftsound {

// The output's thread is ended by the destructor (pcmOutput_ goes first) before anything it
// touches, so its handler may hold this object plainly.
AudioListeners::AudioListeners(std::weak_ptr<EndpointHost> host)
    : host_(std::move(host)),
      pcmOutput_("loftsound.pcm", [this](const PCMBuffer& chunk, double) { deliverPCM(chunk); }) {
    for (BroadcastGroup* group : {&pcm_, &talk_, &aac_}) {
        group->onEvict = [weak = host_](const std::shared_ptr<ServerClient>& client) {
            if (auto host = weak.lock()) host->evict(client);
        };
    }
}

AudioListeners::~AudioListeners() = default;

void AudioListeners::consume(const PCMBuffer& chunk, double capturedAtMs) {
    // A wake-up per chunk costs the sender a system call: nobody listening, nothing handed over.
    if (hasPCMListeners()) pcmOutput_.consume(chunk, capturedAtMs);
}

// One binary frame, built once and shared by every member: 8 zero bytes, then the chunk as the
// sender handed it, copied straight into the frame. Sends only enqueue; a slow member is throttled
// (and later evicted) on its own through its SendState.
void AudioListeners::deliverPCM(const PCMBuffer& chunk) {
    if (!hasPCMListeners()) return;
    constexpr size_t prefixBytes = 8;
    auto frame = std::make_shared<std::vector<uint8_t>>();
    frame->reserve(WSCodec::maxHeaderBytes + prefixBytes + chunk.size());
    WSCodec::appendHeader(*frame, WebSocketOpcode::binary, prefixBytes + chunk.size());
    frame->insert(frame->end(), prefixBytes, 0);
    frame->insert(frame->end(), chunk.begin(), chunk.end());
    pcm_.deliverToAll(std::move(frame));
}

void AudioListeners::deliverTalk(const std::vector<uint8_t>& rawPacket) {
    if (talk_.count() == 0) return;
    talk_.deliverToAll(
        std::make_shared<const std::vector<uint8_t>>(WSCodec::encode(WebSocketOpcode::binary, rawPacket)));
}

// Each packet is one HTTP/1.1 chunk (the size in lower-case hex, CR LF, the packet, CR LF); the
// chunks are gathered for `aacGatherInterval` and written to each stream together.
void AudioListeners::deliverAAC(const std::vector<uint8_t>& adtsPacket) {
    if (aac_.count() == 0) return;
    char size[24];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", adtsPacket.size());
    static constexpr uint8_t end[2] = {'\r', '\n'};
    const uint64_t began = aac_.gather({std::span(reinterpret_cast<const uint8_t*>(size), size_t(length)),
                                        std::span(adtsPacket), std::span(end)},
                                       aacGatherInterval, SendState::nowNs());
    if (began == 0) return;
    auto host = host_.lock();
    if (!host) return;
    // Packets normally end their own gathering; this ends one whose stream stopped meanwhile.
    host->queue().after(2 * aacGatherInterval, [weak = weak_from_this(), began] {
        if (auto self = weak.lock()) self->aac_.flushGathered(began);
    });
}

std::vector<uint8_t> AudioListeners::pcmHello() {
    return JSONMessage::encode(
        {{"type", "hello"}, {"sampleRate", 48000}, {"channels", 2}, {"format", "s16le"}});
}

std::vector<uint8_t> AudioListeners::talkHello() {
    // "EZA=" is the Base64 text of the AAC-LC AudioSpecificConfig 0x11 0x90 (48 kHz, stereo).
    return JSONMessage::encode({{"type", "hello"},
                                {"codec", "mp4a.40.2"},
                                {"sampleRate", 48000},
                                {"channels", 2},
                                {"descriptionBase64", "EZA="}});
}

std::vector<std::string> AudioListeners::paths() const {
    return {"/", "/ws-talk", "/ws-mic"};
}

BroadcastGroup* AudioListeners::group(Kind kind) {
    switch (kind) {
    case Kind::pcm:
        return &pcm_;
    case Kind::talk:
        return &talk_;
    case Kind::aac:
        return &aac_;
    case Kind::microphone:
        return nullptr;
    }
    return nullptr;
}

void AudioListeners::refresh(Kind kind) {
    BroadcastGroup* target = group(kind);
    if (!target) return;
    std::vector<std::shared_ptr<ServerClient>> members;
    for (const auto& [identity, entry] : clients_)
        if (entry.second == kind) members.push_back(entry.first);
    std::vector<std::shared_ptr<ServerClient>> previous;
    {
        std::lock_guard guard(target->lock);
        if (kind == Kind::pcm) hasPCMListeners_.store(!members.empty(), std::memory_order_relaxed);
        previous.swap(target->members);
        target->members = std::move(members);
    }
    // `previous` may hold a removed client's last reference: it is released here, after the
    // lock, so closing that client's socket never keeps the audio threads waiting.
}

// The hello goes out before the client joins its group: it is always its first frame.
void AudioListeners::welcome(const std::shared_ptr<ServerClient>& client, std::string_view path) {
    const Kind kind = path == "/ws-talk" ? Kind::talk : path == "/ws-mic" ? Kind::microphone : Kind::pcm;
    auto host = host_.lock();
    if (!host) return;
    if (kind == Kind::pcm) host->sendText(client, pcmHello());
    if (kind == Kind::talk) host->sendText(client, talkHello());
    clients_[client->identity] = {client, kind};
    refresh(kind);
}

void AudioListeners::goodbye(const std::shared_ptr<ServerClient>& client) {
    const auto found = clients_.find(client->identity);
    if (found == clients_.end()) return;
    const Kind kind = found->second.second;
    clients_.erase(found);
    refresh(kind);
}

bool AudioListeners::routes(std::string_view path) const {
    return path == "/stream.aac";
}

void AudioListeners::handle(HTTPRequest&&, const std::shared_ptr<ServerClient>& client) {
    static const std::string head = "HTTP/1.1 200 OK\r\n"
                                    "Content-Type: audio/aac\r\n"
                                    "Transfer-Encoding: chunked\r\n"
                                    "Cache-Control: no-store\r\n"
                                    "Cross-Origin-Opener-Policy: same-origin\r\n"
                                    "Cross-Origin-Embedder-Policy: require-corp\r\n"
                                    "Cross-Origin-Resource-Policy: same-origin\r\n"
                                    "Connection: keep-alive\r\n"
                                    "\r\n";
    auto host = host_.lock();
    if (!host) return;
    // The head is queued before the client joins the group, so no chunk can precede it.
    client->connection->send(std::make_shared<const std::vector<uint8_t>>(head.begin(), head.end()));
    host->holdAsStream(client, *this);
    clients_[client->identity] = {client, Kind::aac};
    refresh(Kind::aac);
}

std::vector<Endpoint::Count> AudioListeners::counts() {
    return {{"listeners", int(pcm_.count())}, {"aacListeners", int(aac_.count())},
            {"talkListeners", int(talk_.count())}};
}

void AudioListeners::stopped() {
    clients_.clear();
    for (Kind kind : {Kind::pcm, Kind::talk, Kind::aac})
        refresh(kind);
}

} // namespace loftsound
