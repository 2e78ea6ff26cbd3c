#pragma once

#include "LoftsoundCore/Capture/CaptureHealthWatchdog.h"
#include "LoftsoundCore/Capture/CaptureSource.h"
#include "LoftsoundCore/Capture/CaptureTap.h"
#include "LoftsoundCore/Network/LocalAddress.h"
#include "LoftsoundCore/Runtime/RuntimeStats.h"
#include "LoftsoundCore/Runtime/SyncLatencyFile.h"
#include "LoftsoundCore/Security/TLSIdentity.h"
#include "LoftsoundCore/Sync/SyncMeasurement.h"
#include "LoftsoundCore/Video/VideoQuality.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace loftsound {

class AACEncoderWorker;
class AudioCaptureService;
class AudioSender;
class ByteRing;
class GainStage;
class GalaStore;
class HAL;
class LANPresence;
class MDNSHostAlias;
class MicMonitor;
class PairingStore;
class PCMPipe;
class QueueTimer;
class SerialQueue;
class Server;
struct ServerFeatures;
class TestChime;
struct PhoneMicCounters;
struct PresenceSystem;

// The engine facade. The application shell makes exactly one at launch, with the edition's support
// folder, and keeps it for the life of the process: it starts the engine with one Options record,
// stops it, restarts it (stop, then start with the new record), re-attaches a per-app capture and
// reads the live figures.
//
// Made once, for the runtime's whole life: the pairing store, the two gain stages, the test chime,
// the microphone monitor and the network presence (so a restart keeps gains, mutes, a queued chime,
// the pairing code and the trusted devices). Made at every start and dropped by stop: the capture
// pipe, the phone-microphone ring, the server, the capture service, the AAC worker and the sender.
//
// Threads: start, stop, re-attach and the capture watchdog's steps all run on the runtime's
// lifecycle queue ("com.loftsound.app.lifecycle"), one at a time; called from any other thread they
// wait for their turn there. The live controls and the statistics may be called from any thread.
class Runtime {
public:
    using VideoQuality = loftsound::VideoQuality;

    struct Options {
        uint16_t httpPort = 7788;
        uint16_t httpsPort = 7789;
        uint32_t bufferFrames = 256; // preferred device buffer; also the sender's period
        bool regenerateCert = false;
        bool disableTLS = false;
        CaptureSource captureSource = CaptureSource::wholeMachine();
        bool muteCapturedApps = false;
        bool enablePhoneMic = false; // play the phone-microphone ring into the virtual microphone
        std::vector<std::string> videoAppBundleIDs;
        bool tvScreen = false;
        bool hevcVideo = false;
        bool videoPerDevice = false;
        bool lowDataMode = false;
        std::optional<std::string> hostLabel = std::string("loftsound");
        bool announcesOnNetwork = true;
        bool openAccess = false;
        VideoQuality videoQuality;
        bool syncEnabled = false;
        int syncDelayMs = 500;
        std::string syncCodec = "pcm";
        bool syncTesting = false;
    };

    using Stats = RuntimeStats;
    using StatsReader = RuntimeStatsWindows::ReaderID;
    using LogHandler = std::function<void(const std::string&)>;
    using CaptureHealthHandler = std::function<void(const CaptureHealthAction&)>;

    // The HTTPS material of one start.
    struct TLSMaterial {
        TLSIdentity identity; // empty: none
        std::vector<uint8_t> caDER;
        bool regenerated = false;
    };
    // Prepares (or loads) the certificates for these addresses and host names; throws on failure.
    using TLSPreparer =
        std::function<TLSMaterial(const std::vector<std::string>& ips,
                                  const std::vector<std::string>& hostNames, bool forceRegenerate)>;

    // What the runtime takes from the machine; tests replace pieces.
    struct Environment {
        // The audio hardware layer of the virtual devices (the process-wide one when absent).
        HAL* hal = nullptr;
        // Process taps (the hardware layer's when absent).
        CaptureTapProvider taps;
        // Certificate preparation. Absent: the certificate store in `certificateDirectory` (its
        // default data folder when that is absent too).
        TLSPreparer prepareTLS;
        std::optional<std::filesystem::path> certificateDirectory;
        // The presence's avahi client and host facts; absent: the live system.
        std::shared_ptr<PresenceSystem> presence;
        // The local address list (`NetInfo::localAddresses` when absent).
        std::function<std::vector<LocalAddress>()> localAddresses;
        // The interface whose address `currentIP` prefers (the default route's when absent).
        std::function<std::optional<std::string>()> preferredInterface;
        // Shows the virtual devices to other apps for one run (the sound server's "Loftsound" output
        // and "Loftsound Mic" input); what it returns is held until the run stops. Absent: nothing.
        std::function<std::shared_ptr<void>()> virtualDevices;
        // Standard ports the server also tries (80 and 443 on a real machine).
        std::optional<uint16_t> standardHTTPPort = 80;
        std::optional<uint16_t> standardHTTPSPort = 443;
        // The servers' lines also on standard output (see Server::printsLines).
        bool printServerLines = true;
    };

