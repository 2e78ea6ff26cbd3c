/*
 * Offers frames to a set of clients. Counted frames go through deliver and sendCounted, where the
 * client's SendState chooses between sending, dropping and evicting; text frames skip that step
 * and go straight to each connection. The limits, the callback and the member list are copied out
 * under the lock, which this code releases before it sends or evicts.
 */
#include "LoftsoundCore/Server/BroadcastGroup.h"

#include "LoftsoundCore/Server/ServerClient.h"
#include "LoftsoundCore/Server/WSCodec.h"

#include <algorithm>

namespace loftsound {

BroadcastGroup::BroadcastGroup(Backpressure limits_) : limits(limits_) {}

void BroadcastGroup::add(const std::shared_ptr<ServerClient>& client) {
    std::lock_guard guard(lock);
    if (std::find(members.begin(), members.end(), client) == members.end()) members.push_back(client);
}

SendState::Decision sendCounted(const SharedBytes& frame, const std::shared_ptr<ServerClient>& client,
                                const Backpressure& limits) {
    const auto bytes = int64_t(frame->size());
    // A send decision has already counted the bytes when the frame is queued. Counting afterwards
    // would let a quick completion subtract them first.
    const auto decision = client->sendState.begin(bytes, limits);
    if (decision == SendState::Decision::send) {
        // The completion holds the client so that its SendState outlives the connection's queue.
        client->connection->send(
            frame, [client, bytes](const std::error_code&) { client->sendState.complete(bytes); });
    }
    return decision;
}

BroadcastGroup::Delivery BroadcastGroup::deliver(const SharedBytes& frame,
                                                 const std::shared_ptr<ServerClient>& client) {
    const Backpressure copied = currentLimits();
    const auto decision = sendCounted(frame, client, copied);
    // An evict decision changes nothing in SendState, so later frames can bring the same client
    // here again until its backlog drains: onEvict has to bear repeated calls.
    if (decision == Delivery::evict) {
        std::function<void(const std::shared_ptr<ServerClient>&)> evict;
        {
            std::lock_guard guard(lock);
            evict = onEvict;
        }
        if (evict) evict(client);
    }
    return decision;
}

void BroadcastGroup::sendTextToAll(const std::vector<uint8_t>& payload) {
    const auto frame =
        std::make_shared<const std::vector<uint8_t>>(WSCodec::encode(WebSocketOpcode::text, payload));
    // Walks a copy: a member added meanwhile misses this frame, and one removed meanwhile still
    // gets it.
    for (const auto& member : snapshot())
        member->connection->send(frame);
}

std::vector<std::shared_ptr<ServerClient>> BroadcastGroup::snapshot() {
    std::lock_guard guard(lock);
    return members;
}

size_t BroadcastGroup::count() {
    std::lock_guard guard(lock);
    return members.size();
}

Backpressure BroadcastGroup::currentLimits() {
    std::lock_guard guard(lock);
    return limits;
}

} // namespace loftsound
