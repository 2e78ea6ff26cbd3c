#include "LoftsoundCore/Viewers/VideoViewers.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Sync/SyncHistory.h"
#include "LoftsoundCore/Sync/SyncWire.h"
#include "LoftsoundCore/Video/EncodedVideoFrame.h"
#include "LoftsoundCore/Video/ScreenVideoStreamer.h"
#include "LoftsoundCore/Video/VideoCaps.h"
#include "LoftsoundCore/Video/VideoCodecChoice.h"
#include "LoftsoundCore/Video/VideoSourceInfo.h"
#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace loftsound {

// One viewer of a tier. Its flags are under the viewers' lock.
struct VideoViewers::Viewer {
    std::shared_ptr<ServerClient> client;
    // No delta frame goes to it until a keyframe has.
    bool awaitingKeyframe = true;
    // Awaiting because frames were dropped: it asks for its keyframe once its socket can take one.
    bool dropped = false;
};

struct VideoViewers::Tier {
    std::optional<VideoQuality> key; // absent: the default tier
    std::shared_ptr<ScreenVideoStreamer> streamer;
    // Below: under the viewers' lock.
    std::optional<std::string> configMessage;
    bool running = false;
    double lastKeyframeAskMs = -1e300;
    std::shared_ptr<QueueTimer> deferredKeyframeAsk;
    // Its "/ws-video" viewers, in the order they connected.
    std::vector<std::shared_ptr<Viewer>> viewers;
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

std::shared_ptr<VideoViewers> VideoViewers::make(std::weak_ptr<EndpointHost> host) {
    std::shared_ptr<VideoViewers> viewers(new VideoViewers(std::move(host)));
    std::weak_ptr<EndpointHost> weakHost = viewers->host_;
    viewers->all_.onEvict = [weakHost](const std::shared_ptr<ServerClient>& client) {
        if (auto host = weakHost.lock()) host->evict(client);
    };
    return viewers;
}

VideoViewers::VideoViewers(std::weak_ptr<EndpointHost> host) : host_(std::move(host)) {}

VideoViewers::~VideoViewers() = default;

void VideoViewers::log(const std::string& line) {
    if (auto host = host_.lock()) host->log(line);
}

// MARK: qualities and tiers

Backpressure VideoViewers::limitsFor(int64_t bitRate) {
    const int64_t high = bitRate >= 6'291'456 ? bitRate / 32 : 196'608;
    return Backpressure{high, high / 6, 10};
}

void VideoViewers::setQuality(const VideoQuality& quality) {
    const VideoQuality chosen{quality.maxWidth, quality.maxHeight, quality.bitRate,
                              VideoCodecChoice::shared().hevc()};
    {
        std::lock_guard guard(all_.lock);
        all_.limits = limitsFor(chosen.bitRate);
    }
    std::shared_ptr<Tier> tier;
    {
        // Under the lock, so that two changes reach the WebRTC side in the order they are made.
        std::lock_guard guard(lock_);
        if (onDefaultBitRate) onDefaultBitRate(chosen.bitRate);
        defaultQuality_ = chosen;
        tier = defaultTierLocked();
    }
    tier->streamer->setQuality(chosen);
}

VideoQuality VideoViewers::defaultQuality() {
    std::lock_guard guard(lock_);
    return defaultQuality_;
}

size_t VideoViewers::extraTierCount() {
    std::lock_guard guard(lock_);
    return extraTiers_.size();
}

int VideoViewers::viewerCount() {
    return int(all_.count());
}

std::shared_ptr<VideoViewers::Tier> VideoViewers::makeTier(std::optional<VideoQuality> key,
                                                           const VideoQuality& quality) {
    auto tier = std::make_shared<Tier>();
    tier->key = std::move(key);
    std::weak_ptr<VideoViewers> weakViewers = weak_from_this();
    std::weak_ptr<Tier> weakTier = tier;
    const bool extra = bool(tier->key);
    tier->streamer = ScreenVideoStreamer::make(
        appBundleIDs, quality,
        [weakViewers, weakTier](const EncodedVideoFrame& frame) {
            auto viewers = weakViewers.lock();
            auto tier = weakTier.lock();
            if (viewers && tier) viewers->deliver(frame, tier);
        },
        [weakViewers](const std::string& text) {
            if (auto viewers = weakViewers.lock()) viewers->reportError(text);
        },
        [weakViewers](const VideoSourceInfo& info) {
            if (auto viewers = weakViewers.lock()) viewers->sendSource(info);
        },
        [weakViewers, extra](const std::shared_ptr<const PixelBuffer>& image) {
            // Only the default tier feeds WebRTC.
            if (extra) return;
            auto viewers = weakViewers.lock();
            if (!viewers) return;
            bool wanted;
            {
                std::lock_guard guard(viewers->lock_);
                wanted = viewers->webrtcWanted_;
            }
            if (wanted && viewers->onWebRTCImage) viewers->onWebRTCImage(image);
        });
    if (!extra) {
        tier->streamer->setOnCadence([weakViewers](const std::string& line) {
            if (auto viewers = weakViewers.lock()) viewers->log(line);
        });
    }
    if (syncedViewing_) tier->streamer->setSyncedViewing(true);
    return tier;
}

std::shared_ptr<VideoViewers::Tier> VideoViewers::defaultTierLocked() {
    if (!defaultTier_) defaultTier_ = makeTier(std::nullopt, defaultQuality_);
    return defaultTier_;
}

// The tier of a client; an extra tier let go meanwhile is made again while there is room, else the
// client shares the default tier.
std::shared_ptr<VideoViewers::Tier> VideoViewers::tierLocked(uint64_t identity) {
    const auto assigned = qualityByClient_.find(identity);
    if (assigned == qualityByClient_.end()) return defaultTierLocked();
    for (const auto& [order, tier] : extraTiers_)
        if (tier->key == assigned->second) return tier;
    if (extraTiers_.size() >= maxExtraTiers) return defaultTierLocked();
    auto tier = makeTier(assigned->second, assigned->second);
    extraTiers_[nextTierOrder_++] = tier;
    return tier;
}

std::shared_ptr<VideoViewers::Tier> VideoViewers::tier(const std::shared_ptr<ServerClient>& client) {
    std::lock_guard guard(lock_);
    return tierLocked(client->identity);
}

std::vector<std::shared_ptr<VideoViewers::Tier>> VideoViewers::tiers() {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<Tier>> all{defaultTierLocked()};
    for (const auto& [order, tier] : extraTiers_)
        all.push_back(tier);
    return all;
}

std::optional<VideoQuality> VideoViewers::qualityFor(const nlohmann::json& capsJSON) {
    if (!perDevice) return std::nullopt;
    const auto caps = VideoCaps::fromJSON(capsJSON);
    if (!caps) return std::nullopt;
    const bool hevc = VideoCodecChoice::shared().hevc() && caps->hevc;
    const VideoQuality quality = hevc ? VideoQuality::box(caps->hevc->width, caps->hevc->height, true)
                                      : VideoQuality::box(caps->maxWidth, caps->maxHeight, false);
    if (quality == defaultQuality()) return std::nullopt;
    return quality;
}

// Per-device tiers are bounded: at the bound, tiers that no other client is assigned to are let go
// first; when every one is in use, the device shares the nearest tier (possibly the default).
void VideoViewers::assignTier(const std::shared_ptr<ServerClient>& client, const nlohmann::json& caps) {
    std::optional<VideoQuality> quality = qualityFor(caps);
    const std::optional<VideoQuality> maximum = quality;
    std::vector<std::shared_ptr<Tier>> released;
    std::optional<std::string> line;
    {
        std::lock_guard guard(lock_);
        const auto current = qualityByClient_.find(client->identity);
        bool exists = false;
        for (const auto& [order, tier] : extraTiers_)
            exists = exists || (quality && tier->key == quality);
        if (quality && !exists && extraTiers_.size() >= maxExtraTiers) {
            for (auto it = extraTiers_.begin(); it != extraTiers_.end();) {
                bool used = false;
                for (const auto& [identity, assigned] : qualityByClient_)
                    used = used || (identity != client->identity && it->second->key == assigned);
                if (used) {
                    ++it;
                } else {
                    released.push_back(it->second);
                    it = extraTiers_.erase(it);
                }
            }
            if (extraTiers_.size() >= maxExtraTiers) {
                std::optional<VideoQuality> nearest;
                double best = distance(defaultQuality_, *quality);
                for (const auto& [order, tier] : extraTiers_) {
                    if (const double d = distance(*tier->key, *quality); d < best) {
                        best = d;
                        nearest = tier->key;
                    }
                }
                quality = nearest;
            }
        }
        if (!quality) {
            qualityByClient_.erase(client->identity);
        } else if (current == qualityByClient_.end() || current->second != *quality) {
            qualityByClient_[client->identity] = *quality;
            tierLocked(client->identity);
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

// MARK: viewers (the server's queue)

std::vector<std::string> VideoViewers::paths() const {
    return {"/ws-video"};
}

// Every tier's viewers are set again from the viewers and their assignments, and the tiers that
// should run (those with a viewer, a synced listener that wants video, or, for the default tier,
// a WebRTC session that wants the screen) are started and the others stopped.
void VideoViewers::refresh() {
    std::vector<std::shared_ptr<ServerClient>> viewers;
    for (const auto& [identity, client] : viewers_)
        viewers.push_back(client);
    {
        std::lock_guard guard(all_.lock);
        all_.members = viewers;
    }
    std::vector<uint64_t> synced;
    if (auto listeners = synced_.lock()) {
        BroadcastGroup& group = listeners->group();
        std::lock_guard guard(group.lock);
        for (const auto& member : group.members)
            if (BroadcastMode::wantsVideo(*member)) synced.push_back(member->identity);
    }

    std::vector<std::pair<std::shared_ptr<Tier>, bool>> changes; // tier, now running
    std::vector<std::shared_ptr<Tier>> released;
    {
        std::lock_guard guard(lock_);
        auto keyOf = [&](uint64_t identity) -> std::optional<VideoQuality> {
            const auto found = qualityByClient_.find(identity);
            if (found == qualityByClient_.end()) return std::nullopt;
            return found->second;
        };
        std::erase_if(states_, [&](const auto& entry) { return !viewers_.count(entry.first); });
        std::vector<std::shared_ptr<Tier>> all{defaultTierLocked()};
        for (const auto& [order, tier] : extraTiers_)
            all.push_back(tier);
        for (const auto& tier : all) {
            bool should = !tier->key && webrtcWanted_;
            tier->viewers.clear();
            for (const auto& viewer : viewers) {
                if (keyOf(viewer->identity) != tier->key) continue;
                should = true;
                auto& state = states_[viewer->identity];
                if (!state) state = std::make_shared<Viewer>(Viewer{viewer});
                tier->viewers.push_back(state);
            }
            for (const uint64_t identity : synced)
                should = should || keyOf(identity) == tier->key;
            if (!should) tier->configMessage.reset();
            if (should != tier->running) changes.emplace_back(tier, should);
            tier->running = should;
        }
        // A per-device tier that nobody is assigned to any more is let go.
        for (auto it = extraTiers_.begin(); it != extraTiers_.end();) {
            bool used = false;
            for (const auto& [identity, assigned] : qualityByClient_)
                used = used || it->second->key == assigned;
            if (used || it->second->running) {
                ++it;
            } else {
                released.push_back(it->second);
                it = extraTiers_.erase(it);
            }
        }
        if (viewers.empty()) sourceMessage_.reset();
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

// The viewer's first frames: the screen's source and its tier's config, if known. It awaits a
// keyframe from here on.
void VideoViewers::welcomeViewer(const std::shared_ptr<ServerClient>& client) {
    std::optional<std::string> source, config;
    {
        std::lock_guard guard(lock_);
        const auto tier = tierLocked(client->identity);
        auto& state = states_[client->identity];
        if (!state) state = std::make_shared<Viewer>(Viewer{client});
        state->awaitingKeyframe = true;
        source = sourceMessage_;
        config = tier->configMessage;
    }
    if (source) client->connection->send(textFrame(*source));
    if (config) client->connection->send(textFrame(*config));
}

void VideoViewers::welcome(const std::shared_ptr<ServerClient>& client, std::string_view) {
    welcomeViewer(client);
    viewers_[client->identity] = client;
    refresh();
    requestKeyframe(client);
    if (!aliveTimer_) {
        auto host = host_.lock();
        if (!host) return;
        std::weak_ptr<VideoViewers> weak = weak_from_this();
        aliveTimer_ = host->queue().repeating(std::chrono::seconds(1), std::chrono::seconds(1), [weak] {
            if (auto viewers = weak.lock()) viewers->sendAlive();
        });
    }
}

// Every second, so that a page tells a still screen from a lost connection.
void VideoViewers::sendAlive() {
    const auto frame = std::make_shared<const std::vector<uint8_t>>(
        WSCodec::encode(WebSocketOpcode::text, R"({"type":"alive"})"));
    for (const auto& [identity, client] : viewers_)
        client->connection->send(frame);
}

bool VideoViewers::answer(std::string_view type, const nlohmann::json& json,
                          const std::shared_ptr<ServerClient>& client) {
    if (client->endpoint != this) return false;
    if (type == "video-keyframe") {
        {
            std::lock_guard guard(lock_);
            if (const auto found = states_.find(client->identity); found != states_.end())
                found->second->awaitingKeyframe = true;
        }
        requestKeyframeFromPage(client);
        return true;
    }
    if (type == "video-caps") {
        assignTier(client, json);
        welcomeViewer(client);
        refresh();
        requestKeyframe(client);
        return true;
    }
    if (type == "video-window") {
        const auto window = json.find("id");
        if (window != json.end() && window->is_number_integer()) {
            // Unsigned values come back as unsigned, negative ones as signed: check both ways.
            if (window->is_number_unsigned()) {
                const uint64_t value = window->get<uint64_t>();
                if (value <= std::numeric_limits<uint32_t>::max()) selectWindow(uint32_t(value));
            } else {
                const int64_t value = window->get<int64_t>();
                if (value >= 0 && value <= int64_t(std::numeric_limits<uint32_t>::max()))
                    selectWindow(uint32_t(value));
            }
        }
        return true;
    }
    return false;
}

// A viewer leaves its tier, and any client (a synced listener too) its tier assignment.
void VideoViewers::goodbye(const std::shared_ptr<ServerClient>& client) {
    bool known = viewers_.erase(client->identity) > 0;
    {
        std::lock_guard guard(lock_);
        known = qualityByClient_.erase(client->identity) > 0 || known;
    }
    if (known) refresh();
}

std::vector<Endpoint::Count> VideoViewers::counts() {
    return {{"videoViewers", viewerCount()}};
}

// The tiers end with the server's stop, as their capture and encoder threads must.
void VideoViewers::stopped() {
    viewers_.clear();
    {
        std::lock_guard guard(lock_);
        qualityByClient_.clear();
    }
    refresh();
    for (auto* timer : {&aliveTimer_, &syncKeyframeTimer_}) {
        if (*timer) (*timer)->cancel();
        timer->reset();
    }
    std::vector<std::shared_ptr<Tier>> released;
    {
        std::lock_guard guard(lock_);
        if (defaultTier_) released.push_back(std::move(defaultTier_));
        for (auto& [order, tier] : extraTiers_)
            released.push_back(std::move(tier));
        extraTiers_.clear();
    }
    for (const auto& tier : released)
        tier->streamer->stop();
}

void VideoViewers::requestKeyframe(const std::shared_ptr<ServerClient>& client) {
    askForKeyframe(tier(client), keyframeAskIntervalMs);
}

void VideoViewers::requestKeyframeFromPage(const std::shared_ptr<ServerClient>& client) {
    askForKeyframe(tier(client), pageKeyframeAskIntervalMs);
}

void VideoViewers::requestKeyframes() {
    for (const auto& tier : tiers())
        askForKeyframe(tier, keyframeAskIntervalMs);
}

// Passes a keyframe request on to the tier's streamer at most once per interval; a request inside
// the interval is held and passed on at its end (once, however many came), so none is lost.
void VideoViewers::askForKeyframe(const std::shared_ptr<Tier>& tier, double minimumIntervalMs) {
    const double now = HostClock::nowMs();
    {
        std::lock_guard guard(lock_);
        const double wait = tier->lastKeyframeAskMs + minimumIntervalMs - now;
        if (wait > 0) {
            if (tier->deferredKeyframeAsk) return;
            auto host = host_.lock();
            if (!host) return;
            std::weak_ptr<VideoViewers> weakViewers = weak_from_this();
            std::weak_ptr<Tier> weakTier = tier;
            tier->deferredKeyframeAsk = host->queue().after(
                std::chrono::microseconds(int64_t(wait * 1000) + 1), [weakViewers, weakTier] {
                    auto viewers = weakViewers.lock();
                    auto tier = weakTier.lock();
                    if (!viewers || !tier) return;
                    {
                        std::lock_guard guard(viewers->lock_);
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

void VideoViewers::selectWindow(uint32_t window) {
    for (const auto& tier : tiers())
        tier->streamer->selectWindow(window);
}

void VideoViewers::setWebRTCWanted(bool wanted) {
    auto host = host_.lock();
    if (!host) return;
    std::weak_ptr<VideoViewers> weak = weak_from_this();
    host->queue().async([weak, wanted] {
        auto viewers = weak.lock();
        if (!viewers) return;
        std::shared_ptr<Tier> tier;
        {
            std::lock_guard guard(viewers->lock_);
            viewers->webrtcWanted_ = wanted;
            tier = viewers->defaultTierLocked();
        }
        viewers->refresh();
        if (wanted) viewers->askForKeyframe(tier, keyframeAskIntervalMs);
    });
}

// MARK: frames (the tier's streamer queue)

// The tier's viewers and their states are read under one hold of the lock, and what the frame
// changed in their states is written back under one more.
void VideoViewers::deliver(const EncodedVideoFrame& frame, const std::shared_ptr<Tier>& tier) {
    std::optional<std::string> newConfig, config;
    const std::optional<std::string> built =
        frame.config ? std::optional<std::string>(configText(*frame.config)) : std::nullopt;
    struct Target {
        std::shared_ptr<Viewer> viewer;
        bool awaiting;
        bool dropped;
    };
    std::vector<Target> targets;
    {
        std::lock_guard guard(lock_);
        if (built && tier->configMessage != built) {
            tier->configMessage = built;
            newConfig = built;
        }
        config = tier->configMessage;
        targets.reserve(tier->viewers.size());
        for (const auto& viewer : tier->viewers)
            targets.push_back({viewer, viewer->awaitingKeyframe, viewer->dropped});
    }
    deliverSynced(frame, frame.isKeyframe ? config : std::nullopt, tier);
    if (targets.empty()) return;

    Backpressure limits;
    std::function<void(const std::shared_ptr<ServerClient>&)> evict;
    {
        std::lock_guard guard(all_.lock);
        limits = all_.limits;
        evict = all_.onEvict;
    }
    // Each tier is judged by its own rate: a 4K device is not throttled against a 720p budget.
    if (tier->key) limits = limitsFor(tier->key->bitRate);
    if (newConfig) {
        const SharedBytes text = textFrame(*newConfig);
        for (const auto& target : targets)
            target.viewer->client->connection->send(text);
    }

    const SharedBytes bytes = viewerFrame(frame);
    bool wantsKeyframe = false;
    // What changed, written back at the end: each viewer's new awaiting and dropped flags.
    std::vector<std::tuple<Viewer*, bool, bool>> changed;
    std::vector<std::shared_ptr<ServerClient>> evicted;
    for (const auto& target : targets) {
        const auto& viewer = target.viewer->client;
        if (target.awaiting && !frame.isKeyframe) {
            // A waiting viewer gets no delta frame. One that lost frames asks for its keyframe only
            // once its socket can take one: a throttled viewer would drop it again, and each new
            // request would flood every healthy viewer with keyframes. Its throttling still counts
            // towards eviction. (Welcomes and pages ask for their own keyframes.)
            if (target.dropped) {
                const auto decision = viewer->sendState.begin(0, limits);
                if (decision == SendState::Decision::send) {
                    wantsKeyframe = true;
                    changed.emplace_back(target.viewer.get(), true, false);
                }
                if (decision == SendState::Decision::evict) evicted.push_back(viewer);
            }
            continue;
        }
        const auto decision = sendCounted(bytes, viewer, limits);
        if (decision == SendState::Decision::send) {
            if (target.awaiting) changed.emplace_back(target.viewer.get(), false, target.dropped);
        } else {
            changed.emplace_back(target.viewer.get(), true, true);
        }
        if (decision == SendState::Decision::evict) evicted.push_back(viewer);
    }
    if (!changed.empty()) {
        std::lock_guard guard(lock_);
        for (const auto& [viewer, awaiting, dropped] : changed) {
            viewer->awaitingKeyframe = awaiting;
            viewer->dropped = dropped;
        }
    }
    if (evict)
        for (const auto& viewer : evicted)
            evict(viewer);
    if (wantsKeyframe) askForKeyframe(tier, keyframeAskIntervalMs);
}

void VideoViewers::deliverSynced(const EncodedVideoFrame& frame, const std::optional<std::string>& config,
                                 const std::shared_ptr<Tier>& tier) {
    const auto synced = synced_.lock();
    if (!synced || !synced->hub().enabled()) return;
    const double stamp = frame.captureHostTimeMs;
    auto packet = std::make_shared<std::vector<uint8_t>>();
    packet->reserve(WSCodec::maxHeaderBytes + SyncWire::headerBytes + frame.avcc.size());
    WSCodec::appendHeader(*packet, WebSocketOpcode::binary, SyncWire::headerBytes + frame.avcc.size());
    SyncWire::appendHeader(*packet, SyncPacketType::video, stamp, frame.isKeyframe);
    packet->insert(packet->end(), frame.avcc.begin(), frame.avcc.end());
    const SharedBytes bytes = std::move(packet);
    const SharedBytes configFrame = config ? textFrame(*config) : nullptr;

    BroadcastGroup& listeners = synced->group();
    std::lock_guard group(listeners.lock);
    tier->history.rememberVideo(stamp, bytes, frame.isKeyframe, stamp - double(synced->hub().delayMs()) - 2000);
    for (const auto& member : listeners.members) {
        if (!BroadcastMode::wantsVideo(*member)) continue;
        {
            std::lock_guard guard(lock_);
            // Not yet given its video welcome (config and backlog): nothing live before it.
            if (!syncVideoWelcomed_.count(member->identity)) continue;
            const auto found = qualityByClient_.find(member->identity);
            const auto key = found == qualityByClient_.end() ? std::nullopt
                                                             : std::optional<VideoQuality>(found->second);
            if (key != tier->key) continue;
        }
        if (configFrame) member->connection->send(configFrame);
        {
            std::lock_guard guard(lock_);
            if (syncAwaitingKeyframe_.count(member->identity) && !frame.isKeyframe) continue;
        }
        const auto delivery = listeners.deliver(bytes, member);
        std::lock_guard guard(lock_);
        if (delivery == SendState::Decision::send)
            syncAwaitingKeyframe_.erase(member->identity);
        else
            syncAwaitingKeyframe_.insert(member->identity);
    }
}

// MARK: synced video (the server's queue)

void VideoViewers::setBroadcastMode(std::weak_ptr<BroadcastMode> mode) {
    synced_ = std::move(mode);
}

void VideoViewers::welcomeSyncedViewer(const std::shared_ptr<ServerClient>& client) {
    const auto synced = synced_.lock();
    if (!synced) return;
    BroadcastGroup& listeners = synced->group();
    std::lock_guard group(listeners.lock);
    std::shared_ptr<Tier> tier;
    std::optional<std::string> config;
    {
        std::lock_guard guard(lock_);
        tier = tierLocked(client->identity);
        config = tier->configMessage;
    }
    if (config) client->connection->send(textFrame(*config));
    const auto backlog = tier->history.videoBacklog(HostClock::nowMs() - double(synced->hub().delayMs()) - 300);
    for (const auto& frame : backlog)
        client->connection->send(frame);
    std::lock_guard guard(lock_);
    if (backlog.empty())
        syncAwaitingKeyframe_.insert(client->identity);
    else
        syncAwaitingKeyframe_.erase(client->identity);
    syncVideoWelcomed_.insert(client->identity);
}

// While some synced listener wants video, every tier encodes in synced viewing and is asked for a
// keyframe every 2 s (dropped synced frames wait for it); then the tiers that should run are set.
void VideoViewers::syncedListenersChanged(const std::vector<std::shared_ptr<ServerClient>>& members) {
    const auto synced = synced_.lock();
    bool anyVideo = false;
    std::set<uint64_t> current;
    for (const auto& member : members) {
        const bool wants = synced && BroadcastMode::wantsVideo(*member);
        anyVideo = anyVideo || wants;
        if (wants) current.insert(member->identity);
    }
    {
        std::lock_guard guard(lock_);
        std::erase_if(syncVideoWelcomed_, [&](uint64_t identity) { return !current.count(identity); });
        std::erase_if(syncAwaitingKeyframe_, [&](uint64_t identity) { return !current.count(identity); });
        syncedViewing_ = anyVideo;
    }
    if (anyVideo != bool(syncKeyframeTimer_)) {
        if (syncKeyframeTimer_) {
            syncKeyframeTimer_->cancel();
            syncKeyframeTimer_.reset();
        } else if (auto host = host_.lock()) {
            std::weak_ptr<VideoViewers> weak = weak_from_this();
            syncKeyframeTimer_ =
                host->queue().repeating(std::chrono::seconds(2), std::chrono::seconds(2), [weak] {
                    if (auto viewers = weak.lock()) viewers->requestKeyframes();
                });
        }
    }
    for (const auto& tier : tiers())
        tier->streamer->setSyncedViewing(anyVideo);
    refresh();
}

// MARK: sources and errors (capture and encoder threads)

void VideoViewers::sendSource(const VideoSourceInfo& info) {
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
        std::lock_guard guard(lock_);
        sourceMessage_ = text;
    }
    all_.sendTextToAll(std::vector<uint8_t>(text.begin(), text.end()));
}

void VideoViewers::reportError(const std::string& text) {
    log("video: " + text);
    all_.sendTextToAll(JSONMessage::encode({{"type", "video-error"}, {"message", text}}));
}

} // namespace loftsound
