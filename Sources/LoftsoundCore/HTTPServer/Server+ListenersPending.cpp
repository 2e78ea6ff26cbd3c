#include "LoftsoundCore/HTTPServer/Server.h"

#include "LoftsoundCore/HTTPServer/WebAssets.h"
#include "LoftsoundCore/Platform/SerialQueue.h"

// Built only while the connection layer has no listener yet: the server runs on connections it
// is handed (tests), and start() refuses to open ports.

namespace loftsound {

class Listener {
public:
    void cancel() {}
};

void Server::start() {
    assetsVersion_ = WebAssets::version();
    throw ServerError::listenFailed(httpPort_, std::make_error_code(std::errc::not_supported), "no listener",
                                    std::nullopt);
}

void Server::stop() {
    std::vector<std::shared_ptr<Listener>> listeners;
    if (queue_->isCurrent()) {
        listeners = stopOnQueue();
    } else {
        listeners = queue_->syncResult([this] { return stopOnQueue(); });
    }
}

} // namespace loftsound
