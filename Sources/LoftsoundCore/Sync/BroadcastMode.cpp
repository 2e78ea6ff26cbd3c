#include "LoftsoundCore/Sync/BroadcastMode.h"

#include "LoftsoundCore/Sync/SyncChirp.h"
#include "LoftsoundCore/Sync/SyncWire.h"
#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/SendState.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

// Broadcast mode's sessions (see BroadcastMode.h for what it owns and its lock order).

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
// escapes it. One longer than a line takes is not cut (the line would no longer hold JSON) but
// stands in whole for an object that says how long it was.
std::string logLineJSON(const std::string& json) {
    constexpr size_t maxBytes = 4096;
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        if (c == '\x7f')
            out += "\\u007f";
        else
            out += c;
    }
    if (out.size() > maxBytes) return "{\"omittedBytes\":" + std::to_string(out.size()) + "}";
    return out;
}

// A synced device as the log names it: by the name its page gave (one line already, see
// SyncWire::deviceName), beside the connection's address.
std::string deviceLabel(const std::optional<SyncHub::Listener>& listener, const std::string& peerLabel) {
    if (!listener || listener->name.empty() || listener->name == peerLabel) return peerLabel;
    return listener->name + " (" + peerLabel + ")";
}

std::string chooseCodec(const std::vector<std::string>& decodable, const std::string& preferred) {
    if (std::find(decodable.begin(), decodable.end(), preferred) != decodable.end()) return preferred;
    return decodable.empty() ? "pcm" : decodable.front();
}

} // namespace

// The output's thread is ended by the destructor (output_ goes first) before anything it touches,
// so its handler may hold this object plainly. The chunk's time is the sender's, carried through
// the ring: the time line follows when the sound was handed over, not when the thread got to it.
BroadcastMode::BroadcastMode(std::weak_ptr<EndpointHost> host)
    : host_(std::move(host)),
      output_("loftsound.bcast",
              [this](const PCMBuffer& chunk, double capturedAtMs) { broadcastSync(chunk, capturedAtMs); }) {
    group_.onEvict = [weak = host_](const std::shared_ptr<ServerClient>& client) {
        if (auto host = weak.lock()) host->evict(client);
    };
}

BroadcastMode::~BroadcastMode() = default;

void BroadcastMode::consume(const PCMBuffer& chunk, double capturedAtMs) {
    // Off, nothing is handed over: a wake-up per chunk costs the sender a system call.
    if (hub_->enabled()) output_.consume(chunk, capturedAtMs);
}

void BroadcastMode::setSyncedVideo(std::weak_ptr<SyncedVideo> video) {
    video_ = std::move(video);
}

void BroadcastMode::log(const std::string& line) {
    if (auto host = host_.lock()) host->log(line);
}

// Every client of this endpoint has its membership from its welcome on.
BroadcastMode::Membership& BroadcastMode::membership(const ServerClient& client) {
    return *static_cast<Membership*>(client.endpointState.get());
}

bool BroadcastMode::wantsVideo(const ServerClient& member) {
    return membership(member).wantsVideo;
}

// MARK: the endpoint

std::vector<std::string> BroadcastMode::paths() const {
    return {"/ws-sync"};
}

std::optional<std::string> BroadcastMode::refusal(std::string_view) {
    if (hub_->enabled()) return std::nullopt;
    return std::string(conflictAnswer);
}

// A synced listener joins its group once it has said which codecs it decodes ("sync-join").
void BroadcastMode::welcome(const std::shared_ptr<ServerClient>& client, std::string_view) {
    client->endpointState = std::make_shared<Membership>();
    clients_[client->identity] = client;
    refreshSyncListeners();
}

bool BroadcastMode::answer(std::string_view type, const nlohmann::json& json,
                           const std::shared_ptr<ServerClient>& client) {
    if (client->endpoint != this) return false;
    if (type == "sync-join") {
        joinSync(client, json);
    } else if (type == "sync-reference") {
        answerSyncReference(client);
    } else if (type == "sync-set-latency") {
        // Only the sender's own listener: a page cannot set another device's latency.
        if (const auto ms = SyncWire::readSetLatency(json)) setLatency(*ms, client->clientId());
    } else if (type == "sync-report") {
        if (auto line = hub_->report(client->clientId(), json)) log(*line);
        logSyncDiagnostics(client, json);
    } else {
        return false;
    }
    return true;
}

void BroadcastMode::goodbye(const std::shared_ptr<ServerClient>& client) {
    if (!clients_.erase(client->identity)) return;
    refreshSyncListeners();
    removeSyncListener(client);
}

