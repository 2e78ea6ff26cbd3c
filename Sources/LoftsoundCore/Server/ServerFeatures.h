#pragma once

#include <memory>

namespace loftsound {

class Server;
class VideoViewers;
class WebRTCSessions;

// The features the engine serves beside the server's own listeners, made for one server and
// added to it, with the few wires between them: the runtime's composition, which the tests use
// too. Done once, before the server starts.
struct ServerFeatures {
    std::shared_ptr<VideoViewers> video;
    std::shared_ptr<WebRTCSessions> webrtc;

    static ServerFeatures compose(const std::shared_ptr<Server>& server);
};

} // namespace loftsound
