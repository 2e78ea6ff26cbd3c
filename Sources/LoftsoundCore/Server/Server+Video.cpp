#include "LoftsoundCore/Server/Server.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/WSCodec.h"
#include "LoftsoundCore/Sync/SyncHistory.h"
#include "LoftsoundCore/Sync/SyncWire.h"
#include "LoftsoundCore/Video/EncodedVideoFrame.h"
#include "LoftsoundCore/Video/ScreenVideoStreamer.h"
#include "LoftsoundCore/WebRTC/WebRTCSessions.h"
#include "LoftsoundCore/Video/VideoCaps.h"
#include "LoftsoundCore/Video/VideoCodecChoice.h"
#include "LoftsoundCore/Video/VideoSourceInfo.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

// Screen video on the server: one capture and encoder per distinct quality in use (the default
// tier and a bounded set of per-device tiers), each encoded frame framed once and sent to the
// "/ws-video" viewers of its tier under backpressure with keyframe gating, and to the synced
// listeners that want video on the shared time line.
//
// Lock order: a group's lock first, then videoLock_ briefly; streamer calls outside both. Tiers are
// let go outside videoLock_, because ending a streamer waits for its queue, which may be waiting
// for videoLock_ in broadcastVideo.

namespace loftsound {

struct Server::VideoTier {
    std::optional<VideoQuality> key; // absent: the default tier
    std::shared_ptr<ScreenVideoStreamer> streamer;
    // Below: under videoLock_.
    std::optional<std::string> configMessage;
    bool running = false;
    double lastKeyframeAskMs = -1e300;
    std::shared_ptr<QueueTimer> deferredKeyframeAsk;
    // Video only: what late synced joiners of this tier start from.
    SyncHistory history{0};