// Auto-sync first: it ends with the test blips off while the synced listeners are still here.
void BroadcastMode::stopping() {
    cancelSyncCalibration();
}

void BroadcastMode::stopped() {
    clients_.clear();
    refreshSyncListeners();
}

// MARK: state

void BroadcastMode::setEnabled(bool on) {
    if (on) {
        // The next chunk starts a new time line: the old prediction lies as far back as the mode
        // was off, and its stamps would be stale for the 400 chunks it takes to jump.
        syncTimelineStale_ = true;
        hub_->setEnabled(true);
        return;
    }
    hub_->setEnabled(false);
    {
        // A chunk stamped just before the switch may have been stored after the hub's clear; none
        // is stored once this lock has been taken (publishing checks the switch under it).
        std::lock_guard guard(group_.lock);
        hub_->history().clear();
    }
    const auto host = host_.lock();
    if (!host) return;
    std::weak_ptr<BroadcastMode> weak = weak_from_this();
    host->queue().async([weak] {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        if (!host) return;
        std::vector<std::shared_ptr<ServerClient>> synced;
        for (const auto& [identity, client] : self->clients_)
            synced.push_back(client);
        for (const auto& client : synced)
            host->remove(client);
    });
}

void BroadcastMode::setDelay(int64_t ms) {
    hub_->setDelay(ms);
    welcomeAllSyncListeners();
}

void BroadcastMode::setCodec(const std::string& codec) {
    hub_->setPreferredCodec(codec);
    welcomeAllSyncListeners();
}

void BroadcastMode::tighten() {
    const std::string text = hub_->tighten();
    group_.sendTextToAll(std::vector<uint8_t>(text.begin(), text.end()));
}

void BroadcastMode::setLatency(double ms, const std::string& listenerID) {
    const double value = SyncHub::clampLatency(ms);
    const auto device = hub_->setLatency(value, listenerID);
    if (!device) return;
    const SharedBytes text = frameOf(WebSocketOpcode::text, SyncWire::latencyMessage(value));
    for (const auto& member : group_.snapshot()) {
        const auto listener = hub_->listener(member->clientId());
        if (listener && listener->deviceID == *device) sendDirect(member, text);
    }
    log(SyncHub::latencySetLine(*device, value));
}

void BroadcastMode::setTest(bool on) {
    setTest(on, std::nullopt);
    log(std::string("sync: test blips ") + (on ? "on" : "off"));
}

void BroadcastMode::setTest(bool on, std::optional<std::map<std::string, int>> slotByDevice) {
    std::lock_guard welcomes(syncWelcomeLock_);
    hub_->setTesting(on, std::move(slotByDevice));
    for (const auto& member : group_.snapshot())
        sendDirectText(member, hub_->testMessage(member->clientId()));
}

// MARK: the synced path (the publishing thread)

void BroadcastMode::restartSyncTimeline() {
    SyncStampClock& clock = hub_->stampClock();
    clock = SyncStampClock();
    std::weak_ptr<BroadcastMode> weak = weak_from_this();
    // The publishing thread writes no log line itself: the line is written on the queue.
    clock.onJump = [host = host_](double differenceMs) {
        auto server = host.lock();
        if (!server) return;
        char line[96];
        std::snprintf(line, sizeof line, "sync: timeline jumped %+.0f ms (capture restarted)", differenceMs);
        server->queue().async([host, text = std::string(line)] {
            if (auto alive = host.lock()) alive->log(text);
        });
    };
    // The hub's AAC packets come back on its AAC thread; where they go is set before the first
    // chunk is handed to it, and never again.
    if (!syncAACEmitSet_) {
        hub_->setAACEmit([weak](SyncBytes packet, double stampMs) {
            auto self = weak.lock();
            if (!self) return;
            self->publishSync(std::make_shared<const std::vector<uint8_t>>(
                                  WSCodec::encode(WebSocketOpcode::binary, *packet)),
                              "aac", stampMs);
        });
        syncAACEmitSet_ = true;
    }
}

