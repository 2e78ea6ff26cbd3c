#include "LoftsoundCore/Server/Server.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/WSCodec.h"
#include "LoftsoundCore/Sync/SyncChirp.h"
#include "LoftsoundCore/Viewers/VideoViewers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

// Broadcast mode on the server: every captured chunk is stamped on the host clock and published to
// the synced listeners of its codec; a joining device gets its hello and the backlog of the last
// delay + 300 ms, then the live packets, with nothing missed and nothing twice.
//
// Lock order: the welcome lock, then the sync group's lock, then (briefly, one at a time) the hub's
// lock, a history's lock or a client's SendState lock. The sender thread takes only the group's.

namespace loftsound {

namespace {

// How far before now − delay a joiner's backlog starts.
constexpr double backlogMarginMs = 300;
// Diagnostics of one device are logged at most this often.
constexpr auto diagnosticsInterval = std::chrono::seconds(10);

SharedBytes frameOf(WebSocketOpcode opcode, std::string_view payload) {
    return std::make_shared<const std::vector<uint8_t>>(WSCodec::encode(opcode, payload));
}

// Sent outside the send accounting: never counted, dropped or a cause of eviction.
void sendDirect(const std::shared_ptr<ServerClient>& client, SharedBytes frame) {
    client->connection->send(std::move(frame));
}

void sendDirectText(const std::shared_ptr<ServerClient>& client, std::string_view text) {
    sendDirect(client, frameOf(WebSocketOpcode::text, text));
}

// A JSON text for a log line: it holds no control character but DEL, which is escaped as JSON
// escapes it; a long one is cut at a character's start with a trailing "...".
std::string logLineJSON(const std::string& json) {
    constexpr size_t maxBytes = 4096;
    size_t end = json.size();
    if (end > maxBytes) {
        end = maxBytes;
        while (end > 0 && (static_cast<unsigned char>(json[end]) & 0xC0) == 0x80)
            --end;
    }
    std::string out;
    out.reserve(end + 8);
    for (size_t i = 0; i < end; ++i) {
        if (json[i] == '\x7f')
            out += "\\u007f";
        else
            out += json[i];
    }
    if (end < json.size()) out += "...";
    return out;
}

std::string chooseCodec(const std::vector<std::string>& decodable, const std::string& preferred) {
    if (std::find(decodable.begin(), decodable.end(), preferred) != decodable.end()) return preferred;
    return decodable.empty() ? "pcm" : decodable.front();
}

} // namespace

// MARK: state

bool Server::syncEnabled() const {
    return syncHub_->enabled();
}

std::optional<double> Server::syncDelayMs() const {
    return double(syncHub_->delayMs());
}

void Server::setSyncEnabled(bool on) {
    if (on) {
        // The next chunk starts a new time line: the old prediction lies as far back as the mode
        // was off, and its stamps would be stale for the 400 chunks it takes to jump.
        syncTimelineStale_ = true;
        syncHub_->setEnabled(true);
        return;
    }
    syncHub_->setEnabled(false);
    {
        // A chunk stamped just before the switch may have been stored after the hub's clear; none
        // is stored once this lock has been taken (publishing checks the switch under it).
        std::lock_guard guard(syncListeners_->lock);
        syncHub_->history().clear();
    }
    std::weak_ptr<Server> weak = weak_from_this();
    queue_->async([weak] {
        auto server = weak.lock();
        if (!server) return;
        std::vector<std::shared_ptr<ServerClient>> synced;
        for (const auto& [identity, client] : server->clients_)
            if (client->role == Role::syncListener) synced.push_back(client);
        for (const auto& client : synced)
            server->remove(client);
    });
}

void Server::setSyncDelay(int64_t ms) {
    syncHub_->setDelay(ms);
    welcomeAllSyncListeners();
}

void Server::setSyncCodec(const std::string& codec) {
    syncHub_->setPreferredCodec(codec);
    welcomeAllSyncListeners();
}

void Server::syncTighten() {
    const std::string text = syncHub_->tighten();
    syncListeners_->sendTextToAll(std::vector<uint8_t>(text.begin(), text.end()));
}

void Server::setSyncLatency(double ms, const std::string& listenerID) {
    const double value = SyncHub::clampLatency(ms);
    const auto device = syncHub_->setLatency(value, listenerID);
    if (!device) return;
    const SharedBytes text = frameOf(WebSocketOpcode::text, SyncWire::latencyMessage(value));
    for (const auto& member : syncListeners_->snapshot()) {
        const auto listener = syncHub_->listener(member->clientId());
        if (listener && listener->deviceID == *device) sendDirect(member, text);
    }
    log(SyncHub::latencySetLine(*device, value));
}

void Server::setSyncTest(bool on) {
    setSyncTest(on, std::nullopt);
    log(std::string("sync: test blips ") + (on ? "on" : "off"));
}

void Server::setSyncTest(bool on, std::optional<std::map<std::string, int>> slotByDevice) {
    syncHub_->setTesting(on, std::move(slotByDevice));
    for (const auto& member : syncListeners_->snapshot())
        sendDirectText(member, syncHub_->testMessage(member->clientId()));
}

// MARK: the synced path (sender thread)

void Server::restartSyncTimeline() {
    SyncStampClock& clock = syncHub_->stampClock();
    clock = SyncStampClock();
    std::weak_ptr<Server> weak = weak_from_this();
    // The sender thread writes no log line itself: the line is written on the queue.
    clock.onJump = [weak](double differenceMs) {
        auto server = weak.lock();
        if (!server) return;
        char line[96];
        std::snprintf(line, sizeof line, "sync: timeline jumped %+.0f ms (capture restarted)", differenceMs);
        server->queue_->async([weak, text = std::string(line)] {
            if (auto alive = weak.lock()) alive->log(text);
        });
    };
    if (!syncAACEmit_) {
        syncAACEmit_ = [weak](SyncBytes packet, double stampMs) {
            auto server = weak.lock();
            if (!server) return;
            server->publishSync(std::make_shared<const std::vector<uint8_t>>(
                                    WSCodec::encode(WebSocketOpcode::binary, *packet)),
                                "aac", stampMs);
        };
    }
}

void Server::broadcastSync(const PCMBuffer& chunk, double drainHostMs) {
    if (!syncHub_->enabled() || chunk.empty()) return;
    if (syncTimelineStale_.exchange(false)) restartSyncTimeline();
    SyncStampClock& clock = syncHub_->stampClock();
    const auto frames = int64_t(chunk.size() / 4);
    // The first half second only places the time line: what was captured before it is steady is
    // not published, so that no page plays a time line that jumps back at once.
    if (!clock.settle(frames, drainHostMs)) return;
    const double stamp = clock.stamp(frames, drainHostMs);
    PCMBuffer mixed;
    if (syncHub_->isTesting()) mixed = SyncChirp::mix(chunk, stamp);
    const PCMBuffer& pcm = mixed.empty() ? chunk : mixed;

    // One buffer: the WebSocket header, the sync header, the chunk.
    auto frame = std::make_shared<std::vector<uint8_t>>();
    frame->reserve(WSCodec::maxHeaderBytes + SyncWire::headerBytes + pcm.size());
    WSCodec::appendHeader(*frame, WebSocketOpcode::binary, SyncWire::headerBytes + pcm.size());
    SyncWire::appendHeader(*frame, SyncPacketType::pcm, stamp);
    frame->insert(frame->end(), pcm.begin(), pcm.end());
    publishSync(std::move(frame), "pcm", stamp);

    syncHub_->history().rememberReference(stamp, std::make_shared<const std::vector<uint8_t>>(pcm));
    syncHub_->encodeAAC(pcm, stamp, syncAACEmit_);
}

// The members, their limits and the clock are read once per packet; each member's packet is
// queued under the group's lock (so that a welcome sees every packet either in its backlog or
// after it), but the group's lock is not taken again per member, and evictions are reported
// once it is let go.
void Server::publishSync(const SharedBytes& frame, const std::string& codec, double macMs) {
    std::vector<std::shared_ptr<ServerClient>> evicted;
    {
        // One wake-up per network thread for the whole fan-out (flushed once the lock is let go).
        SendBatch batch;
        std::lock_guard guard(syncListeners_->lock);
        if (!syncHub_->enabled()) return;
        syncHub_->history().remember(codec, macMs, frame);
        const Backpressure limits = syncListeners_->limits;
        const uint64_t now = SendState::nowNs();
        forEachPrefetched(
            syncListeners_->members, [](const ServerClient& client) { return &client.sync.codec; },
            [&](const std::shared_ptr<ServerClient>& member) {
                if (member->sync.codec != codec) return;
                if (!syncWelcoming_.empty()) {
                    const auto waiting = syncWelcoming_.find(member->identity);
                    if (waiting != syncWelcoming_.end()) {
                        waiting->second.push_back(frame);
                        return;
                    }
                }
                if (sendCounted(frame, member, limits, now, &batch) == SendState::Decision::evict)
                    evicted.push_back(member);
            });
    }
    if (evicted.empty()) return;
    std::function<void(const std::shared_ptr<ServerClient>&)> evict;
    {
        std::lock_guard guard(syncListeners_->lock);
        evict = syncListeners_->onEvict;
    }
    if (!evict) return;
    for (const auto& member : evicted)
        evict(member);
}

// MARK: welcomes

// With the welcome lock held. The codec, the backlog and the membership are settled under the
// group's lock, so every packet is either in the backlog or published after it; the hello and
// the backlog are then handed over outside it, while the live packets for this client wait, and
// those are delivered (through the send accounting) once the backlog is queued.
void Server::welcomeSyncListener(const std::shared_ptr<ServerClient>& client, bool onlyIfMember) {
    const std::string id = client->clientId();
    std::string hello;
    std::vector<SyncBytes> backlog;
    {
        std::lock_guard guard(syncListeners_->lock);
        if (onlyIfMember) {
            const auto& members = syncListeners_->members;
            if (std::find(members.begin(), members.end(), client) == members.end()) return;
        }
        const std::string codec = chooseCodec(client->sync.decodableCodecs, syncHub_->preferredCodec());
        client->sync.codec = codec;
        syncHub_->setListenerCodec(id, codec);
        hello = syncHub_->hello(codec);
        const double fromMs = HostClock::nowMs() - double(syncHub_->delayMs()) - backlogMarginMs;
        backlog = syncHub_->history().backlog(codec, fromMs);
        syncWelcoming_[client->identity];
        client->sync.welcomed = true;
        syncListeners_->add(client);
    }
    sendDirectText(client, hello);
    for (auto& frame : backlog)
        sendDirect(client, std::move(frame));
    std::lock_guard guard(syncListeners_->lock);
    const auto waiting = syncWelcoming_.find(client->identity);
    if (waiting == syncWelcoming_.end()) return;
    const std::vector<SharedBytes> live = std::move(waiting->second);
    syncWelcoming_.erase(waiting);
    const auto& members = syncListeners_->members;
    if (std::find(members.begin(), members.end(), client) == members.end()) return;
    for (const auto& frame : live)
        syncListeners_->deliver(frame, client);
}

void Server::welcomeAllSyncListeners() {
    std::lock_guard welcomes(syncWelcomeLock_);
    for (const auto& member : syncListeners_->snapshot())
        welcomeSyncListener(member, true);
}

// MARK: the server's queue

void Server::refreshSyncListeners() {
    std::vector<std::shared_ptr<ServerClient>> previous;
    std::vector<std::shared_ptr<ServerClient>> members;
    {
        std::lock_guard guard(syncListeners_->lock);
        for (const auto& [identity, client] : clients_)
            if (client->role == Role::syncListener && client->sync.welcomed) members.push_back(client);
        previous.swap(syncListeners_->members);
        syncListeners_->members = members;
    }
    if (syncedVideo_) syncedVideo_->syncedListenersChanged(members);
}

void Server::removeSyncListener(const std::shared_ptr<ServerClient>& client) {
    syncHub_->remove(client->clientId());
    {
        std::lock_guard guard(syncReferenceLock_);
        syncReferenceOutstanding_.erase(client->identity);
    }
    log("sync: " + client->peerLabel + " left");
}

void Server::joinSync(const std::shared_ptr<ServerClient>& client, const nlohmann::json& json) {
    const auto join = SyncWire::readJoin(json);
    if (!join) {
        log(SyncWire::malformedLine("sync-join", client->peerLabel));
        return;
    }
    const std::string id = client->clientId();
    {
        std::lock_guard guard(syncListeners_->lock);
        client->sync.decodableCodecs = join->codecs;
        client->sync.wantsVideo = join->video;
    }
    const auto caps = json.find("videoCaps");
    if (syncedVideo_)
        syncedVideo_->assignTier(client, caps != json.end() && caps->is_object() ? *caps : nlohmann::json());

    // A video welcome (config and backlog) is due when video is asked for and was not had before.
    const auto listener = client->sync.welcomed ? syncHub_->listener(id) : std::nullopt;
    const bool videoWelcomeDue = join->video && !(listener && listener->video);
    if (client->sync.welcomed) {
        syncHub_->setListenerVideo(id, join->video);
    } else {
        syncHub_->join(id, join->name.value_or(client->peerLabel), join->deviceID, join->video);
        {
            std::lock_guard welcomes(syncWelcomeLock_);
            welcomeSyncListener(client, false);
        }
        sendDirectText(client, SyncWire::latencyMessage(syncHub_->latency(id)));
        sendDirectText(client, syncHub_->testMessage(id));
    }
    if (videoWelcomeDue && syncedVideo_) syncedVideo_->welcomeSyncedViewer(client);
    refreshSyncListeners();
    if (join->video && syncedVideo_) syncedVideo_->requestKeyframe(client);
    std::string codec;
    {
        std::lock_guard guard(syncListeners_->lock);
        codec = client->sync.codec;
    }
    log("sync: " + client->peerLabel + " joined (" + Log::escape(codec, 40) +
        (join->video ? " + video" : "") + ")");
}

void Server::handleSyncMessage(const std::string& type, const nlohmann::json& json,
                               const std::shared_ptr<ServerClient>& client) {
    if (type == "sync-join") {
        joinSync(client, json);
    } else if (type == "sync-reference") {
        answerSyncReference(client);
    } else if (type == "sync-set-latency") {
        // Only the sender's own listener: a page cannot set another device's latency.
        if (const auto ms = SyncWire::readSetLatency(json)) setSyncLatency(*ms, client->clientId());
    } else if (type == "sync-report") {
        if (auto line = syncHub_->report(client->clientId(), json)) log(*line);
        logSyncDiagnostics(client, json);
    }
}

// A page that asks again before its socket has taken the previous reference gets nothing: each
// reference is sent outside the send accounting, so a page asking in a loop without reading would
// otherwise grow the server's memory without bound.
void Server::answerSyncReference(const std::shared_ptr<ServerClient>& client) {
    {
        std::lock_guard guard(syncReferenceLock_);
        if (!syncReferenceOutstanding_.insert(client->identity).second) return;
    }
    const uint64_t identity = client->identity;
    std::weak_ptr<Server> weak = weak_from_this();
    auto release = [weak, identity] {
        auto server = weak.lock();
        if (!server) return;
        std::lock_guard guard(server->syncReferenceLock_);
        server->syncReferenceOutstanding_.erase(identity);
    };
    const auto packet = syncHub_->history().referencePacket();
    if (!packet) {
        release();
        return;
    }
    client->connection->send(
        std::make_shared<const std::vector<uint8_t>>(WSCodec::encode(WebSocketOpcode::binary, *packet)),
        [release](const std::error_code&) { release(); });
}

void Server::logSyncDiagnostics(const std::shared_ptr<ServerClient>& client, const nlohmann::json& json) {
    if (!json.is_object()) return;
    const auto diagnostics = json.find("diagnostics");
    if (diagnostics == json.end() || !diagnostics->is_object()) return;
    const auto now = std::chrono::system_clock::now();
    if (client->sync.diagnosticsLoggedAt != std::chrono::system_clock::time_point::min() &&
        now - client->sync.diagnosticsLoggedAt < diagnosticsInterval)
        return;
    // Written as every JSON text of the server is (keys sorted, compact, "/" as "\/", control
    // characters escaped), so the line holds the page's diagnostics as valid JSON.
    const auto text = JSONMessage::text(*diagnostics);
    if (!text) return;
    const std::string written = logLineJSON(*text);
    client->sync.diagnosticsLoggedAt = now;
    std::string error = "\u2013";
    if (const auto errorMs = json.find("errorMs"); errorMs != json.end() && errorMs->is_number()) {
        char text[48];
        std::snprintf(text, sizeof text, "%+.0f ms", errorMs->get<double>());
        error = text;
    }
    const auto name = json.find("name");
    const std::string who =
        name != json.end() && name->is_string() ? name->get<std::string>() : client->peerLabel;
    log("sync diag " + Log::escape(who, SyncWire::maxNameBytes) + ": error " + error + " " + written);
}

} // namespace loftsound