    class Error : public std::runtime_error {
    public:
        enum class Kind { pairingSetupFailed };
        Error(Kind kind, const std::string& underlying);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // Throws Error(pairingSetupFailed) when the pairing store cannot be set up in `supportDirectory`.
    // Starts nothing, opens no device and reads no other file.
    explicit Runtime(const std::filesystem::path& supportDirectory);
    Runtime(const std::filesystem::path& supportDirectory, Environment environment);
    // Stops a running engine (nothing of a run may outlive the object that owns it).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the engine; does nothing while running. Throws the error that ended the start (a
    // capture error or the server's); the shell shows "Failed to start: " + its text. A failed
    // start leaves nothing of the run running.
    void start(const Options& options);
    // Stops the engine; does nothing while stopped.
    void stop();
    // The options of the latest start, with the live changes made since.
    Options options() const { return currentOptions(); }
    // Re-aims a per-app capture at relaunched processes; failures are logged, not thrown.
    void retargetProcessTap(const std::vector<uint32_t>& processes);

    // Read-only state.
    PairingStore& pairing() { return *pairing_; }
    std::shared_ptr<PairingStore> pairingStore() const { return pairing_; }
    std::vector<LocalAddress> addresses() const;
    const std::string& hostName() const { return hostName_; }
    bool hasIdentity() const;
    std::optional<std::vector<uint8_t>> caDER() const;
    bool certRegenerated() const;
    uint32_t bufferFrames() const { return bufferFrames_.load(); }
    bool isRunning() const { return isRunning_.load(); }
    const std::filesystem::path& syncLatencyFile() const { return syncLatencyFile_; }

    // Set after construction, before the first start; the server of a run takes the values they
    // have when it is built. Called from many threads.
    void setOnServerLog(LogHandler handler);
    void setOnCaptureHealthChanged(CaptureHealthHandler handler);
    // The event edition's store (absent in the standard edition, and by default): the shell sets
    // it once, before the first start, and every server built afterwards serves the event routes
    // from it. Called from any thread.
    void setGalaStore(std::shared_ptr<GalaStore> store);
    std::shared_ptr<GalaStore> galaStore() const;

    // Gains, mutes, monitor and chime: work whether running or not and survive restarts.
    float outputGain() const;
    void setOutputGain(float gain); // NaN and infinities are refused (the gain stays)
    bool outputMuted() const;
    void setOutputMuted(bool muted);
    float micGain() const;
    void setMicGain(float gain);
    bool micMuted() const;
    void setMicMuted(bool muted);
    bool isMicMonitorRunning() const;
    void startMicMonitor();
    void stopMicMonitor();
    // Queues the chime (running engine only); one still playing starts again from its beginning.
    void playTestTone();

    // Broadcast mode. Each setter updates the options, so the next start uses the value, and applies
    // it to the running server's sync hub at once.
    void setSync(bool enabled);
    void setSyncDelay(int ms);
    void setSyncCodec(const std::string& codec);
    void syncTighten();
    void setSyncLatency(double ms, const std::string& listenerID);
    void setSyncTest(bool testing);
    bool isSyncTesting() const;
    // Auto-sync through this computer's microphone (the hardware layer of the environment). Returns
    // at once; `progress` ("Listening…", "Checking…") and `done` run on the calibration's thread.
    // Without a server `done` gets "No device is playing synced sound" at once, on this thread;
    // with one, the server's measurements or its error.
    using SyncProgress = std::function<void(const std::string&)>;
    using SyncCalibrationDone = std::function<void(std::vector<SyncMeasurement>, std::exception_ptr)>;
    void calibrateSync(SyncProgress progress, SyncCalibrationDone done);
    // One synced device as the interface lists it, with what the device last reported.
    struct SyncListener {
        std::string id;
        std::string name;
        std::optional<std::string> deviceID;
        double latencyMs = 0;
        std::optional<double> heardBehindMs{};
        std::string codec = "pcm";
        bool video = false;
        std::optional<double> errorMs{};
        std::optional<double> outputLatencyMs{};
        std::optional<double> clockRttMs{};
        // The latency the device says it applies; another value than `latencyMs` while it catches up.
        std::optional<double> appliedLatencyMs{};
        // False while the device's page waits for a tap before it can play.
        bool soundRunning = true;
        bool operator==(const SyncListener&) const = default;
    };
    // The synced devices sorted by name (stable); empty without a server.
    std::vector<SyncListener> syncListeners() const;
    static void sortByName(std::vector<SyncListener>& listeners);

