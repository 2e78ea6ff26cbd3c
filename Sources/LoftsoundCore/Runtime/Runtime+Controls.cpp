/*
 * Reads and changes a runtime that may be running or stopped. Gains, mutes and the mic monitor
 * belong to objects made with the runtime, so they work without a run. Settings kept in the
 * options are written under lock_ and then, with the lock released, passed to the current run if
 * there is one. linkPortSuffix asks the live server first and falls back to the options.
 */
#include "LoftsoundCore/Runtime/Runtime.h"

#include "LoftsoundCore/Audio/GainStage.h"
#include "LoftsoundCore/Audio/MicMonitor.h"
#include "LoftsoundCore/Audio/TestChime.h"
#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Viewers/VideoViewers.h"
#include "LoftsoundCore/Network/NetInfo.h"
#include "LoftsoundCore/Presence/LANPresence.h"
#include "LoftsoundCore/Runtime/RuntimeRun.h"
#include "LoftsoundCore/Sync/SyncCalibration.h"

#include <algorithm>
#include <cmath>

namespace loftsound {

namespace {

// The gain scales samples that are then converted back to integers: NaN or an infinity would make
// that conversion undefined.
bool isUsableGain(float gain) {
    return std::isfinite(gain);
}

} // namespace

// makeServer reads the store while a run is being made, so a store set during a run reaches the
// routes of the next one.
void Runtime::setGalaStore(std::shared_ptr<GalaStore> store) {
    std::lock_guard guard(lock_);
    galaStore_ = std::move(store);
}

std::shared_ptr<GalaStore> Runtime::galaStore() const {
    std::lock_guard guard(lock_);
    return galaStore_;
}

float Runtime::outputGain() const {
    return outputLevel_->setting().gain;
}
bool Runtime::outputMuted() const {
    return outputLevel_->setting().muted;
}
float Runtime::micGain() const {
    return micLevel_->setting().gain;
}
bool Runtime::micMuted() const {
    return micLevel_->setting().muted;
}

// Each write changes one value of the stage's setting in one locked step.
void Runtime::setOutputGain(float gain) {
    // A refused value leaves the previous gain in place; zero and negative numbers pass.
    if (!isUsableGain(gain)) return;
    outputLevel_->setGain(gain);
}

void Runtime::setOutputMuted(bool muted) {
    outputLevel_->setMuted(muted);
}

void Runtime::setMicGain(float gain) {
    if (!isUsableGain(gain)) return;
    micLevel_->setGain(gain);
}

void Runtime::setMicMuted(bool muted) {
    micLevel_->setMuted(muted);
}

bool Runtime::isMicMonitorRunning() const {
    return micMonitor_->isEnabled();
}
// Stopping a run switches the monitor off, so it has to be enabled again for the next one.
void Runtime::startMicMonitor() {
    micMonitor_->setEnabled(true);
}
void Runtime::stopMicMonitor() {
    micMonitor_->setEnabled(false);
}

void Runtime::playTestTone() {
    // The chime is one of the sender's processors, and a sender exists only within a run.
    if (!isRunning_) return;
    testChime_->play();
}

// The locked block ends before server() is called, because that takes lock_ too. The returned
// pointer keeps the server alive if a stop runs meanwhile. A value set here lasts until the next
// start, which replaces all the options with those it is given.
void Runtime::setSync(bool enabled) {
    {
        std::lock_guard guard(lock_);
        options_.syncEnabled = enabled;
    }
    if (auto running = server()) running->broadcastMode().setEnabled(enabled);
}

// A delay or codec change welcomes every synced device again, on this thread.
void Runtime::setSyncDelay(int ms) {
    {
        std::lock_guard guard(lock_);
        options_.syncDelayMs = ms;
    }
    if (auto running = server()) running->broadcastMode().setDelay(ms);
}

void Runtime::setSyncCodec(const std::string& codec) {
    {
        std::lock_guard guard(lock_);
        options_.syncCodec = codec;
    }
    if (auto running = server()) running->broadcastMode().setCodec(codec);
}

// Neither is kept in the options: without a server there is nobody to tighten or to give a latency.
void Runtime::syncTighten() {
    if (auto running = server()) running->broadcastMode().tighten();
}

void Runtime::setSyncLatency(double ms, const std::string& listenerID) {
    if (auto running = server()) running->broadcastMode().setLatency(ms, listenerID);
}

void Runtime::setSyncTest(bool testing) {
    {
        std::lock_guard guard(lock_);
        options_.syncTesting = testing;
    }
    if (auto running = server()) running->broadcastMode().setTest(testing);
}

bool Runtime::isSyncTesting() const {
    std::lock_guard guard(lock_);
    return options_.syncTesting;
}

// Without a server, done runs on the caller's thread before this returns, with an empty result and
// a noListeners error, and progress is not called.
void Runtime::calibrateSync(SyncProgress progress, SyncCalibrationDone done) {
    auto running = server();
    if (!running) {
        if (done)
            done({}, std::make_exception_ptr(SyncCalibrationError(SyncCalibrationError::Kind::noListeners)));
        return;
    }
    auto room = std::make_shared<HostCalibrationRoom>(environment_.hal ? *environment_.hal : HAL::shared());
    running->broadcastMode().calibrate(std::move(progress), std::move(done), std::move(room));
}

std::vector<Runtime::SyncListener> Runtime::syncListeners() const {
    auto running = server();
    if (!running) return {};
    std::vector<SyncListener> listeners;
    for (const auto& one : running->broadcastMode().hub().snapshot()) {
        listeners.push_back({one.id, one.name, std::nullopt, one.latencyMs, one.heardBehindMs, one.codec,
                             one.video, one.errorMs, one.outputLatencyMs, one.clockRttMs,
                             one.appliedLatencyMs, one.soundRunning});
        // The hub marks an unknown device with an empty ID; here it stays absent instead.
        if (!one.deviceID.empty()) listeners.back().deviceID = one.deviceID;
    }
    sortByName(listeners);
    return listeners;
}

// The sort is stable, so listeners with equal names keep the hub's order. Names compare byte by
// byte: "Zoe" comes before "anna".
void Runtime::sortByName(std::vector<SyncListener>& listeners) {
    std::stable_sort(listeners.begin(), listeners.end(),
                     [](const SyncListener& a, const SyncListener& b) { return a.name < b.name; });
}

void Runtime::setLowDataMode(bool on) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(lock_);
        options_.lowDataMode = on;
        // Copying the pointer keeps the run and its server alive after the lock is released, even
        // if a stop clears run_ in between.
        run = run_;
    }
    if (run && run->server) run->server->lowDataMode = on;
}

