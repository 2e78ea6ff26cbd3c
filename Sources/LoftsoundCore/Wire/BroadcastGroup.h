#pragma once

#include "LoftsoundCore/Wire/Backpressure.h"
#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/SendState.h"
#include "LoftsoundCore/Wire/ServerClient.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace loftsound {

// The members of one role (PCM listeners, AAC streams, talk listeners, video viewers, synced
// listeners) and their limits. Frames are delivered from audio and video threads; members and
// limits are guarded by `lock`, a recursive mutex, because the synced path's welcome delivers to
// one member (which takes it) while holding it. Deliveries send and call `onEvict` outside the
// lock; a delivery to every member takes it once per frame, not once per member.
//
// A group whose listeners buffer seconds of audio may gather: frames offered with `gather` wait
// and go to every member together, as one buffer (their bytes back to back, unchanged), which
// costs each member one send per gathering instead of one per frame.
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
    // member's connection, whose completion subtracts the bytes again exactly once. With `batch`,
    // the wake-up of the member's network thread waits for the batch's flush.
    Delivery deliver(const SharedBytes& frame, const std::shared_ptr<ServerClient>& client,
                     SendBatch* batch = nullptr);

    // Offers `frame` to every member through `deliver`, with the members and limits read once and
    // one wake-up per network thread (see SendBatch).
    void deliverToAll(const SharedBytes& frame);

    // Appends one frame (the concatenation of `pieces`) to the gathering and delivers the
    // gathering to every member once its first frame has waited `interval` (0: at once). Returns
    // the number of the gathering this frame began, or 0 when it joined one already waiting: the
    // caller then arranges `flushGathered(number)` a little later, for a stream that stops.
    uint64_t gather(std::initializer_list<std::span<const uint8_t>> pieces, std::chrono::nanoseconds interval,
                    uint64_t nowNs);
    // Delivers gathering `number` now if it is still waiting.
    void flushGathered(uint64_t number);

    // One text frame to every member, outside the accounting: never dropped, never counted.
    void sendTextToAll(const std::vector<uint8_t>& payload);

    std::vector<std::shared_ptr<ServerClient>> snapshot();
    size_t count();
    Backpressure currentLimits();

private:
    void deliverGathered(); // gatherLock_ held

    // Held while a gathering grows and while it is delivered, so that gatherings go out in order
    // whichever thread delivers them. Taken before `lock`, never after it.
    std::mutex gatherLock_;
    std::vector<uint8_t> gathered_;
    uint64_t gatheredSinceNs_ = 0;
    uint64_t gathering_ = 0; // the number of the gathering in `gathered_` (when not empty)
};

// Calls `visit(member)` for each of `members` in order, asking for the memory a counted send to a
// member touches (the client, its SendState and its connection's queue; `extra(member)` too, an
// address worked out without reading the client) a few members ahead. A fan-out to thousands of
// members otherwise waits for each of them in turn, as the network threads have touched them all
// since the last frame.
template <class Visit, class Extra>
void forEachPrefetched(const std::vector<std::shared_ptr<ServerClient>>& members, Extra&& extra, Visit&& visit) {
    constexpr size_t clientAhead = 8;
    constexpr size_t connectionAhead = 4;
    const size_t count = members.size();
    for (size_t i = 0; i < count; ++i) {
        if (i + clientAhead < count) {
            const ServerClient* client = members[i + clientAhead].get();
            __builtin_prefetch(client);
            __builtin_prefetch(&client->sendState, 1);
            __builtin_prefetch(extra(*client));
        }
        if (i + connectionAhead < count) {
            const auto* connection = reinterpret_cast<const char*>(members[i + connectionAhead]->connection.get());
            __builtin_prefetch(connection, 1);
            __builtin_prefetch(connection + 64, 1);
            __builtin_prefetch(connection + 128, 1);
        }
        visit(members[i]);
    }
}

// The counted send of one frame to one client, as `deliver` does it without a group; the sender
// loops that keep their own member lists use it too. Returns the decision; `send` only enqueues.
SendState::Decision sendCounted(const SharedBytes& frame, const std::shared_ptr<ServerClient>& client,
                                const Backpressure& limits, SendBatch* batch = nullptr);
// The same with the monotonic clock (SendState::nowNs) read once by the caller for many members.
SendState::Decision sendCounted(const SharedBytes& frame, const std::shared_ptr<ServerClient>& client,
                                const Backpressure& limits, uint64_t nowNs, SendBatch* batch = nullptr);

} // namespace loftsound
