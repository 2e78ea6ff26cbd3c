#pragma once

#include "LoftsoundCore/Audio/WireFormat.h"
#include "LoftsoundCore/Sync/SyncHistory.h"
#include "LoftsoundCore/Sync/SyncLatencyStore.h"
#include "LoftsoundCore/Sync/SyncStampClock.h"
#include "LoftsoundCore/Sync/SyncWire.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

class ChunkHandOff;

// The state of Broadcast mode: on or off, the shared delay, the preferred codec, the generation, one
// listener per synced device, the per-device latencies that persist across runs, the test blips
// with their slots, the history for late joiners, the stamp clock, and an AAC encoder of its own
// (192 kb/s, on its thread "loftsound.sync.aac") that turns the synced PCM into stamped packets.
//
// Every operation is safe from any thread and holds the hub's one mutex for its field work only;
// callbacks (latency persistence, AAC emit) run without it. The server keys listeners by client id.
class SyncHub {
public:
    struct Listener {
        std::string id;
        std::string name;
        std::string codec = "pcm";
        bool video = false;
        std::optional<double> errorMs;
        std::optional<double> outputLatencyMs;
        std::optional<double> clockRttMs;
        std::optional<double> decoderShiftMs;
        std::chrono::system_clock::time_point lastReport;
        std::string deviceID;
        double latencyMs = 0;
        std::optional<double> appliedLatencyMs;
        std::optional<double> heardBehindMs;
        bool soundRunning = true;
    };
    using LatencyMap = SyncLatencyStore::Latencies;
    using LatenciesChanged = std::function<void(const LatencyMap&)>;
    // One finished AAC sync packet (header and raw AAC) and its stamp; runs on the hub's AAC queue.
    using AACEmit = std::function<void(SyncBytes packet, double stampMs)>;

    static constexpr double latencyLimitMs = 1000;
    static constexpr std::array<int64_t, 8> delayChoices{300, 500, 1000, 2000, 5000, 10000, 30000, 60000};
    static constexpr int64_t maxDelayMs = 60000;
    static constexpr int aacBitRate = 192000;
    static constexpr double keepAudioMs = 62000;
    // Devices whose latency is kept; past this, setting a new device's latency lets go of the one set
    // longest ago among the devices not connected now (pages choose their device ids).
    static constexpr size_t maxStoredDevices = 1024;

    SyncHub();
    ~SyncHub();
    SyncHub(const SyncHub&) = delete;
    SyncHub& operator=(const SyncHub&) = delete;

    // ---- Settings --------------------------------------------------------------------------------
    // Turning off also drops every listener, clears the history's PCM, AAC and video lists and drops
    // the AAC encoder (the next chunk starts a fresh one).
    void setEnabled(bool on);
    void setDelay(int64_t ms);
    // "aac" when `codec` is exactly "aac", otherwise "pcm".
    void setPreferredCodec(const std::string& codec);
    void setTesting(bool on, std::optional<std::map<std::string, int>> slotByDevice = std::nullopt);

    // Whole-value reads for the synced path (once per chunk or welcome), outside the operations.
    bool enabled() const { return enabled_.load(); }
    bool isTesting() const { return testing_.load(); }
    int64_t delayMs() const { return delayMs_.load(); }
    int64_t generation() const { return generation_.load(); }
    std::string preferredCodec() const;

    // ---- Listeners (the server's join, welcome and removal) ---------------------------------------
    // Stores a new listener under `id` (replacing one there): codec "pcm", the device's stored
    // latency (0 without one), soundRunning on, lastReport now. The name and device id are cut to
    // the page texts' bounds. Returns the stored copy.
    Listener join(const std::string& id, const std::string& name, const std::string& deviceID, bool video);
    // Each returns false when no listener has the key.
    bool setListenerVideo(const std::string& id, bool video);
    bool setListenerCodec(const std::string& id, const std::string& codec);
    // Removes the listener; returns it when there was one.
    std::optional<Listener> remove(const std::string& id);
    std::optional<Listener> listener(const std::string& id) const;
    // Copies of all listeners sorted by name (byte order, stable).
    std::vector<Listener> snapshot() const;

