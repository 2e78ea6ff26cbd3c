/*
 * Turns the signalling messages of pages into calls on one shared transport, and passes captured
 * sound and pictures on to it. The first offer request makes the transport; each request then
 * begins a session under the client's id, answers and candidates are routed by that id, and a
 * goodbye ends the session. Replies go the other way through callbacks that hop onto the host's
 * queue before anything is written to the client. Until the transport exists, sound, pictures and
 * signalling other than an offer request are dropped without an error.
 */
#include "LoftsoundCore/WebRTC/WebRTCSessions.h"

#include "LoftsoundCore/Video/VideoQuality.h"
#include "LoftsoundCore/WebRTC/WebRTCTransport.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace loftsound {

std::shared_ptr<WebRTCSessions> WebRTCSessions::make(std::weak_ptr<EndpointHost> host, MicAudioHandler onMicAudio) {
    return std::shared_ptr<WebRTCSessions>(new WebRTCSessions(std::move(host), std::move(onMicAudio)));
}

// The output's thread is ended by the destructor (output_ goes first) before the transport, so
// its handler may hold this object plainly.
WebRTCSessions::WebRTCSessions(std::weak_ptr<EndpointHost> host, MicAudioHandler onMicAudio)
    : host_(std::move(host)), onMicAudio_(std::move(onMicAudio)), maxVideoBitRate_(VideoQuality::p720.bitRate),
      output_("loftsound.rtc", [this](const PCMBuffer& chunk, double) {
          if (auto transport = transport_.load()) transport->send(chunk.data(), chunk.size());
      }) {}

// The acquire pairs with the release store in transport(), so a chunk that sees the flag set is
// handled after the pointer was stored. Chunks that come earlier are dropped, not kept for the
// first session.
void WebRTCSessions::consume(const PCMBuffer& chunk, double capturedAtMs) {
    if (transportMade_.load(std::memory_order_acquire)) output_.consume(chunk, capturedAtMs);
}

// Either the transport is already stored and takes the new rate here, or transport() has yet to
// take the lock and will copy the rate just saved.
void WebRTCSessions::setMaxVideoBitRate(int64_t bitRate) {
    std::lock_guard guard(bitRateLock_);
    maxVideoBitRate_ = bitRate;
    if (auto transport = transport_.load()) transport->maxVideoBitrate = bitRate;
}

// The check and the store are not one step under a lock, so calls must come from one thread at a
// time. When making fails nothing is stored, and the next offer request tries again.
std::shared_ptr<WebRTCTransport> WebRTCSessions::transport() {
    auto transport = transport_.load();
    if (transport) return transport;
    transport = WebRTCTransport::make();
    if (!transport) return nullptr;
    if (onMicAudio_) {
        transport->onPhoneMic = [onMicAudio = onMicAudio_](const uint8_t* bytes, size_t count) {
            onMicAudio({bytes, count}); // the block itself, not a copy: this is the playout thread
        };
    }
    // The screen goes to the sessions from the default video tier, which runs while any session
    // wants it.
    std::weak_ptr<WebRTCSessions> weak = weak_from_this();
    // The transport is owned by this object, so a strong reference in its callback would form a
    // cycle and neither would be freed.
    transport->onVideoDemandChanged = [weak](bool wanted) {
        auto sessions = weak.lock();
        if (sessions && sessions->onVideoWanted) sessions->onVideoWanted(wanted);
    };
    // Held to the end of the method, so that no rate change can fall between copying the rate and
    // storing the pointer.
    std::lock_guard guard(bitRateLock_);
    transport->maxVideoBitrate = maxVideoBitRate_;
    transport_.store(transport);
    transportMade_.store(true, std::memory_order_release);
    return transport;
}

void WebRTCSessions::pushVideo(const std::shared_ptr<const PixelBuffer>& image) {
    if (auto transport = transport_.load()) transport->pushVideoFrame(image);
}

