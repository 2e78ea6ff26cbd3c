#pragma once

#include "LoftsoundCore/Audio/ChunkHandOff.h"
#include "LoftsoundCore/Audio/PCM.h"
#include "LoftsoundCore/Audio/SoundOutput.h"
#include "LoftsoundCore/Sync/SyncHub.h"
#include "LoftsoundCore/Sync/SyncMeasurement.h"
#include "LoftsoundCore/Wire/Backpressure.h"
#include "LoftsoundCore/Wire/BroadcastGroup.h"
#include "LoftsoundCore/Wire/Endpoint.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

class SyncCalibrationRoom;
class SyncCalibrationTask;

// What the video side does for Broadcast mode's synced listeners (those that asked for video see
// the screen in step with the sound). Called on the server's queue.
class SyncedVideo {
public:
    virtual ~SyncedVideo() = default;
    // A synced listener's device capabilities (or none): its video tier.
    virtual void assignTier(const std::shared_ptr<ServerClient>& client, const nlohmann::json& caps) = 0;
    // A synced listener that asked for video: its tier's config and backlog, then live frames.
    virtual void welcomeSyncedViewer(const std::shared_ptr<ServerClient>& client) = 0;
    // The synced listeners now (the group's members).
    virtual void syncedListenersChanged(const std::vector<std::shared_ptr<ServerClient>>& members) = 0;
    // A keyframe soon for a synced listener that asked for video.
    virtual void requestKeyframe(const std::shared_ptr<ServerClient>& client) = 0;
};

// Broadcast mode and auto-sync as an endpoint of the server: the "/ws-sync" listeners and their
// group, each one's membership, the welcomes with their backlog, the sync-* messages, the
// latencies, the test blips and the calibration session. Every captured chunk is stamped on the
// host clock and published to the synced listeners of its codec; a joining device gets its hello
// and the backlog of the last delay + 300 ms, then the live packets, with nothing missed and
// nothing twice. The sender's sound reaches it on its output thread, "loftsound.bcast", while
// Broadcast mode is on.
//
// Lock order: the welcome lock, then the group's lock, then (briefly, one at a time) the hub's
// lock, a history's lock or a client's SendState lock. The publishing thread takes only the
// group's.
class BroadcastMode final : public Endpoint, public SoundOutput, public std::enable_shared_from_this<BroadcastMode> {
public:
    explicit BroadcastMode(std::weak_ptr<EndpointHost> host);
    ~BroadcastMode() override;

    // One synced listener's state, kept by this endpoint in the client's slot. `codec`,
    // `decodableCodecs`, `wantsVideo` and `welcomed` are guarded by the group's lock; the rest
    // belongs to the server's queue.
    struct Membership {
        std::string codec = "pcm";
        std::vector<std::string> decodableCodecs{"pcm"};
        bool wantsVideo = false;
        bool welcomed = false;
        std::chrono::system_clock::time_point diagnosticsLoggedAt =
            std::chrono::system_clock::time_point::min();
    };

    // The answer to "/ws-sync" while Broadcast mode is off, fixed by the pages.
    static constexpr std::string_view conflictAnswer =
        "HTTP/1.1 409 Conflict\r\nContent-Length: 8\r\nConnection: close\r\n\r\nsync off";
    // The group's limits.
    static constexpr Backpressure limits{67108864, 16777216, 30};

    // The video side, set before the server starts.
    void setSyncedVideo(std::weak_ptr<SyncedVideo> video);

    SyncHub& hub() { return *hub_; }
    const std::shared_ptr<SyncHub>& sharedHub() const { return hub_; }
    // The synced listeners (welcomed "/ws-sync" clients), as the video side reaches them.
    BroadcastGroup& group() { return group_; }
    // Whether a member asked for video; with the group's lock held.
    static bool wantsVideo(const ServerClient& member);
    int listenerCount() { return int(group_.count()); }

    // Called by the runtime and auto-sync on their own threads, never on the server's queue.
    // Turning it off removes every "/ws-sync" client; a delay or codec change welcomes every
    // synced listener again (new hello and backlog), one at a time, so the publishing thread never
    // waits for more than one listener's welcome.
    void setEnabled(bool on);
    void setDelay(int64_t ms);
    void setCodec(const std::string& codec);
    void tighten();
    // Clamped to a whole millisecond within ±1000, stored for the listener's device and sent to
    // every connection of that device; nothing happens for a listener without a device id.
    void setLatency(double ms, const std::string& listenerID);
    // The runtime's switch, which logs; auto-sync's switch with its slots, which does not.
    void setTest(bool on);
    void setTest(bool on, std::optional<std::map<std::string, int>> slotByDevice);

