#include "LoftsoundCore/Server/ServerFeatures.h"

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/WebRTC/WebRTCSessions.h"

namespace loftsound {

ServerFeatures ServerFeatures::compose(const std::shared_ptr<Server>& server) {
    ServerFeatures features;
    features.webrtc = WebRTCSessions::make(server, server->micAudioHandler());
    // The default video tier runs while a session wants the screen.
    std::weak_ptr<Server> weakServer = server;
    features.webrtc->onVideoWanted = [weakServer](bool wanted) {
        if (auto server = weakServer.lock()) server->setWebRTCVideoWanted(wanted);
    };
    features.webrtc->setMaxVideoBitRate(server->defaultVideoQuality().bitRate);
    server->setWebRTCSessions(features.webrtc);
    server->add(features.webrtc);
    return features;
}

} // namespace loftsound