void BroadcastMode::broadcastSync(const PCMBuffer& chunk, double drainHostMs) {
    if (!hub_->enabled() || chunk.empty()) return;
    if (syncTimelineStale_.exchange(false)) restartSyncTimeline();
    SyncStampClock& clock = hub_->stampClock();
    const auto frames = int64_t(chunk.size() / 4);
    // The first half second only places the time line: what was captured before it is steady is
    // not published, so that no page plays a time line that jumps back at once.
    if (!clock.settle(frames, drainHostMs)) return;
    const double stamp = clock.stamp(frames, drainHostMs);
    PCMBuffer mixed;
    if (hub_->isTesting()) mixed = SyncChirp::mix(chunk, stamp);
    const PCMBuffer& pcm = mixed.empty() ? chunk : mixed;

    // One buffer: the WebSocket header, the sync header, the chunk.
    auto frame = std::make_shared<std::vector<uint8_t>>();
    frame->reserve(WSCodec::maxHeaderBytes + SyncWire::headerBytes + pcm.size());
    WSCodec::appendHeader(*frame, WebSocketOpcode::binary, SyncWire::headerBytes + pcm.size());
    SyncWire::appendHeader(*frame, SyncPacketType::pcm, stamp);
    frame->insert(frame->end(), pcm.begin(), pcm.end());
    publishSync(std::move(frame), "pcm", stamp);

    hub_->history().rememberReference(stamp, std::make_shared<const std::vector<uint8_t>>(pcm));
    hub_->encodeAAC(pcm, stamp);
}