    // Video and low data.
    void setLowDataMode(bool on);
    void setVideoQuality(const VideoQuality& quality);

    // Addresses and links.
    uint16_t httpPort() const;
    uint16_t httpsPort() const;
    std::string preferredHost() const;
    // The presence's ".local" alias; absent before the first announcing start.
    std::shared_ptr<MDNSHostAlias> hostAlias() const;
    // "" when the standard port of that scheme is served, else ":" + the port.
    std::string linkPortSuffix(bool tls) const;
    // The first address on the preferred interface, else the first address, else absent; the
    // interfaces are listed afresh on every call.
    std::optional<std::string> currentIP() const;

    // Statistics. Absent unless a run is going on. Each reader's figures cover the time since that
    // reader's previous call, whatever other readers do in between; `currentStats()` without a
    // reader is the default reader.
    StatsReader addStatsReader();
    std::optional<Stats> currentStats(StatsReader reader = RuntimeStatsWindows::defaultReader);

    // Figures of the phone-microphone path, for diagnostics and tests: the bytes written into the
    // run's phone-microphone ring since the start, and the largest absolute sample among them.
    struct PhoneMicFigures {
        uint64_t bytes = 0;
        int peak = 0;
    };
    PhoneMicFigures phoneMicFigures() const;
    // The run's server (absent while stopped), for the event routes and diagnostics.
    std::shared_ptr<Server> server() const;

private:
    struct Run;

    void startOnQueue(const Options& options);
    void stopOnQueue();
    static void stopRun(Run& run);
    void retargetOnQueue(const std::vector<uint32_t>& processes);
    template <class Work> void onLifecycle(Work&& work);
    void prepareTLS(const Options& options);
    TLSMaterial prepareWithCertStore(const std::vector<std::string>& ips,
                                     const std::vector<std::string>& hostNames, bool forceRegenerate) const;
    std::shared_ptr<Server> makeServer(const Options& options, const std::shared_ptr<ByteRing>& phoneMicRing,
                                       const std::shared_ptr<PhoneMicCounters>& phoneMicCounters,
                                       ServerFeatures& features);
    void startCapture(AudioCaptureService& capture, const Options& options);
    void startCaptureHealthWatchdog(const Options& options);
    void tickCaptureHealth();
    void log(const std::string& line) const;
    Options currentOptions() const;
    std::shared_ptr<Run> currentRun() const;

    // Made once.
    std::filesystem::path syncLatencyFile_;
    std::string hostName_;
    Environment environment_;
    std::shared_ptr<PairingStore> pairing_;
    std::shared_ptr<GainStage> outputLevel_;
    std::shared_ptr<GainStage> micLevel_;
    std::shared_ptr<TestChime> testChime_;
    std::shared_ptr<MicMonitor> micMonitor_;
    std::unique_ptr<LANPresence> presence_;
    RuntimeStatsWindows statsWindows_;

    // Guards the fields below it: written on the lifecycle queue, read from any thread.
    mutable std::mutex lock_;
    Options options_;
    std::vector<LocalAddress> addresses_;
    TLSMaterial tls_;
    bool hasTLS_ = false;
    std::shared_ptr<Run> run_;
    LogHandler onServerLog_;
    CaptureHealthHandler onCaptureHealthChanged_;
    std::shared_ptr<GalaStore> galaStore_;

    std::atomic<bool> isRunning_{false};
    std::atomic<uint32_t> bufferFrames_{0};

    // Watchdog state: the lifecycle queue only.
    CaptureHealthWatchdog captureHealthWatchdog_;
    std::shared_ptr<QueueTimer> captureHealthTimer_;

    // Last member: its thread stops first when the runtime goes, while everything above still exists.
    std::unique_ptr<SerialQueue> lifecycle_;
};

} // namespace loftsound