void WebRTCSessions::begin(const std::shared_ptr<ServerClient>& client, bool wantsVideo) {
    auto host = host_.lock();
    if (!host) return;
    host->log("webrtc: offer requested by " + client->peerLabel);
    auto transport = this->transport();
    if (!transport) return;
    std::weak_ptr<EndpointHost> weakHost = host_;
    std::weak_ptr<ServerClient> weakClient = client;
    // The session's callbacks run on other threads, so the message is queued rather than sent in
    // place. Both references are weak and are locked again inside the job, because the host or the
    // client may go away while it waits.
    auto send = [weakHost, weakClient](nlohmann::json message) {
        auto host = weakHost.lock();
        if (!host || weakClient.expired()) return;
        host->queue().async([weakHost, weakClient, message = std::move(message)] {
            auto host = weakHost.lock();
            auto client = weakClient.lock();
            if (host && client) host->sendText(client, JSONMessage::encode(message));
        });
    };
    // Copied, since the log callbacks may run after the client is gone.
    const std::string label = client->peerLabel;
    transport->beginSession(
        client->clientId(), wantsVideo,
        [send](const SDPPayload& offer) {
            send({{"type", "webrtc-offer"}, {"sdp", offer.sdp}});
        },
        [send](const ICECandidatePayload& candidate) {
            send(
                {{"type", "webrtc-ice-candidate"},
                 {"candidate", candidate.sdp},
                 {"sdpMLineIndex", candidate.sdpMLineIndex},
                 {"sdpMid", candidate.sdpMid ? nlohmann::json(*candidate.sdpMid) : nlohmann::json(nullptr)}});
        },
        [weakHost, label, wantsVideo] {
            if (auto host = weakHost.lock())
                host->log("webrtc: " + label + " connected (video: " + (wantsVideo ? "true" : "false") + ")");
        },
        [weakHost, label] {
            if (auto host = weakHost.lock()) host->log("webrtc: " + label + " disconnected");
        });
}

// The signalling of any page, whichever endpoint its socket is.
bool WebRTCSessions::answer(std::string_view type, const nlohmann::json& json,
                            const std::shared_ptr<ServerClient>& client) {
    // A field that is missing or of another type gives nullopt, so a malformed message does not
    // make get() throw.
    auto text = [&](const char* name) -> std::optional<std::string> {
        const auto found = json.find(name);
        if (found == json.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (type == "webrtc-offer-request") {
        const auto wantsVideo = json.find("video");
        // Only a JSON true asks for the screen; a missing field, 1 or "true" gives a session with
        // the card.
        begin(client, wantsVideo != json.end() && wantsVideo->is_boolean() && wantsVideo->get<bool>());
        return true;
    }
    if (type == "webrtc-answer") {
        if (auto sdp = text("sdp"))
            if (auto transport = transport_.load()) transport->setRemoteAnswer(client->clientId(), *sdp);
        return true;
    }
    if (type == "webrtc-ice-candidate") {
        const auto candidate = text("candidate");
        const auto index = json.find("sdpMLineIndex");
        if (candidate && index != json.end() && index->is_number_integer()) {
            // The range is checked in the number's own signedness before it is narrowed. An index
            // of 4294967296 is refused here, where a bare cast to int32_t would turn it into 0 and
            // name the wrong media section.
            const bool fits = index->is_number_unsigned()
                                  ? index->get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max())
                                  : index->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                        index->get<int64_t>() <= std::numeric_limits<int32_t>::max();
            if (fits)
                if (auto transport = transport_.load())
                    transport->addRemoteICECandidate(
                        client->clientId(),
                        ICECandidatePayload{*candidate, int32_t(index->get<int64_t>()), text("sdpMid")});
        }
        // True means the type was recognised, even when the candidate was malformed or there is no
        // transport to take it.
        return true;
    }
    if (type == "webrtc-debug") {
        if (auto host = host_.lock())
            host->log("webrtc [browser]: " + Log::escape(text("message").value_or("?"), 1000));
        return true;
    }
    return false;
}

void WebRTCSessions::goodbye(const std::shared_ptr<ServerClient>& client) {
    if (auto transport = transport_.load()) transport->endSession(client->clientId());
}

} // namespace loftsound
