#pragma once

#include "LoftsoundCore/Sync/BroadcastMode.h"
#include "LoftsoundCore/Video/VideoQuality.h"
#include "LoftsoundCore/Wire/Backpressure.h"
#include "LoftsoundCore/Wire/BroadcastGroup.h"
#include "LoftsoundCore/Wire/Endpoint.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace loftsound {

class PixelBuffer;
class QueueTimer;
struct EncodedVideoFrame;
struct VideoSourceInfo;

// Screen video on the server ("/ws-video"): one capture and encoder per distinct quality in use
// (the default tier and a bounded set of per-device tiers), each encoded frame framed once and
// sent to the viewers of its tier under backpressure with keyframe gating, and to the synced
// listeners that want video on the shared time line. Each tier owns its viewers. It is Broadcast
// mode's video side (SyncedVideo) and reads Broadcast mode's synced listeners.
//
// Lock order: the synced listeners' group lock first, then the viewers' lock (`lock_`) briefly;
// streamer calls outside both. Tiers are let go outside `lock_`, because ending a streamer waits
// for its queue, which may be waiting for `lock_` in `deliver`.
class VideoViewers final : public Endpoint, public SyncedVideo, public std::enable_shared_from_this<VideoViewers> {
public:
    static std::shared_ptr<VideoViewers> make(std::weak_ptr<EndpointHost> host);
    ~VideoViewers() override;

    // The apps whose windows are captured (empty: the whole screen) and the per-device switch, set
    // before the server starts; every tier made later uses them.
    std::vector<std::string> appBundleIDs;
    std::atomic<bool> perDevice{false};
    // The default tier's quality (the HEVC switch decides the codec) and its viewers' limits. Any
    // thread but the server's queue's callers' locks.
    void setQuality(const VideoQuality& quality);
    VideoQuality defaultQuality();
    // The per-device tiers alive now (at most maxExtraTiers).
    size_t extraTierCount();
    static constexpr size_t maxExtraTiers = 8;
    // The limits of a tier streaming at `bitRate`: a quarter of a second of it from 6,291,456 bit/s.
    static Backpressure limitsFor(int64_t bitRate);
    static constexpr Backpressure limits{196608, 32768, 10};
    int viewerCount();

    // The WebRTC sessions want the screen: the default tier runs while they do. Any thread.
    void setWebRTCWanted(bool wanted);
    // Set before the server starts: each picture of the default tier while WebRTC wants it (the
    // tier's capture thread), and the default tier's bit rate, now and whenever it changes.
    std::function<void(const std::shared_ptr<const PixelBuffer>&)> onWebRTCImage;
    std::function<void(int64_t bitRate)> onDefaultBitRate;

    // Broadcast mode's side, on the server's queue. Broadcast mode is set before the server starts;
    // its synced listeners' group lock orders every synced delivery and is taken before the
    // viewers' own lock, never after it.
    void setBroadcastMode(std::weak_ptr<BroadcastMode> mode);
    // A synced listener's device capabilities (or none): its tier, as for a viewer's "video-caps".
    void assignTier(const std::shared_ptr<ServerClient>& client, const nlohmann::json& caps) override;
    // A synced listener that asked for video: its tier's config and backlog, then live frames.
    void welcomeSyncedViewer(const std::shared_ptr<ServerClient>& client) override;
    // The synced listeners now; the tiers that should run are set again.
    void syncedListenersChanged(const std::vector<std::shared_ptr<ServerClient>>& members) override;
    // A keyframe for the client's tier, within the tier's interval.
    void requestKeyframe(const std::shared_ptr<ServerClient>& client) override;

    std::vector<std::string> paths() const override;
    void welcome(const std::shared_ptr<ServerClient>& client, std::string_view path) override;
    bool answer(std::string_view type, const nlohmann::json& message,
                const std::shared_ptr<ServerClient>& client) override;
    void goodbye(const std::shared_ptr<ServerClient>& client) override;
    std::vector<Count> counts() override;
    void stopped() override;

private:
    struct Tier;
    struct Viewer;
    explicit VideoViewers(std::weak_ptr<EndpointHost> host);

    std::shared_ptr<Tier> makeTier(std::optional<VideoQuality> key, const VideoQuality& quality);
    std::shared_ptr<Tier> defaultTierLocked();
    std::shared_ptr<Tier> tierLocked(uint64_t identity);
    std::shared_ptr<Tier> tier(const std::shared_ptr<ServerClient>& client);
    std::vector<std::shared_ptr<Tier>> tiers();
    std::optional<VideoQuality> qualityFor(const nlohmann::json& caps);
    void refresh();
    void welcomeViewer(const std::shared_ptr<ServerClient>& client);
    void deliver(const EncodedVideoFrame& frame, const std::shared_ptr<Tier>& tier);
    void deliverSynced(const EncodedVideoFrame& frame, const std::optional<std::string>& config,
                       const std::shared_ptr<Tier>& tier);
    void sendSource(const VideoSourceInfo& info);
    void reportError(const std::string& text);
    void requestKeyframes();
    void askForKeyframe(const std::shared_ptr<Tier>& tier, double minimumIntervalMs);
    void requestKeyframeFromPage(const std::shared_ptr<ServerClient>& client);
    void selectWindow(uint32_t window);
    void sendAlive();
    void log(const std::string& line);

    const std::weak_ptr<EndpointHost> host_;
    std::weak_ptr<BroadcastMode> synced_;
    // Every "/ws-video" viewer (its count, the texts for all); each tier holds its own.
    BroadcastGroup all_{limits};
    // The server's queue's: the viewers by identity, in the order they connected.
    std::map<uint64_t, std::shared_ptr<ServerClient>> viewers_;
    std::shared_ptr<QueueTimer> aliveTimer_;
    std::shared_ptr<QueueTimer> syncKeyframeTimer_;

    // `lock_` guards every field below.
    std::mutex lock_;
    // Each viewer's delivery state, by identity (its tier holds the same).
    std::map<uint64_t, std::shared_ptr<Viewer>> states_;
    std::set<uint64_t> syncAwaitingKeyframe_;
    std::set<uint64_t> syncVideoWelcomed_; // synced listeners that had their video welcome
    bool syncedViewing_ = false;           // some synced listener wants video
    std::optional<std::string> sourceMessage_;
    bool webrtcWanted_ = false;
    VideoQuality defaultQuality_ = VideoQuality::p720;
    std::shared_ptr<Tier> defaultTier_;
    std::map<int64_t, std::shared_ptr<Tier>> extraTiers_; // by order of making
    int64_t nextTierOrder_ = 0;
    // Each client's own tier quality (absent: the default tier), viewers' and synced listeners'.
    std::map<uint64_t, VideoQuality> qualityByClient_;
};

} // namespace loftsound
