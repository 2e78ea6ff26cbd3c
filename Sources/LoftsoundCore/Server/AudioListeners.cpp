#include "LoftsoundCore/Server/AudioListeners.h"

#include "LoftsoundCore/Wire/HTTPRequest.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/ServerClient.h"

#include <nlohmann/json.hpp>

#include <string>

namespace loftsound {

AudioListeners::AudioListeners(std::weak_ptr<EndpointHost> host) : host_(std::move(host)) {
    for (BroadcastGroup* group : {&pcm_, &talk_, &aac_}) {
        group->onEvict = [weak = host_](const std::shared_ptr<ServerClient>& client) {
            if (auto host = weak.lock()) host->evict(client);
        };
    }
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
