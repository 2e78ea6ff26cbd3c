#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/WebRTC/WebRTCTransport.h"

#include <nlohmann/json.hpp>

// The WebRTC signalling: a page asks for an offer over its WebSocket, the computer offers, and
// both sides trade candidates until the media flows. Sessions live in the transport.

namespace loftsound {

std::shared_ptr<WebRTCTransport> Server::webrtcTransport() {
    auto transport = webrtc_.load();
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
    std::weak_ptr<Server> weak = weak_from_this();
    transport->onVideoDemandChanged = [weak](bool wanted) {
        if (auto server = weak.lock()) server->setWebRTCVideoWanted(wanted);
    };
    // Later quality changes reach it through setVideoQuality, which looks for it under the same lock.
    std::lock_guard guard(videoLock_);
    transport->maxVideoBitrate = defaultVideoQuality_.bitRate;
    webrtc_.store(transport);
    return transport;
}

void Server::pushWebRTCVideo(const std::shared_ptr<const PixelBuffer>& image) {
    if (auto transport = webrtc_.load()) transport->pushVideoFrame(image);
}

void Server::beginWebRTCSession(const std::shared_ptr<ServerClient>& client, bool wantsVideo) {
    log("webrtc: offer requested by " + client->peerLabel);
    auto transport = webrtcTransport();
    if (!transport) return;
    std::weak_ptr<Server> weakServer = weak_from_this();
    std::weak_ptr<ServerClient> weakClient = client;
    auto send = [weakServer, weakClient](nlohmann::json message) {
        auto server = weakServer.lock();
        if (!server || weakClient.expired()) return;
        server->queue_->async([weakServer, weakClient, message = std::move(message)] {
            auto server = weakServer.lock();
            auto client = weakClient.lock();
            if (server && client) server->sendText(client, JSONMessage::encode(message));
        });
    };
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
        [weakServer, label, wantsVideo] {
            if (auto server = weakServer.lock())
                server->log("webrtc: " + label + " connected (video: " + (wantsVideo ? "true" : "false") +
                            ")");
        },
        [weakServer, label] {
            if (auto server = weakServer.lock()) server->log("webrtc: " + label + " disconnected");
        });
}

void Server::removeWebRTCSession(const std::shared_ptr<ServerClient>& client) {
    if (auto transport = webrtc_.load()) transport->endSession(client->clientId());
}

void Server::setRemoteAnswer(const std::string& clientID, const std::string& sdp) {
    if (auto transport = webrtc_.load()) transport->setRemoteAnswer(clientID, sdp);
}

void Server::addRemoteICECandidate(const std::string& clientID, const std::string& candidate,
                                   int32_t sdpMLineIndex, const std::optional<std::string>& sdpMid) {
    if (auto transport = webrtc_.load())
        transport->addRemoteICECandidate(clientID, ICECandidatePayload{candidate, sdpMLineIndex, sdpMid});
}

void Server::broadcastWebRTC(const PCMBuffer& chunk) {
    if (auto transport = webrtc_.load()) transport->send(chunk.data(), chunk.size());
}

} // namespace loftsound
