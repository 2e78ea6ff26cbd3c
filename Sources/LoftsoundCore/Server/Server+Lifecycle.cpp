#include "LoftsoundCore/Server/Server.h"

#include "LoftsoundCore/Server/WebAssets.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <chrono>
#include <utility>

namespace loftsound {

using namespace std::chrono_literals;

// Called by start() once the listeners are up.
void Server::startTimers() {
    std::weak_ptr<Server> weak = weak_from_this();
    queue_->sync([&] {
        if (isStopped_) return;
        pingTimer_ = queue_->repeating(5s, 5s, [weak] {
            if (auto server = weak.lock()) server->sendPings();
        });
    });
}

// The queue's half of stop: everything the queue owns is closed and dropped; the listeners are
// handed back to be closed by the caller.
std::vector<std::shared_ptr<Listener>> Server::stopOnQueue() {
    isStopped_ = true;
    if (pingTimer_) pingTimer_->cancel();
    pingTimer_.reset();
    auto clients = std::move(clients_);
    clients_.clear();
    for (auto& [identity, client] : clients) {
        if (client->bodyDeadline) client->bodyDeadline->cancel();
        client->connection->cancel();
    }
    inboundBytes_ = 0;
    for (const auto& endpoint : endpoints_)
        endpoint->stopped();
    return std::exchange(listeners_, {});
}

} // namespace loftsound