    // ---- Latencies -----------------------------------------------------------------------------
    // Stores `ms` (callers clamp it first; the hub clamps again, so the stored map always holds whole
    // milliseconds within the limit) for the listener's device and every connection of that device,
    // then hands the whole map to the persistence outside the lock. Returns the device id; none, with
    // nothing stored or saved, for an unknown key, a listener without a device id or a value that is
    // not finite.
    std::optional<std::string> setLatency(double ms, const std::string& id);
    double latency(const std::string& id) const;
    // Replaces the stored latencies: each passes `clampLatency`; entries that are not finite or whose
    // device id is empty or too long are left out. Connected listeners take their device's value.
    void setLatencyByDevice(const LatencyMap& latencies);
    LatencyMap latencyByDevice() const;
    // Called (outside the lock, one call at a time, newest map last) with the whole map after every
    // change by `setLatency`.
    void setOnLatenciesChanged(LatenciesChanged callback);
    // Reads the store's latencies into the hub (as `setLatencyByDevice`) and saves every later change
    // through it.
    void attachLatencyStore(std::shared_ptr<SyncLatencyStore> store);

    // Rounded to a whole millisecond (halves away from zero), then limited to ±1000; a value that is
    // not a number gives 0.
    static double clampLatency(double ms);
    static std::string label(int64_t delayMs);
    // "sync: latency of <first 8 characters of the device> set to %+.1f ms", escaped.
    static std::string latencySetLine(const std::string& deviceID, double ms);

    // ---- Messages ---------------------------------------------------------------------------------
    std::string testMessage(const std::string& id) const;
    // Grows the generation and returns the "sync-tighten" text.
    std::string tighten();
    std::string hello(const std::string& codec) const;
    // Applies a "sync-report"; returns the "applies" log line when the applied latency changed. A
    // message that is not an object is ignored with one log line.
    std::optional<std::string> report(const std::string& id, const nlohmann::json& message);
    std::optional<std::string> report(const std::string& id, const SyncWire::Report& report);

    // The priming that the hub's AAC encoder really has (read from the encoder once per process);
    // announced in the AAC hello so that a page plays AAC in step with PCM.
    static int aacPrimingFrames();

    // ---- Synced sound --------------------------------------------------------------------------------
    // Where the AAC thread hands the finished packets. Set once, before the first chunk is handed to
    // `encodeAAC` (the AAC thread reads it unlocked); until then packets are encoded and dropped.
    void setAACEmit(AACEmit emit);
    // Hands the chunk and its stamp to the AAC thread (a ChunkHandOff, as every output of the sender
    // has) and returns; there it is encoded and every finished packet is stamped and handed to the
    // emit, in order. What the thread cannot take in time (more than `aacBacklogMs` waiting) is
    // dropped.
    void encodeAAC(const PCMBuffer& chunk, double startMacMs);
    // Waits until the AAC thread has done what was handed to it (tests, orderly shutdown). Never
    // call it from the AAC thread.
    void flushAAC();
    static constexpr int64_t aacBacklogMs = 4000;

    SyncHistory& history() { return history_; }
    const SyncHistory& history() const { return history_; }
    // Used only by the thread that publishes the synced sound (the server's Broadcast output).
    SyncStampClock& stampClock() { return stampClock_; }

private:
    struct AACState;
    void resetAAC();
    void saveLatencies();
    void applyStoredLatency(const std::string& deviceID, double ms);
    std::optional<std::string> storeLatency(const std::string& deviceID, double ms);

    mutable std::mutex lock_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> testing_{false};
    std::atomic<int64_t> delayMs_{500};
    std::atomic<int64_t> generation_{0};
    std::string preferredCodec_ = "pcm";
    std::map<std::string, Listener> listeners_;
    LatencyMap latencyByDevice_;
    std::map<std::string, uint64_t> latencySetOrder_;
    uint64_t latencySerial_ = 0;
    uint64_t latencyVersion_ = 0;
    LatenciesChanged onLatenciesChanged_;
    struct TestSlots {
        int count = 0;
        std::map<std::string, int> byDevice;
    };
    std::optional<TestSlots> testSlots_;

    // Saves run one at a time, and a save never overwrites a newer map with an older one.
    std::mutex saveLock_;
    uint64_t savedVersion_ = 0;

    SyncHistory history_{keepAudioMs};
    SyncStampClock stampClock_;
    const std::shared_ptr<AACState> aac_; // its encoder touched only on the AAC thread
    std::unique_ptr<ChunkHandOff> aacHandOff_;
};

} // namespace loftsound
