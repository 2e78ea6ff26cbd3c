/*
 * Sends one shared frame to many clients while holding each to the group's backlog limits. Every
 * counted send first asks the client's SendState, which decides whether the frame is queued,
 * skipped or the client is to be evicted through onEvict. Small pieces can be gathered into one
 * larger frame, delivered when enough time has passed or when flushGathered() is called with the
 * batch's number. Member list, limits and handler are copied under `lock`, and the sending is done
 * after it is released.
 */
#include "LoftsoundCore/Wire/BroadcastGroup.h"

#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <algorithm>

namespace loftsound {

BroadcastGroup::BroadcastGroup(Backpressure limits_) : limits(limits_) {}

// Adding a member twice has no effect, so nobody gets the same frame twice.
void BroadcastGroup::add(const std::shared_ptr<ServerClient>& client) {
    std::lock_guard guard(lock);
    if (std::find(members.begin(), members.end(), client) == members.end()) members.push_back(client);
}

SendState::Decision sendCounted(const SharedBytes& frame, const std::shared_ptr<ServerClient>& client,
                                const Backpressure& limits, SendBatch* batch) {
    return sendCounted(frame, client, limits, SendState::nowNs(), batch);
}

// The frame reaches the connection only on a `send` decision; on any other this client misses it,
// and acting on an eviction is left to the caller.
SendState::Decision sendCounted(const SharedBytes& frame, const std::shared_ptr<ServerClient>& client,
                                const Backpressure& limits, uint64_t nowNs, SendBatch* batch) {
    const auto bytes = int64_t(frame->size());
    const auto decision = client->sendState.begin(bytes, limits, nowNs);
    if (decision == SendState::Decision::send) {
        // The counter shares the client's ownership, so that its SendState outlives the
        // connection's queue; it rides beside the frame, with nothing allocated for it.
        client->connection->sendCounted(frame, std::shared_ptr<SendState>(client, &client->sendState), batch);
    }
    return decision;
}

BroadcastGroup::Delivery BroadcastGroup::deliver(const SharedBytes& frame,
                                                 const std::shared_ptr<ServerClient>& client,
                                                 SendBatch* batch) {
    const Backpressure copied = currentLimits();
    const auto decision = sendCounted(frame, client, copied, batch);
    if (decision == Delivery::evict) {
        // The handler is copied and then run without the lock, so it may call methods of the group
        // that take the same lock.
        std::function<void(const std::shared_ptr<ServerClient>&)> evict;
        {
            std::lock_guard guard(lock);
            evict = onEvict;
        }
        if (evict) evict(client);
    }
    return decision;
}

void BroadcastGroup::deliverToAll(const SharedBytes& frame) {
    std::vector<std::shared_ptr<ServerClient>> targets;
    Backpressure copied;
    {
        std::lock_guard guard(lock);
        targets = members;
        copied = limits;
    }
    std::function<void(const std::shared_ptr<ServerClient>&)> evict;
    bool evictRead = false;
    SendBatch batch;
    // One clock reading for the whole fan-out: it only times how long a member stays throttled.
    const uint64_t now = SendState::nowNs();
    forEachPrefetched(
        targets, [](const ServerClient& client) { return &client.sendState; },
        [&](const std::shared_ptr<ServerClient>& member) {
            if (sendCounted(frame, member, copied, now, &batch) != Delivery::evict) return;
            // Read at the first eviction and kept for the rest, so a fan-out without evictions
            // takes the lock just once.
            if (!evictRead) {
                std::lock_guard guard(lock);
                evict = onEvict;
                evictRead = true;
            }
            if (evict) evict(member);
        });
}

// Returns the batch's number when this call began a batch that is still waiting, otherwise 0. With
// an interval of 20 ms and calls at 0, 10 and 20 ms, the first returns a number, the second joins
// and returns 0, and the third delivers all three.
uint64_t BroadcastGroup::gather(std::initializer_list<std::span<const uint8_t>> pieces,
                                std::chrono::nanoseconds interval, uint64_t nowNs) {
    std::lock_guard guard(gatherLock_);
    uint64_t began = 0;
    if (gathered_.empty()) {
        gatheredSinceNs_ = nowNs;
        began = ++gathering_;
    }
    for (const auto& piece : pieces)
        gathered_.insert(gathered_.end(), piece.begin(), piece.end());
    // A clock reading older than the batch's start counts as no wait, instead of wrapping to a
    // huge one. An interval of zero or less delivers at once.
    const uint64_t waited = nowNs > gatheredSinceNs_ ? nowNs - gatheredSinceNs_ : 0;
    if (waited < uint64_t(std::max<int64_t>(interval.count(), 0))) return began;
    deliverGathered();
    return 0;
}

void BroadcastGroup::flushGathered(uint64_t number) {
    std::lock_guard guard(gatherLock_);
    // A number from a batch already delivered does not cut short a later one; if no later one has
    // begun, the buffer is empty and nothing is sent.
    if (number == gathering_) deliverGathered();
}

// Needs gatherLock_ held by the caller. It stays held through the fan-out, which keeps batches in
// order, and eviction handlers run under it too.
void BroadcastGroup::deliverGathered() {
    if (gathered_.empty()) return;
    const size_t size = gathered_.size();
    auto frame = std::make_shared<const std::vector<uint8_t>>(std::move(gathered_));
    // A moved-from vector has no promised content, and gather() takes emptiness as the start of a
    // batch, so it is reset. The last size is reserved as a guess for the next batch.
    gathered_ = {};
    gathered_.reserve(size);
    deliverToAll(frame);
}

// Encoded once and shared by all members. SendState is not asked, so a throttled member is handed
// the text as well.
void BroadcastGroup::sendTextToAll(const std::vector<uint8_t>& payload) {
    const auto frame =
        std::make_shared<const std::vector<uint8_t>>(WSCodec::encode(WebSocketOpcode::text, payload));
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