// The members, their limits and the clock are read once per packet; each member's packet is
// queued under the group's lock (so that a welcome sees every packet either in its backlog or
// after it), but the group's lock is not taken again per member, and evictions are reported
// once it is let go.
void BroadcastMode::publishSync(const SharedBytes& frame, const std::string& codec, double macMs) {
    std::vector<std::shared_ptr<ServerClient>> evicted;
    {
        // One wake-up per network thread for the whole fan-out (flushed once the lock is let go).
        SendBatch batch;
        std::lock_guard guard(group_.lock);
        if (!hub_->enabled()) return;
        hub_->history().remember(codec, macMs, frame);
        const Backpressure limits = group_.limits;
        const uint64_t now = SendState::nowNs();
        forEachPrefetched(
            group_.members, [](const ServerClient& client) { return client.endpointState.get(); },
            [&](const std::shared_ptr<ServerClient>& member) {
                if (membership(*member).codec != codec) return;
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
        std::lock_guard guard(group_.lock);
        evict = group_.onEvict;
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
void BroadcastMode::welcomeSyncListener(const std::shared_ptr<ServerClient>& client, bool onlyIfMember) {
    const std::string id = client->clientId();
    std::string hello;
    std::vector<SyncBytes> backlog;
    {
        std::lock_guard guard(group_.lock);
        if (onlyIfMember) {
            const auto& members = group_.members;
            if (std::find(members.begin(), members.end(), client) == members.end()) return;
        }
        Membership& sync = membership(*client);
        const std::string codec = chooseCodec(sync.decodableCodecs, hub_->preferredCodec());
        sync.codec = codec;
        hub_->setListenerCodec(id, codec);
        hello = hub_->hello(codec);
        const double fromMs = HostClock::nowMs() - double(hub_->delayMs()) - backlogMarginMs;
        backlog = hub_->history().backlog(codec, fromMs);
        syncWelcoming_[client->identity];
        sync.welcomed = true;
        group_.add(client);
    }
    sendDirectText(client, hello);
    for (auto& frame : backlog)
        sendDirect(client, std::move(frame));
    std::lock_guard guard(group_.lock);
    const auto waiting = syncWelcoming_.find(client->identity);
    if (waiting == syncWelcoming_.end()) return;
    const std::vector<SharedBytes> live = std::move(waiting->second);
    syncWelcoming_.erase(waiting);
    const auto& members = group_.members;
    if (std::find(members.begin(), members.end(), client) == members.end()) return;
    for (const auto& frame : live)
        group_.deliver(frame, client);
}

void BroadcastMode::welcomeAllSyncListeners() {
    std::lock_guard welcomes(syncWelcomeLock_);
    for (const auto& member : group_.snapshot())
        welcomeSyncListener(member, true);
}

// MARK: the server's queue

void BroadcastMode::refreshSyncListeners() {
    std::vector<std::shared_ptr<ServerClient>> previous;
    std::vector<std::shared_ptr<ServerClient>> members;
    {
        std::lock_guard guard(group_.lock);
        for (const auto& [identity, client] : clients_)
            if (membership(*client).welcomed) members.push_back(client);
        previous.swap(group_.members);
        group_.members = members;
    }
    if (auto video = video_.lock()) video->syncedListenersChanged(members);
}

void BroadcastMode::removeSyncListener(const std::shared_ptr<ServerClient>& client) {
    const auto listener = hub_->remove(client->clientId());
    {
        std::lock_guard guard(syncReferenceLock_);
        syncReferenceOutstanding_.erase(client->identity);
    }
    log("sync: " + deviceLabel(listener, client->peerLabel) + " left");
}

void BroadcastMode::joinSync(const std::shared_ptr<ServerClient>& client, const nlohmann::json& json) {
    const auto join = SyncWire::readJoin(json);
    if (!join) {
        log(SyncWire::malformedLine("sync-join", client->peerLabel));
        return;
    }
    const std::string id = client->clientId();
    Membership& sync = membership(*client);
    {
        std::lock_guard guard(group_.lock);
        sync.decodableCodecs = join->codecs;
        sync.wantsVideo = join->video;
    }
    const auto video = video_.lock();
    const auto caps = json.find("videoCaps");
    if (video) video->assignTier(client, caps != json.end() && caps->is_object() ? *caps : nlohmann::json());

    // A video welcome (config and backlog) is due when video is asked for and was not had before.
    const auto listener = sync.welcomed ? hub_->listener(id) : std::nullopt;
    const bool videoWelcomeDue = join->video && !(listener && listener->video);
    if (sync.welcomed) {
        hub_->setListenerVideo(id, join->video);
    } else {
        hub_->join(id, join->name.value_or(client->peerLabel), join->deviceID, join->video);
        {
            // A test switch waits for the welcome, so the joiner's test text is never older than
            // the switch's (the switch sends its own to every member, the joiner included).
            std::lock_guard welcomes(syncWelcomeLock_);
            welcomeSyncListener(client, false);
            sendDirectText(client, SyncWire::latencyMessage(hub_->latency(id)));
            sendDirectText(client, hub_->testMessage(id));
        }
    }
    if (videoWelcomeDue && video) video->welcomeSyncedViewer(client);
    refreshSyncListeners();
    if (join->video && video) video->requestKeyframe(client);
    std::string codec;
    {
        std::lock_guard guard(group_.lock);
        codec = sync.codec;
    }
    log("sync: " + deviceLabel(hub_->listener(id), client->peerLabel) + " joined (" + Log::escape(codec, 40) +
        (join->video ? " + video" : "") + ")");
}

// A page that asks again before its socket has taken the previous reference gets nothing: each
// reference is sent outside the send accounting, so a page asking in a loop without reading would
// otherwise grow the server's memory without bound.
void BroadcastMode::answerSyncReference(const std::shared_ptr<ServerClient>& client) {
    {
        std::lock_guard guard(syncReferenceLock_);
        if (!syncReferenceOutstanding_.insert(client->identity).second) return;
    }
    const uint64_t identity = client->identity;
    std::weak_ptr<BroadcastMode> weak = weak_from_this();
    auto release = [weak, identity] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->syncReferenceLock_);
        self->syncReferenceOutstanding_.erase(identity);
    };
    const auto packet = hub_->history().referencePacket();
    if (!packet) {
        release();
        return;
    }
    client->connection->send(
        std::make_shared<const std::vector<uint8_t>>(WSCodec::encode(WebSocketOpcode::binary, *packet)),
        [release](const std::error_code&) { release(); });
}

void BroadcastMode::logSyncDiagnostics(const std::shared_ptr<ServerClient>& client,
                                       const nlohmann::json& json) {
    if (!json.is_object()) return;
    const auto diagnostics = json.find("diagnostics");
    if (diagnostics == json.end() || !diagnostics->is_object()) return;
    const auto now = std::chrono::system_clock::now();
    Membership& sync = membership(*client);
    if (sync.diagnosticsLoggedAt != std::chrono::system_clock::time_point::min() &&
        now - sync.diagnosticsLoggedAt < diagnosticsInterval)
        return;
    // Written as every JSON text of the server is (keys sorted, compact, "/" as "\/", control
    // characters escaped), so the line holds the page's diagnostics as valid JSON.
    const auto text = JSONMessage::text(*diagnostics);
    if (!text) return;
    const std::string written = logLineJSON(*text);
    sync.diagnosticsLoggedAt = now;
    std::string error = "\u2013";
    if (const auto errorMs = json.find("errorMs"); errorMs != json.end() && errorMs->is_number()) {
        char text[48];
        std::snprintf(text, sizeof text, "%+.0f ms", errorMs->get<double>());
        error = text;
    }
    const auto name = json.find("name");
    const std::string who = name != json.end() && name->is_string()
                                ? SyncWire::deviceName(name->get_ref<const std::string&>())
                                : client->peerLabel;
    log("sync diag " + who + ": error " + error + " " + written);
}

} // namespace loftsound
