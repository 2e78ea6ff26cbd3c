#pragma once

#include "LoftsoundCore/Server/Backpressure.h"
#include "LoftsoundCore/Server/Connection.h"
#include "LoftsoundCore/Server/SendState.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace loftsound {

class ServerClient;

// The members of one role (PCM listeners, AAC streams, talk listeners, video viewers, synced
// listeners) and their limits. Frames are delivered from audio and video threads; members and
// limits are guarded by `lock`, a recursive mutex, because the synced path walks the members while
// holding it and takes it again per member. Deliveries send and call `onEvict` outside the lock.
class BroadcastGroup {
public:
    using Delivery = SendState::Decision;

    explicit BroadcastGroup(Backpressure limits);
    BroadcastGroup(const BroadcastGroup&) = delete;
    BroadcastGroup& operator=(const BroadcastGroup&) = delete;

    std::recursive_mutex lock;
    // In the order they were put there. The server replaces the whole list under `lock`.
    std::vector<std::shared_ptr<ServerClient>> members;
    Backpressure limits;
    // Set once when the server builds the group; called on the delivering thread.
    std::function<void(const std::shared_ptr<ServerClient>&)> onEvict;

    // Appends `client` unless that very client is already a member.
    void add(const std::shared_ptr<ServerClient>& client);

    // Offers one complete frame to one member through its SendState; `send` hands it to the
    // member's connection, whose completion subtracts the bytes again exactly once.
    Delivery deliver(const SharedBytes& frame, const std::shared_ptr<ServerClient>& client);

    // One text frame to every member, outside the accounting: never dropped, never counted.
    void sendTextToAll(const std::vector<uint8_t>& payload);

    std::vector<std::shared_ptr<ServerClient>> snapshot();
    size_t count();
    Backpressure currentLimits();
};

// The counted send of one frame to one client, as `deliver` does it without a group; the sender
// loops that keep their own member lists use it too. Returns the decision; `send` only enqueues.
SendState::Decision sendCounted(const SharedBytes& frame, const std::shared_ptr<ServerClient>& client,
                                const Backpressure& limits);

} // namespace loftsound
