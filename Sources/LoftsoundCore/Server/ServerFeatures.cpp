#include "LoftsoundCore/Server/ServerFeatures.h"

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Viewers/VideoViewers.h"
#include "LoftsoundCore/WebRTC/WebRTCSessions.h"

namespace loftsound {

ServerFeatures ServerFeatures::compose(const std::shared_ptr<Server>& server) {
    ServerFeatures features;
    features.video = VideoViewers::make(server);
    features.webrtc = WebRTCSessions::make(server, server->micAudioHandler());
    // The screen reaches the WebRTC sessions from the default tier, which runs while any session
    // wants it, at the default tier's bit rate at most.
    std::weak_ptr<VideoViewers> weakVideo = features.video;
    std::weak_ptr<WebRTCSessions> weakWebRTC = features.webrtc;
    features.webrtc->onVideoWanted = [weakVideo](bool wanted) {
        if (auto video = weakVideo.lock()) video->setWebRTCWanted(wanted);
    };
    features.video->onWebRTCImage = [weakWebRTC](const std::shared_ptr<const PixelBuffer>& image) {
        if (auto webrtc = weakWebRTC.lock()) webrtc->pushVideo(image);
    };
    features.video->onDefaultBitRate = [weakWebRTC](int64_t bitRate) {
        if (auto webrtc = weakWebRTC.lock()) webrtc->setMaxVideoBitRate(bitRate);
    };
    features.webrtc->setMaxVideoBitRate(features.video->defaultQuality().bitRate);
    // Broadcast mode's synced listeners that ask for the picture get it from the viewers' tiers.
    BroadcastMode& broadcast = server->broadcastMode();
    features.video->setBroadcastMode(broadcast.weak_from_this());
    broadcast.setSyncedVideo(features.video);
    server->add(features.video);
    server->add(features.webrtc);
    server->addSoundOutput(features.webrtc);
    return features;
}

} // namespace loftsound
