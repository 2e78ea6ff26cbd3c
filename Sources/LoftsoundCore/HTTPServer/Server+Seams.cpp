#include "LoftsoundCore/HTTPServer/Server.h"

#include <nlohmann/json.hpp>

// Where the video tiers join the server (synced playback lives in Server+Sync.cpp, WebRTC in
// Server+WebRTC.cpp). Until they exist, no video tier is ever made: these do nothing, and the
// messages that reach them are accepted and ignored like a well-formed message with fields of the
// wrong type.

namespace loftsound {

void Server::refreshVideoViewers() {}
void Server::welcomeVideoViewer(const std::shared_ptr<ServerClient>&) {}
void Server::requestVideoKeyframe(const std::shared_ptr<ServerClient>&) {}
void Server::assignVideoTier(const std::shared_ptr<ServerClient>&, const nlohmann::json&) {}
void Server::selectVideoWindow(uint32_t) {}

} // namespace loftsound
