#include "LoftsoundCore/HTTPServer/Server.h"

#include <nlohmann/json.hpp>

// Where synced playback, the video tiers and the WebRTC transport join the server. Until they
// exist, synced playback is off ("/ws-sync" is refused with 409), no video tier is ever made, and
// no WebRTC session exists: these do nothing, and the messages that reach them are accepted and
// ignored like a well-formed message with fields of the wrong type.

namespace loftsound {

bool Server::syncEnabled() const {
    return false;
}
std::optional<double> Server::syncDelayMs() const {
    return std::nullopt;
}
void Server::broadcastSync(const PCMBuffer&, double) {}
void Server::refreshSyncListeners() {}
void Server::refreshVideoViewers() {}
void Server::removeSyncListener(const std::shared_ptr<ServerClient>&) {}
void Server::removeWebRTCSession(const std::shared_ptr<ServerClient>&) {}
void Server::joinSync(const std::shared_ptr<ServerClient>&, const nlohmann::json&) {}
std::optional<std::vector<uint8_t>> Server::syncReferencePacket() {
    return std::nullopt;
}
void Server::setSyncLatency(double, const std::string&) {}
std::optional<std::string> Server::reportSync(const std::string&, const nlohmann::json&) {
    return std::nullopt;
}
void Server::logSyncDiagnostics(const std::shared_ptr<ServerClient>&, const nlohmann::json&) {}
void Server::welcomeVideoViewer(const std::shared_ptr<ServerClient>&) {}
void Server::requestVideoKeyframe(const std::shared_ptr<ServerClient>&) {}
void Server::assignVideoTier(const std::shared_ptr<ServerClient>&, const nlohmann::json&) {}
void Server::selectVideoWindow(uint32_t) {}
void Server::beginWebRTCSession(const std::shared_ptr<ServerClient>&, bool) {}
void Server::setRemoteAnswer(const std::string&, const std::string&) {}
void Server::addRemoteICECandidate(const std::string&, const std::string&, int32_t,
                                   const std::optional<std::string>&) {}
void Server::broadcastWebRTC(const PCMBuffer&) {}

} // namespace loftsound