void Runtime::setVideoQuality(const VideoQuality& quality) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(lock_);
        options_.videoQuality = quality;
        run = run_;
    }
    if (run && run->features.video) run->features.video->setQuality(quality);
}

uint16_t Runtime::httpPort() const {
    std::lock_guard guard(lock_);
    return options_.httpPort;
}

uint16_t Runtime::httpsPort() const {
    std::lock_guard guard(lock_);
    return options_.httpsPort;
}

std::string Runtime::preferredHost() const {
    return presence_->preferredHost();
}
std::shared_ptr<MDNSHostAlias> Runtime::hostAlias() const {
    return presence_->hostAlias();
}

// The result is meant to follow a host in a link: empty when the server is up on the scheme's
// standard port, otherwise a colon and the port, such as ":8080". A live server's own port takes
// precedence over the one in the options.
std::string Runtime::linkPortSuffix(bool tls) const {
    auto run = currentRun();
    if (run && run->server) {
        if (tls ? run->server->standardHTTPSUp() : run->server->standardHTTPUp()) return "";
        return ":" + std::to_string(tls ? run->server->httpsPort() : run->server->httpPort());
    }
    return ":" + std::to_string(tls ? httpsPort() : httpPort());
}

// Looks the addresses up on each call rather than using the list stored at start, so it follows
// network changes during a run. Each environment function replaces its NetInfo counterpart
// independently of the other.
std::optional<std::string> Runtime::currentIP() const {
    const std::vector<LocalAddress> addresses =
        environment_.localAddresses ? environment_.localAddresses() : NetInfo::localAddresses();
    const std::optional<std::string> preferred =
        environment_.preferredInterface ? environment_.preferredInterface() : NetInfo::preferredInterface();
    return NetInfo::preferredAddress(addresses, preferred);
}

} // namespace loftsound
