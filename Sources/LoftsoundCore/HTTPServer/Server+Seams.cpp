#include "LoftsoundCore/HTTPServer/Server.h"

#include <nlohmann/json.hpp>

// Where the WebRTC transport joins the server (synced playback lives in Server+Sync.cpp, video in
// Server+Video.cpp). Until it exists no WebRTC session exists: these do nothing, and the messages
// that reach them are accepted and ignored like a well-formed message with fields of the wrong type.

namespace loftsound {

void Server::removeWebRTCSession(const std::shared_ptr<ServerClient>&) {}
void Server::beginWebRTCSession(const std::shared_ptr<ServerClient>&, bool) {}
void Server::setRemoteAnswer(const std::string&, const std::string&) {}
void Server::addRemoteICECandidate(const std::string&, const std::string&, int32_t,
                                   const std::optional<std::string>&) {}
void Server::broadcastWebRTC(const PCMBuffer&) {}
void Server::pushWebRTCVideo(const std::shared_ptr<const PixelBuffer>&) {}

} // namespace loftsound