    std::string name() const {
        if (!key) return "default";
        return key->label() + (key->hevc ? " HEVC" : "");
    }
};

namespace {

// Keyframe requests a tier passes on at most this often; the rest wait for the interval's end.
constexpr double keyframeAskIntervalMs = 100;
// A page's own "video-keyframe" requests count against a longer interval: a page too slow for
// every picture skips to the next keyframe and asks for it, and the keyframes it then lives on
// must come often enough to keep its picture within half a second of the screen, while every
// other viewer of the tier receives them too.
constexpr double pageKeyframeAskIntervalMs = 250;
constexpr size_t videoHeaderBytes = 16;

SharedBytes textFrame(const std::string& text) {
    return std::make_shared<const std::vector<uint8_t>>(WSCodec::encode(WebSocketOpcode::text, text));
}

std::string messageText(const nlohmann::json& message) {
    const auto bytes = JSONMessage::encode(message);
    return std::string(bytes.begin(), bytes.end());
}

std::string configText(const VideoCodecConfig& config) {
    return messageText({{"type", "video-config"},
                        {"codec", config.codec},
                        {"width", config.width},
                        {"height", config.height},
                        {"descriptionBase64", SyncWire::base64(config.avcC)}});
}

// The binary "/ws-video" frame: the keyframe flag, seven zero bytes, the capture time as a
// little-endian double, then the length-prefixed NAL units.
SharedBytes viewerFrame(const EncodedVideoFrame& frame) {
    auto out = std::make_shared<std::vector<uint8_t>>();
    const size_t size = videoHeaderBytes + frame.avcc.size();
    out->reserve(WSCodec::maxHeaderBytes + size);
    WSCodec::appendHeader(*out, WebSocketOpcode::binary, size);
    out->push_back(frame.isKeyframe ? 1 : 0);
    out->insert(out->end(), 7, 0);
    uint64_t bits;
    static_assert(sizeof bits == sizeof frame.captureHostTimeMs);
    std::memcpy(&bits, &frame.captureHostTimeMs, sizeof bits);
    for (int i = 0; i < 8; ++i)
        out->push_back(uint8_t(bits >> (8 * i)));
    out->insert(out->end(), frame.avcc.begin(), frame.avcc.end());
    return out;
}

// How far apart two qualities are for a device that asked for `wanted`: a tier larger than the
// device's box costs far more than a smaller one (the device may fail to decode it).
double distance(const VideoQuality& tier, const VideoQuality& wanted) {
    if (tier.hevc && !wanted.hevc) return INFINITY;
    const double area = double(tier.maxWidth) * double(tier.maxHeight);
    const double wantedArea = double(wanted.maxWidth) * double(wanted.maxHeight);
    const bool larger = tier.maxWidth > wanted.maxWidth || tier.maxHeight > wanted.maxHeight;
    return std::abs(area - wantedArea) + (larger ? 1e12 : 0) + (tier.hevc != wanted.hevc ? 1 : 0);
}

} // namespace

// MARK: qualities and tiers

Backpressure Server::videoLimitsFor(int64_t bitRate) {
    const int64_t high = bitRate >= 6'291'456 ? bitRate / 32 : 196'608;
    return Backpressure{high, high / 6, 10};
}

void Server::setVideoQuality(const VideoQuality& quality) {
    const VideoQuality chosen{quality.maxWidth, quality.maxHeight, quality.bitRate,
                              VideoCodecChoice::shared().hevc()};
    {
        std::lock_guard guard(videoViewers_->lock);
        videoViewers_->limits = videoLimitsFor(chosen.bitRate);
    }
    std::shared_ptr<VideoTier> tier;
    {
        // Under videoLock_, so that two changes reach the WebRTC sessions in the order they are made.
        std::lock_guard guard(videoLock_);
        if (webrtc_) webrtc_->setMaxVideoBitRate(chosen.bitRate);
        defaultVideoQuality_ = chosen;
        tier = defaultVideoTierLocked();
    }
    tier->streamer->setQuality(chosen);
}

VideoQuality Server::defaultVideoQuality() {
    std::lock_guard guard(videoLock_);
    return defaultVideoQuality_;
}

size_t Server::extraVideoTierCount() {
    std::lock_guard guard(videoLock_);
    return extraVideoTiers_.size();
}

std::shared_ptr<Server::VideoTier> Server::makeVideoTier(std::optional<VideoQuality> key,
                                                         const VideoQuality& quality) {
    auto tier = std::make_shared<VideoTier>();
    tier->key = std::move(key);
    std::weak_ptr<Server> weakServer = weak_from_this();
    std::weak_ptr<VideoTier> weakTier = tier;
    const bool extra = bool(tier->key);
    tier->streamer = ScreenVideoStreamer::make(
        videoAppBundleIDs, quality,
        [weakServer, weakTier](const EncodedVideoFrame& frame) {
            auto server = weakServer.lock();
            auto tier = weakTier.lock();
            if (server && tier) server->broadcastVideo(frame, tier);
        },
        [weakServer](const std::string& text) {
            if (auto server = weakServer.lock()) server->reportVideoError(text);
        },
        [weakServer](const VideoSourceInfo& info) {
            if (auto server = weakServer.lock()) server->broadcastVideoSource(info);
        },
        [weakServer, extra](const std::shared_ptr<const PixelBuffer>& image) {
            // Only the default tier feeds WebRTC.
            if (extra) return;
            auto server = weakServer.lock();
            if (!server) return;
            bool wanted;
            {
                std::lock_guard guard(server->videoLock_);
                wanted = server->webrtcVideoWanted_;
            }
            if (wanted && server->webrtc_) server->webrtc_->pushVideo(image);
        });
    if (!extra) {
        tier->streamer->setOnCadence([weakServer](const std::string& line) {
            if (auto server = weakServer.lock()) server->log(line);
        });
    }
    if (syncedViewing_) tier->streamer->setSyncedViewing(true);
    return tier;
}

std::shared_ptr<Server::VideoTier> Server::defaultVideoTierLocked() {
    if (!defaultVideoTier_) defaultVideoTier_ = makeVideoTier(std::nullopt, defaultVideoQuality_);
    return defaultVideoTier_;
}

// The tier of a client; an extra tier let go meanwhile is made again while there is room, else the
// client shares the default tier.
std::shared_ptr<Server::VideoTier> Server::videoTierLocked(uint64_t identity) {
    const auto assigned = videoQualityByClient_.find(identity);
    if (assigned == videoQualityByClient_.end()) return defaultVideoTierLocked();
    for (const auto& [order, tier] : extraVideoTiers_)
        if (tier->key == assigned->second) return tier;
    if (extraVideoTiers_.size() >= maxExtraVideoTiers) return defaultVideoTierLocked();
    auto tier = makeVideoTier(assigned->second, assigned->second);
    extraVideoTiers_[nextVideoTierOrder_++] = tier;
    return tier;
}

std::shared_ptr<Server::VideoTier> Server::videoTier(const std::shared_ptr<ServerClient>& client) {
    std::lock_guard guard(videoLock_);
    return videoTierLocked(client->identity);
}

std::vector<std::shared_ptr<Server::VideoTier>> Server::videoTiers() {
    std::lock_guard guard(videoLock_);
    std::vector<std::shared_ptr<VideoTier>> tiers{defaultVideoTierLocked()};
    for (const auto& [order, tier] : extraVideoTiers_)
        tiers.push_back(tier);
    return tiers;
}

std::optional<VideoQuality> Server::videoQualityFor(const nlohmann::json& capsJSON) {
    if (!videoPerDevice) return std::nullopt;
    const auto caps = VideoCaps::fromJSON(capsJSON);
    if (!caps) return std::nullopt;
    const bool hevc = VideoCodecChoice::shared().hevc() && caps->hevc;
    const VideoQuality quality = hevc ? VideoQuality::box(caps->hevc->width, caps->hevc->height, true)
                                      : VideoQuality::box(caps->maxWidth, caps->maxHeight, false);
    if (quality == defaultVideoQuality()) return std::nullopt;
    return quality;
}

// Per-device tiers are bounded: at the bound, tiers that no other client is assigned to are let go
// first; when every one is in use, the device shares the nearest tier (possibly the default).
void Server::assignVideoTier(const std::shared_ptr<ServerClient>& client, const nlohmann::json& caps) {
    std::optional<VideoQuality> quality = videoQualityFor(caps);
    const std::optional<VideoQuality> maximum = quality;
    std::vector<std::shared_ptr<VideoTier>> released;
    std::optional<std::string> line;
    {
        std::lock_guard guard(videoLock_);
        const auto current = videoQualityByClient_.find(client->identity);
        bool exists = false;
        for (const auto& [order, tier] : extraVideoTiers_)
            exists = exists || (quality && tier->key == quality);
        if (quality && !exists && extraVideoTiers_.size() >= maxExtraVideoTiers) {
            for (auto it = extraVideoTiers_.begin(); it != extraVideoTiers_.end();) {
                bool used = false;
                for (const auto& [identity, assigned] : videoQualityByClient_)
                    used = used || (identity != client->identity && it->second->key == assigned);
                if (used) {
                    ++it;
                } else {
                    released.push_back(it->second);
                    it = extraVideoTiers_.erase(it);
                }
            }
            if (extraVideoTiers_.size() >= maxExtraVideoTiers) {
                std::optional<VideoQuality> nearest;
                double best = distance(defaultVideoQuality_, *quality);
                for (const auto& [order, tier] : extraVideoTiers_) {
                    if (const double d = distance(*tier->key, *quality); d < best) {
                        best = d;
                        nearest = tier->key;
                    }
                }
                quality = nearest;
            }
        }
        if (!quality) {
            videoQualityByClient_.erase(client->identity);
        } else if (current == videoQualityByClient_.end() || current->second != *quality) {
            videoQualityByClient_[client->identity] = *quality;
            videoTierLocked(client->identity);
            const auto label = [](const VideoQuality& q) { return q.label() + (q.hevc ? " HEVC" : ""); };
            line = "video: " + client->peerLabel + " gets " + label(*quality) +
                   (*quality == *maximum ? " (its maximum)"
                                         : ", the nearest tier in use (its maximum: " + label(*maximum) + ")");
        }
    }
    for (const auto& tier : released)
        tier->streamer->stop();
    if (line) log(*line);
}

// MARK: viewers

void Server::refreshVideoViewers() {
    std::vector<std::shared_ptr<ServerClient>> viewers;
    for (const auto& [identity, client] : clients_)
        if (client->role == Role::videoViewer) viewers.push_back(client);
    {
        std::lock_guard guard(videoViewers_->lock);
        videoViewers_->members = viewers;
    }
    std::vector<uint64_t> synced;
    {
        std::lock_guard guard(syncListeners_->lock);
        for (const auto& member : syncListeners_->members)
            if (member->sync.wantsVideo) synced.push_back(member->identity);
    }

    std::vector<std::pair<std::shared_ptr<VideoTier>, bool>> changes; // tier, now running
    std::vector<std::shared_ptr<VideoTier>> released;
    {
        std::lock_guard guard(videoLock_);
        std::erase_if(videoQualityByClient_, [&](const auto& entry) { return !clients_.count(entry.first); });
        auto keyOf = [&](uint64_t identity) -> std::optional<VideoQuality> {
            const auto found = videoQualityByClient_.find(identity);
            if (found == videoQualityByClient_.end()) return std::nullopt;
            return found->second;
        };
        std::vector<std::shared_ptr<VideoTier>> tiers{defaultVideoTierLocked()};
        for (const auto& [order, tier] : extraVideoTiers_)
            tiers.push_back(tier);
        for (const auto& tier : tiers) {
            bool should = !tier->key && webrtcVideoWanted_;
            for (const auto& viewer : viewers)
                should = should || keyOf(viewer->identity) == tier->key;
            for (const uint64_t identity : synced)
                should = should || keyOf(identity) == tier->key;
            if (!should) tier->configMessage.reset();
            if (should != tier->running) changes.emplace_back(tier, should);
            tier->running = should;
        }
        // A per-device tier that nobody is assigned to any more is let go.
        for (auto it = extraVideoTiers_.begin(); it != extraVideoTiers_.end();) {
            bool used = false;
            for (const auto& [identity, assigned] : videoQualityByClient_)
                used = used || it->second->key == assigned;
            if (used || it->second->running) {
                ++it;
            } else {
                released.push_back(it->second);
                it = extraVideoTiers_.erase(it);
            }
        }
        const auto gone = [&](uint64_t identity) {
            return std::none_of(viewers.begin(), viewers.end(),
                                [&](const auto& viewer) { return viewer->identity == identity; });
        };
        std::erase_if(videoAwaitingKeyframe_, gone);
        std::erase_if(videoDroppedViewers_, gone);
        if (viewers.empty()) videoSourceMessage_.reset();
    }
    for (const auto& [tier, running] : changes) {
        if (running) {
            log("video: " + tier->name() + " viewer \u2014 starting screen capture");
            tier->streamer->start();
        } else {
            log("video: no " + tier->name() + " viewers \u2014 stopping screen capture");
            tier->streamer->stop();
        }
    }
}

void Server::welcomeVideoViewer(const std::shared_ptr<ServerClient>& client) {
    std::optional<std::string> source, config;
    {
        std::lock_guard guard(videoLock_);
        const auto tier = videoTierLocked(client->identity);
        videoAwaitingKeyframe_.insert(client->identity);
        source = videoSourceMessage_;
        config = tier->configMessage;
    }
    if (source) client->connection->send(textFrame(*source));
    if (config) client->connection->send(textFrame(*config));
}

void Server::requestVideoKeyframe(const std::shared_ptr<ServerClient>& client) {
    askForKeyframe(videoTier(client), keyframeAskIntervalMs);
}

void Server::requestVideoKeyframeFromPage(const std::shared_ptr<ServerClient>& client) {
    askForKeyframe(videoTier(client), pageKeyframeAskIntervalMs);
}

void Server::requestVideoKeyframes() {
    for (const auto& tier : videoTiers())
        askForKeyframe(tier, keyframeAskIntervalMs);
}

// Passes a keyframe request on to the tier's streamer at most once per interval; a request inside
// the interval is held and passed on at its end (once, however many came), so none is lost.
void Server::askForKeyframe(const std::shared_ptr<VideoTier>& tier, double minimumIntervalMs) {
    const double now = HostClock::nowMs();
    {
        std::lock_guard guard(videoLock_);
        const double wait = tier->lastKeyframeAskMs + minimumIntervalMs - now;
        if (wait > 0) {
            if (tier->deferredKeyframeAsk) return;
            std::weak_ptr<Server> weakServer = weak_from_this();
            std::weak_ptr<VideoTier> weakTier = tier;
            tier->deferredKeyframeAsk =
                queue_->after(std::chrono::microseconds(int64_t(wait * 1000) + 1), [weakServer, weakTier] {
                    auto server = weakServer.lock();
                    auto tier = weakTier.lock();
                    if (!server || !tier) return;
                    {
                        std::lock_guard guard(server->videoLock_);
                        tier->deferredKeyframeAsk.reset();
                        tier->lastKeyframeAskMs = HostClock::nowMs();
                    }
                    tier->streamer->requestKeyframe();
                });
            return;
        }
        tier->lastKeyframeAskMs = now;
    }
    tier->streamer->requestKeyframe();
}

void Server::selectVideoWindow(uint32_t window) {
    for (const auto& tier : videoTiers())
        tier->streamer->selectWindow(window);
}

void Server::setWebRTCVideoWanted(bool wanted) {
    std::weak_ptr<Server> weak = weak_from_this();
    queue_->async([weak, wanted] {
        auto server = weak.lock();
        if (!server) return;
        std::shared_ptr<VideoTier> tier;
        {
            std::lock_guard guard(server->videoLock_);
            server->webrtcVideoWanted_ = wanted;
            tier = server->defaultVideoTierLocked();
        }
        server->refreshVideoViewers();
        if (wanted) server->askForKeyframe(tier, keyframeAskIntervalMs);
    });
}

// MARK: frames (the tier's streamer queue)

void Server::broadcastVideo(const EncodedVideoFrame& frame, const std::shared_ptr<VideoTier>& tier) {
    std::optional<std::string> newConfig, config;
    const std::optional<std::string> built =
        frame.config ? std::optional<std::string>(configText(*frame.config)) : std::nullopt;
    {
        std::lock_guard guard(videoLock_);
        if (built && tier->configMessage != built) {
            tier->configMessage = built;
            newConfig = built;
        }
        config = tier->configMessage;
    }
    broadcastSyncVideo(frame, frame.isKeyframe ? config : std::nullopt, tier);

    std::vector<std::shared_ptr<ServerClient>> members;
    Backpressure limits;
    std::function<void(const std::shared_ptr<ServerClient>&)> evict;
    {
        std::lock_guard guard(videoViewers_->lock);
        members = videoViewers_->members;
        limits = videoViewers_->limits;
        evict = videoViewers_->onEvict;
    }
    // Each tier is judged by its own rate: a 4K device is not throttled against a 720p budget.
    if (tier->key) limits = videoLimitsFor(tier->key->bitRate);
    std::vector<std::shared_ptr<ServerClient>> viewers;
    std::set<uint64_t> awaiting, dropped;
    {
        std::lock_guard guard(videoLock_);
        for (const auto& member : members) {
            const auto found = videoQualityByClient_.find(member->identity);
            const auto key = found == videoQualityByClient_.end()
                                 ? std::nullopt
                                 : std::optional<VideoQuality>(found->second);
            if (key != tier->key) continue;
            viewers.push_back(member);
            if (videoAwaitingKeyframe_.count(member->identity)) awaiting.insert(member->identity);
            if (videoDroppedViewers_.count(member->identity)) dropped.insert(member->identity);
        }
    }
    if (viewers.empty()) return;
    if (newConfig) {
        const SharedBytes text = textFrame(*newConfig);
        for (const auto& viewer : viewers)
            viewer->connection->send(text);
    }

    const SharedBytes bytes = viewerFrame(frame);
    bool wantsKeyframe = false;
    for (const auto& viewer : viewers) {
        const bool isAwaiting = awaiting.count(viewer->identity) > 0;
        if (isAwaiting && !frame.isKeyframe) {
            // A waiting viewer gets no delta frame. One that lost frames asks for its keyframe only
            // once its socket can take one: a throttled viewer would drop it again, and each new
            // request would flood every healthy viewer with keyframes. Its throttling still counts
            // towards eviction. (Welcomes and pages ask for their own keyframes.)
            if (dropped.count(viewer->identity)) {
                const auto decision = viewer->sendState.begin(0, limits);
                if (decision == SendState::Decision::send) {
                    wantsKeyframe = true;
                    std::lock_guard guard(videoLock_);
                    videoDroppedViewers_.erase(viewer->identity);
                }
                if (decision == SendState::Decision::evict && evict) evict(viewer);
            }
            continue;
        }
        const auto decision = sendCounted(bytes, viewer, limits);
        if (decision == SendState::Decision::send) {
            if (isAwaiting) {
                std::lock_guard guard(videoLock_);
                videoAwaitingKeyframe_.erase(viewer->identity);
            }
        } else {
            std::lock_guard guard(videoLock_);
            videoAwaitingKeyframe_.insert(viewer->identity);
            videoDroppedViewers_.insert(viewer->identity);
        }
        if (decision == SendState::Decision::evict && evict) evict(viewer);
    }
    if (wantsKeyframe) askForKeyframe(tier, keyframeAskIntervalMs);
}

void Server::broadcastSyncVideo(const EncodedVideoFrame& frame, const std::optional<std::string>& config,
                                const std::shared_ptr<VideoTier>& tier) {
    if (!syncHub_->enabled()) return;
    const double stamp = frame.captureHostTimeMs;
    auto packet = std::make_shared<std::vector<uint8_t>>();
    packet->reserve(WSCodec::maxHeaderBytes + SyncWire::headerBytes + frame.avcc.size());
    WSCodec::appendHeader(*packet, WebSocketOpcode::binary, SyncWire::headerBytes + frame.avcc.size());
    SyncWire::appendHeader(*packet, SyncPacketType::video, stamp, frame.isKeyframe);
    packet->insert(packet->end(), frame.avcc.begin(), frame.avcc.end());
    const SharedBytes bytes = std::move(packet);
    const SharedBytes configFrame = config ? textFrame(*config) : nullptr;

    std::lock_guard group(syncListeners_->lock);
    tier->history.rememberVideo(stamp, bytes, frame.isKeyframe, stamp - double(syncHub_->delayMs()) - 2000);
    for (const auto& member : syncListeners_->members) {
        if (!member->sync.wantsVideo) continue;
        {
            std::lock_guard guard(videoLock_);
            // Not yet given its video welcome (config and backlog): nothing live before it.
            if (!syncVideoWelcomed_.count(member->identity)) continue;
            const auto found = videoQualityByClient_.find(member->identity);
            const auto key = found == videoQualityByClient_.end()
                                 ? std::nullopt
                                 : std::optional<VideoQuality>(found->second);
            if (key != tier->key) continue;
        }
        if (configFrame) member->connection->send(configFrame);
        {
            std::lock_guard guard(videoLock_);
            if (syncAwaitingKeyframe_.count(member->identity) && !frame.isKeyframe) continue;
        }
        const auto delivery = syncListeners_->deliver(bytes, member);
        std::lock_guard guard(videoLock_);
        if (delivery == SendState::Decision::send)
            syncAwaitingKeyframe_.erase(member->identity);
        else
            syncAwaitingKeyframe_.insert(member->identity);
    }
}

// MARK: synced video (the server's queue)

void Server::welcomeSyncViewer(const std::shared_ptr<ServerClient>& client) {
    std::lock_guard group(syncListeners_->lock);
    std::shared_ptr<VideoTier> tier;
    std::optional<std::string> config;
    {
        std::lock_guard guard(videoLock_);
        tier = videoTierLocked(client->identity);
        config = tier->configMessage;
    }
    if (config) client->connection->send(textFrame(*config));
    const auto backlog = tier->history.videoBacklog(HostClock::nowMs() - double(syncHub_->delayMs()) - 300);
    for (const auto& frame : backlog)
        client->connection->send(frame);
    std::lock_guard guard(videoLock_);
    if (backlog.empty())
        syncAwaitingKeyframe_.insert(client->identity);
    else
        syncAwaitingKeyframe_.erase(client->identity);
    syncVideoWelcomed_.insert(client->identity);
}

// While some synced listener wants video, every tier encodes in synced viewing and is asked for a
// keyframe every 2 s (dropped synced frames wait for it); then the tiers that should run are set.
void Server::refreshSyncVideo(const std::vector<std::shared_ptr<ServerClient>>& members) {
    bool anyVideo = false;
    std::set<uint64_t> current;
    for (const auto& member : members) {
        anyVideo = anyVideo || member->sync.wantsVideo;
        if (member->sync.wantsVideo) current.insert(member->identity);
    }
    {
        std::lock_guard guard(videoLock_);
        std::erase_if(syncVideoWelcomed_, [&](uint64_t identity) { return !current.count(identity); });
        std::erase_if(syncAwaitingKeyframe_, [&](uint64_t identity) { return !current.count(identity); });
        syncedViewing_ = anyVideo;
    }
    if (anyVideo != bool(syncKeyframeTimer_)) {
        if (syncKeyframeTimer_) {
            syncKeyframeTimer_->cancel();
            syncKeyframeTimer_.reset();
        } else {
            std::weak_ptr<Server> weak = weak_from_this();
            syncKeyframeTimer_ = queue_->repeating(std::chrono::seconds(2), std::chrono::seconds(2), [weak] {
                if (auto server = weak.lock()) server->requestVideoKeyframes();
            });
        }
    }
    for (const auto& tier : videoTiers())
        tier->streamer->setSyncedViewing(anyVideo);
    refreshVideoViewers();
}

// MARK: sources and errors (capture and encoder threads)

void Server::broadcastVideoSource(const VideoSourceInfo& info) {
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& window : info.windows)
        windows.push_back({{"id", window.id}, {"title", window.title}});
    nlohmann::json message = {{"type", "video-source"}, {"label", info.label}, {"windows", windows}};
    if (info.selectedWindowID) message["selected"] = *info.selectedWindowID;
    if (info.problem) message["problem"] = *info.problem;
    const std::string text = messageText(message);
    log("video source: " + Log::escape(info.label, 400) +
        (info.problem ? " \u2014 " + Log::escape(*info.problem, 400) : ""));
    {
        std::lock_guard guard(videoLock_);
        videoSourceMessage_ = text;
    }
    videoViewers_->sendTextToAll(std::vector<uint8_t>(text.begin(), text.end()));
}

void Server::reportVideoError(const std::string& text) {
    log("video: " + text);
    videoViewers_->sendTextToAll(JSONMessage::encode({{"type", "video-error"}, {"message", text}}));
}

} // namespace loftsound
