#include "LoftsoundCore/HTTPServer/Server.h"

#include <nlohmann/json.hpp>

// Where the video tiers and the WebRTC transport join the server (synced playback lives in
// Server+Sync.cpp). Until they exist, no video tier is ever made and no WebRTC session exists:
// these do nothing, and the messages that reach them are accepted and ignored like a well-formed
// message with fields of the wrong type.

namespace loftsound {

void Server::refreshVideoViewers() {}
void Server::removeWebRTCSession(const std::shared_ptr<ServerClient>&) {}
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
