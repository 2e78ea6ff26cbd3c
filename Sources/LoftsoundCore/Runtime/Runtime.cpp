#include "LoftsoundCore/Runtime/Runtime.h"

#include "LoftsoundCore/AAC/AACEncoderWorker.h"
#include "LoftsoundCore/Audio/AudioSender.h"
#include "LoftsoundCore/Audio/ByteRing.h"
#include "LoftsoundCore/Audio/GainStage.h"
#include "LoftsoundCore/Audio/MicMonitor.h"
#include "LoftsoundCore/Audio/PCM.h"
#include "LoftsoundCore/Audio/PCMPipe.h"
#include "LoftsoundCore/Audio/TestChime.h"
#include "LoftsoundCore/Capture/AudioBridge.h"
#include "LoftsoundCore/Capture/AudioCaptureService.h"
#include "LoftsoundCore/Gala/GalaRoutes.h"
#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Server/ServerFeatures.h"
#include "LoftsoundCore/Viewers/VideoViewers.h"
#include "LoftsoundCore/Network/NetInfo.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Presence/LANPresence.h"
#include "LoftsoundCore/Presence/PresenceSystem.h"
#include "LoftsoundCore/Runtime/RuntimeRun.h"
#include "LoftsoundCore/Security/CertStore.h"
#include "LoftsoundCore/Capture/ProcessTapCapture.h"
#include "LoftsoundCore/Video/TVShape.h"
#include "LoftsoundCore/Video/VideoCodecChoice.h"
#include "LoftsoundCore/Security/PairingStore.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <span>