    // Auto-sync (BroadcastMode+Calibration.cpp): measures every synced device through `room` (the
    // computer's microphone when absent) on a thread of its own and corrects its latency. Returns at
    // once; `progress` ("Listening…", "Checking…") and `done` (the last pass's measurements, or the
    // error: RoomMicrophone::Failure or SyncCalibrationError) run on the calibration's thread. One
    // at a time: another call meanwhile gets SyncCalibrationError::busy, and one after the stop
    // noListeners, from `done` at once on the calling thread. A stop cancels the calibration and
    // waits for it to end with the test blips off.
    using Progress = std::function<void(const std::string&)>;
    using CalibrationDone = std::function<void(std::vector<SyncMeasurement>, std::exception_ptr)>;
    void calibrate(Progress progress, CalibrationDone done,
                   std::shared_ptr<SyncCalibrationRoom> room = nullptr);
    bool isCalibrating();

    // The sender's sound (the real-time sender thread): handed to the output's thread, with the
    // time it was handed over at, while Broadcast mode is on.
    void consume(const PCMBuffer& chunk, double capturedAtMs) override;
    // The synced path: each captured chunk with the host time it was drained at, on the thread
    // that publishes the synced sound (the output's).
    void broadcastSync(const PCMBuffer& chunk, double drainHostMs);

    std::vector<std::string> paths() const override;
    std::optional<std::string> refusal(std::string_view path) override;
    void welcome(const std::shared_ptr<ServerClient>& client, std::string_view path) override;
    bool answer(std::string_view type, const nlohmann::json& message,
                const std::shared_ptr<ServerClient>& client) override;
    void goodbye(const std::shared_ptr<ServerClient>& client) override;
    void stopping() override;
    void stopped() override;

    // One server log line, through the host. Any thread but a real-time one.
    void log(const std::string& line);

private:
    static Membership& membership(const ServerClient& client);

    void publishSync(const SharedBytes& frame, const std::string& codec, double macMs);
    void welcomeSyncListener(const std::shared_ptr<ServerClient>& client, bool onlyIfMember);
    void welcomeAllSyncListeners();
    void answerSyncReference(const std::shared_ptr<ServerClient>& client);
    void restartSyncTimeline();
    void refreshSyncListeners();
    void removeSyncListener(const std::shared_ptr<ServerClient>& client);
    void joinSync(const std::shared_ptr<ServerClient>& client, const nlohmann::json& json);
    void logSyncDiagnostics(const std::shared_ptr<ServerClient>& client, const nlohmann::json& json);
    void cancelSyncCalibration();

    const std::weak_ptr<EndpointHost> host_;
    std::weak_ptr<SyncedVideo> video_;
    const std::shared_ptr<SyncHub> hub_ = std::make_shared<SyncHub>();
    BroadcastGroup group_{limits};
    // The server's queue's: every "/ws-sync" client by identity (the order of connecting).
    std::map<uint64_t, std::shared_ptr<ServerClient>> clients_;

    // Serialises welcomes and test switches; taken before the group's lock, never by the publishing thread.
    std::mutex syncWelcomeLock_;
    // Listeners being welcomed: their live packets wait here (under the group's lock) while
    // their hello and backlog are handed over outside it.
    std::map<uint64_t, std::vector<SharedBytes>> syncWelcoming_;
    // Set when Broadcast mode is switched on: the publishing thread starts a fresh time line.
    std::atomic<bool> syncTimelineStale_{true};
    bool syncAACEmitSet_ = false; // the publishing thread's: the hub's AAC emit is set
    // Clients with a reference packet not yet taken by their socket: one at a time each.
    std::mutex syncReferenceLock_;
    std::set<uint64_t> syncReferenceOutstanding_;

    // Auto-sync: the calibration running now, if any.
    std::mutex syncCalibrationLock_;
    std::shared_ptr<SyncCalibrationTask> syncCalibration_;
    uint64_t syncCalibrationNumber_ = 0;
    bool syncCalibrationClosed_ = false; // set by stop: no calibration starts any more

    ChunkHandOff& handOff() override { return output_; }
    // Last, so that it is destroyed first: its thread has ended before anything it publishes to.
    ChunkHandOff output_;
};

} // namespace loftsound