namespace loftsound {

namespace {

constexpr double captureSeconds = 1.0;       // the capture pipe: 192000 bytes
constexpr int64_t phoneMicRingBytes = 96000; // half a second of wire-format audio

std::string processHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace

Runtime::TLSMaterial Runtime::prepareWithCertStore(const std::vector<std::string>& ips,
                                                   const std::vector<std::string>& hostNames,
                                                   bool forceRegenerate) const {
    CertStore store(environment_.certificateDirectory);
    CertStore::Material prepared = store.prepare(ips, hostNames, forceRegenerate);
    TLSMaterial material;
    material.identity = std::move(prepared.identity);
    material.caDER = std::move(prepared.caDER);
    material.regenerated = prepared.regenerated;
    return material;
}

Runtime::Error::Error(Kind kind, const std::string& underlying)
    : std::runtime_error("could not set up pairing: " + underlying), kind_(kind) {}

Runtime::Runtime(const std::filesystem::path& supportDirectory) : Runtime(supportDirectory, Environment()) {}

Runtime::Runtime(const std::filesystem::path& supportDirectory, Environment environment)
    : environment_(std::move(environment)) {
    hostName_ = processHostName();
    outputLevel_ = std::make_shared<GainStage>();
    micLevel_ = std::make_shared<GainStage>();
    testChime_ = std::make_shared<TestChime>();
    micMonitor_ = std::make_shared<MicMonitor>();
    presence_ = environment_.presence ? std::make_unique<LANPresence>(*environment_.presence)
                                      : std::make_unique<LANPresence>();
    syncLatencyFile_ = supportDirectory / SyncLatencyFile::fileName;
    try {
        pairing_ = std::make_shared<PairingStore>(supportDirectory);
    } catch (const std::exception& error) {
        throw Error(Error::Kind::pairingSetupFailed, error.what());
    }
    lifecycle_ = std::make_unique<SerialQueue>("com.loftsound.app.lifecycle");
}

Runtime::~Runtime() {
    stop();
    lifecycle_->stop();
}

template <class Work> void Runtime::onLifecycle(Work&& work) {
    if (lifecycle_->isCurrent()) {
        work();
    } else {
        lifecycle_->sync(std::forward<Work>(work));
    }
}

void Runtime::start(const Options& options) {
    onLifecycle([&] { startOnQueue(options); });
}

void Runtime::stop() {
    onLifecycle([&] { stopOnQueue(); });
}

void Runtime::retargetProcessTap(const std::vector<uint32_t>& processes) {
    onLifecycle([&] { retargetOnQueue(processes); });
}

void Runtime::log(const std::string& line) const {
    LogHandler handler;
    {
        std::lock_guard guard(lock_);
        handler = onServerLog_;
    }
    if (handler) handler(line);
}

void Runtime::setOnServerLog(LogHandler handler) {
    std::lock_guard guard(lock_);
    onServerLog_ = std::move(handler);
}

void Runtime::setOnCaptureHealthChanged(CaptureHealthHandler handler) {
    std::lock_guard guard(lock_);
    onCaptureHealthChanged_ = std::move(handler);
}

Runtime::Options Runtime::currentOptions() const {
    std::lock_guard guard(lock_);
    return options_;
}

std::shared_ptr<Runtime::Run> Runtime::currentRun() const {
    std::lock_guard guard(lock_);
    return run_;
}

std::shared_ptr<Server> Runtime::server() const {
    auto run = currentRun();
    return run ? run->server : nullptr;
}

std::vector<LocalAddress> Runtime::addresses() const {
    std::lock_guard guard(lock_);
    return addresses_;
}

bool Runtime::hasIdentity() const {
    std::lock_guard guard(lock_);
    return hasTLS_ && bool(tls_.identity);
}

std::optional<std::vector<uint8_t>> Runtime::caDER() const {
    std::lock_guard guard(lock_);
    if (!hasTLS_) return std::nullopt;
    return tls_.caDER;
}

bool Runtime::certRegenerated() const {
    std::lock_guard guard(lock_);
    return hasTLS_ && tls_.regenerated;
}

// The start, in this order: capture always starts before the server, so no capture failure can
// occur once the server is listening. What a failed start already did stays done (options,
// addresses, TLS material, the open-access switch); everything made for the run is dropped, and a
// capture that had started is stopped first.
void Runtime::startOnQueue(const Options& options) {
    if (isRunning_) return;
    std::vector<LocalAddress> found =
        environment_.localAddresses ? environment_.localAddresses() : NetInfo::localAddresses();
    {
        std::lock_guard guard(lock_);
        options_ = options;
        addresses_ = std::move(found);
    }
    prepareTLS(options);
    pairing_->setOpenAccess(options.openAccess);

    auto pipe = std::make_shared<PCMPipe>(captureSeconds);
    auto phoneMicRing = std::make_shared<ByteRing>(phoneMicRingBytes);
    auto run = std::make_shared<Run>();
    run->phoneMic = std::make_shared<PhoneMicCounters>();
    run->server = makeServer(options, phoneMicRing, run->phoneMic, run->features);
    {
        // Holds the runtime's hooks only through `this`, which outlives every run (stop runs in
        // the destructor before anything is released).
        HAL& hal = environment_.hal ? *environment_.hal : HAL::shared();
        auto bridge = std::make_shared<AudioBridge>(pipe, phoneMicRing, hal);
        // The layer's process taps unless the environment brings its own.
        CaptureTapProvider taps =
            environment_.taps.make ? environment_.taps : ProcessTapCapture::provider(hal);
        run->capture = std::make_shared<AudioCaptureService>(
            pipe, bridge, [this](const std::string& line) { log(line); }, std::move(taps));
    }

    startCapture(*run->capture, options);
    try {
        run->server->start();
    } catch (...) {
        run->capture->stop();
        run->server->stop();
        throw;
    }

    std::shared_ptr<Server> server = run->server;
    try {
        run->aacWorker = std::make_shared<AACEncoderWorker>(
            [server](const std::vector<uint8_t>& packet) { server->audioListeners().deliverAAC(packet); },
            [server](const std::vector<uint8_t>& packet) { server->audioListeners().deliverTalk(packet); });
        run->sender = std::make_shared<AudioSender>(
            pipe, std::vector<std::shared_ptr<PCMProcessor>>{testChime_, outputLevel_, micMonitor_},
            std::vector<std::shared_ptr<PCMConsumer>>{server, run->aacWorker});
        run->aacWorker->start();
        // The requested buffer size sets the period, not the one read back below.
        run->sender->start(double(options.bufferFrames) / 48000.0 * 1000.0);
        if (options.announcesOnNetwork) presence_->start(options.hostLabel, options.httpPort);
        if (environment_.virtualDevices) run->virtualDevices = environment_.virtualDevices();
    } catch (...) {
        // Nothing of the run may stay announced or listening once the start has failed.
        presence_->stop();
        stopRun(*run);
        throw;
    }

    statsWindows_.clear();
    {
        std::lock_guard guard(lock_);
        run_ = run;
    }
    bufferFrames_ = run->capture->bridge().currentBufferFrames();
    isRunning_ = true;
    startCaptureHealthWatchdog(options);
}

void Runtime::startCapture(AudioCaptureService& capture, const Options& options) {
    AudioCaptureService::StartOptions start;
    start.source = options.captureSource;
    start.bufferFrames = options.bufferFrames;
    start.phoneMicEnabled = options.enablePhoneMic;
    start.muteCapturedApps = options.muteCapturedApps;
    capture.start(start);
}

void Runtime::prepareTLS(const Options& options) {
    if (options.disableTLS) return;
    std::vector<std::string> ips;
    for (const auto& address : addresses())
        ips.push_back(address.ip);
    std::vector<std::string> hostNames{hostName_};
    if (options.hostLabel) hostNames.push_back(*options.hostLabel + ".local");
    TLSMaterial material;
    bool ok = false;
    try {
        material = environment_.prepareTLS ? environment_.prepareTLS(ips, hostNames, options.regenerateCert)
                                           : prepareWithCertStore(ips, hostNames, options.regenerateCert);
        ok = bool(material.identity);
    } catch (const std::exception&) {
        // Serve HTTP only; the pages then offer no certificate download.
    }
    std::lock_guard guard(lock_);
    tls_ = ok ? std::move(material) : TLSMaterial{};
    hasTLS_ = ok;
}

void PhoneMicPath::operator()(std::span<const uint8_t> mono) const {
    constexpr size_t pieceSamples = 480;
    std::array<uint8_t, pieceSamples * 4> stereo;
    const GainSetting setting = level->setting();
    const bool monitoring = monitor->isEnabled();
    size_t total = 0;
    int peak = 0;
    for (size_t at = 0; at + 1 < mono.size(); at += pieceSamples * 2) {
        const size_t bytes =
            PCM::monoToStereo(mono.data() + at, std::min(mono.size() - at, pieceSamples * 2), stereo.data());
        PCM::applyGain(stereo.data(), bytes, setting.gain, setting.muted);
        ring->write(stereo.data(), int64_t(bytes));
        if (monitoring) monitor->micRing().write(stereo.data(), int64_t(bytes));
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            const int sample = int(int16_t(uint16_t(stereo[i]) | uint16_t(stereo[i + 1]) << 8));
            peak = std::max(peak, std::abs(sample));
        }
        total += bytes;
    }
    if (auto figures = counters.lock()) {
        figures->bytes += total;
        int previous = figures->peak.load();
        while (peak > previous && !figures->peak.compare_exchange_weak(previous, peak)) {
        }
    }
}

std::shared_ptr<Server> Runtime::makeServer(const Options& options,
                                            const std::shared_ptr<ByteRing>& phoneMicRing,
                                            const std::shared_ptr<PhoneMicCounters>& phoneMicCounters,
                                            ServerFeatures& features) {
    TLSIdentity identity;
    std::optional<std::vector<uint8_t>> ca;
    LogHandler logHandler;
    {
        std::lock_guard guard(lock_);
        if (hasTLS_) {
            identity = tls_.identity;
            ca = tls_.caDER;
        }
        logHandler = onServerLog_;
    }

    const PhoneMicPath onMicAudio{micLevel_, micMonitor_, phoneMicRing, phoneMicCounters};
    auto server = Server::make(options.httpPort, options.httpsPort, identity, ca, pairing_, onMicAudio);
    features = ServerFeatures::compose(server);
    server->logHandler = logHandler;
    server->printsLines = environment_.printServerLines;
    server->standardHTTPPort = environment_.standardHTTPPort;
    server->standardHTTPSPort = environment_.standardHTTPSPort;
    server->lowDataMode = options.lowDataMode;
    server->addEventRoutes(std::make_shared<GalaRoutes>(server, galaStore()));
    // Broadcast mode as the options say, with the stored latencies (their later changes are saved).
    BroadcastMode& broadcast = server->broadcastMode();
    SyncHub& hub = broadcast.hub();
    hub.setDelay(options.syncDelayMs);
    hub.setPreferredCodec(options.syncCodec);
    hub.setTesting(options.syncTesting);
    hub.attachLatencyStore(SyncLatencyFile::store(syncLatencyFile_));
    broadcast.setEnabled(options.syncEnabled);
    // Screen video: the apps whose windows are shown, the codec switch, per-device tiers and the
    // default quality (which makes the default tier; it captures only once someone watches).
    features.video->appBundleIDs = options.videoAppBundleIDs;
    VideoCodecChoice::shared().setHEVC(options.hevcVideo);
    TVShape::shared().setOn(options.tvScreen);
    features.video->perDevice = options.videoPerDevice;
    features.video->setQuality(options.videoQuality);
    return server;
}

// Stops what a run has started, in the order a stop needs; parts a failed start never made are
// skipped. The sender's and the AAC worker's threads are joined here, on the lifecycle queue: once
// this returns, no thread of the run holds the server any more, so it ends where its run is
// released, never on an audio thread after the stop has returned.
void Runtime::stopRun(Run& run) {
    if (run.server) run.server->stop();
    if (run.capture) {
        std::lock_guard guard(run.captureLock);
        run.capture->stop();
    }
    if (run.sender) run.sender->stop();
    if (run.aacWorker) run.aacWorker->stop();
    run.virtualDevices.reset();
}

void Runtime::stopOnQueue() {
    if (!isRunning_) return;
    if (captureHealthTimer_) {
        captureHealthTimer_->cancel();
        captureHealthTimer_.reset();
    }
    presence_->stop();
    if (auto run = currentRun()) stopRun(*run);
    micMonitor_->setEnabled(false);
    std::shared_ptr<Run> finished;
    {
        std::lock_guard guard(lock_);
        finished = std::move(run_);
    }
    // Released outside the lock: the last reference to the server may go with it.
    finished.reset();
    isRunning_ = false;
}

Runtime::PhoneMicFigures Runtime::phoneMicFigures() const {
    auto run = currentRun();
    if (!run) return {};
    return {run->phoneMic->bytes.load(), run->phoneMic->peak.load()};
}

} // namespace loftsound
