/*
 * Adapts the models' calls to the runtime, its pairing store and the runner. State reads, live
 * controls and pairing calls go straight through to the runtime, while starting, stopping and
 * retargeting go to the runner, which queues them. Work is added in three places: a statistics
 * reader of its own, the hop of calibration callbacks to the main thread, and the choice of parts
 * for the pairing link. That link function uses just the abstract engine, so it works with a fake
 * as well.
 */
#include "LoftsoundMacKit/Models/ModelEngine.h"
#include "LoftsoundMacKit/App/PairingPrintout.h"

#include "LoftsoundMacKit/App/RuntimeRunner.h"

namespace loftsound {

// Both objects are held by reference and must outlive the facade. The reader is registered once
// here and handed to every stats() call, which keeps this facade's window apart from those of
// other readers.
RuntimeEngine::RuntimeEngine(Runtime& runtime, RuntimeRunner& runner)
    : runtime_(runtime), runner_(runner), statsReader_(runtime.addStatsReader()) {}

bool RuntimeEngine::isRunning() const {
    return runtime_.isRunning();
}
bool RuntimeEngine::micMuted() const {
    return runtime_.micMuted();
}
bool RuntimeEngine::outputMuted() const {
    return runtime_.outputMuted();
}
bool RuntimeEngine::isMicMonitorRunning() const {
    return runtime_.isMicMonitorRunning();
}

std::optional<MDNSHostAlias::Status> RuntimeEngine::hostStatus() const {
    // The alias is fetched once, so the one tested is the one asked for its status; without an
    // alias the status is absent.
    const auto alias = runtime_.hostAlias();
    if (!alias) return std::nullopt;
    return alias->status();
}

std::optional<std::string> RuntimeEngine::currentIP() const {
    return runtime_.currentIP();
}
bool RuntimeEngine::hasAddresses() const {
    return !runtime_.addresses().empty();
}
std::string RuntimeEngine::preferredHost() const {
    return runtime_.preferredHost();
}
bool RuntimeEngine::hasIdentity() const {
    return runtime_.hasIdentity();
}
std::string RuntimeEngine::linkPortSuffix(bool tls) const {
    return runtime_.linkPortSuffix(tls);
}

std::vector<SyncDevice> RuntimeEngine::syncListeners() const {
    return runtime_.syncListeners();
}

// Not const, because a read closes the current window and opens the next. Two calls in quick
// succession leave the second with figures for the short time between them.
std::optional<RuntimeStats> RuntimeEngine::stats() {
    return runtime_.currentStats(statsReader_);
}

void RuntimeEngine::setMicMuted(bool muted) {
    runtime_.setMicMuted(muted);
}
void RuntimeEngine::setOutputMuted(bool muted) {
    runtime_.setOutputMuted(muted);
}
void RuntimeEngine::setMicGain(float gain) {
    runtime_.setMicGain(gain);
}
void RuntimeEngine::setOutputGain(float gain) {
    runtime_.setOutputGain(gain);
}
void RuntimeEngine::startMicMonitor() {
    runtime_.startMicMonitor();
}
void RuntimeEngine::stopMicMonitor() {
    runtime_.stopMicMonitor();
}
void RuntimeEngine::playTestTone() {
    runtime_.playTestTone();
}
void RuntimeEngine::setSync(bool enabled) {
    runtime_.setSync(enabled);
}
void RuntimeEngine::setSyncDelay(int ms) {
    runtime_.setSyncDelay(ms);
}
void RuntimeEngine::setSyncCodec(const std::string& codec) {
    runtime_.setSyncCodec(codec);
}
void RuntimeEngine::syncTighten() {
    runtime_.syncTighten();
}
void RuntimeEngine::setSyncLatency(double ms, const std::string& id) {
    runtime_.setSyncLatency(ms, id);
}
void RuntimeEngine::setSyncTest(bool testing) {
    runtime_.setSyncTest(testing);
}
void RuntimeEngine::setLowDataMode(bool on) {
    runtime_.setLowDataMode(on);
}
void RuntimeEngine::setVideoQuality(const VideoQuality& quality) {
    runtime_.setVideoQuality(quality);
}

// The calibration reports on its own thread; the models hear of it on the main thread.
void RuntimeEngine::calibrateSync(std::function<void(const std::string&)> progress,
                                  std::function<void(const AutoSyncResult&)> done) {
    // Taken here and copied into both callbacks, which capture neither this facade nor the runner
    // and so depend on the lifetime of neither.
    const RuntimeRunner::MainPoster toMain = runner_.mainPoster();
    runtime_.calibrateSync(
        [toMain, progress = std::move(progress)](const std::string& text) {
            // The text is a reference from the calibration's call, so the posted task takes its
            // own copy. An empty callback is skipped, since calling it would throw on the main
            // thread.
            if (progress) toMain([progress, text] { progress(text); });
        },
        [toMain, done = std::move(done)](std::vector<SyncMeasurement> measurements,
                                         std::exception_ptr error) {
            // Starts out as the measurements and is replaced by a string when there is an error,
            // so the receiver gets one or the other. Two measurements plus an error reading "no
            // signal" arrive as just "no signal".
            AutoSyncResult result(std::move(measurements));
            if (error) {
                // An exception_ptr can be read only by throwing it again. The catch-all turns
                // types outside std::exception into a fixed text, so that nothing escapes into the
                // calibration's thread.
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& failure) {
                    result = std::string(failure.what());
                } catch (...) {
                    result = std::string("Auto-sync failed");
                }
            }
            if (done) toMain([done, result = std::move(result)] { done(result); });
        });
}

PairingStore::Code RuntimeEngine::currentCode() {
    return runtime_.pairing().currentCode();
}
PairingStore::Code RuntimeEngine::renewCode() {
    return runtime_.pairing().renewCode();
}
std::string RuntimeEngine::currentLinkToken() {
    return runtime_.pairing().currentLinkToken();
}
bool RuntimeEngine::openAccess() const {
    return runtime_.pairingStore()->openAccess();
}
void RuntimeEngine::setOpenAccess(bool on) {
    runtime_.pairing().setOpenAccess(on);
}

void RuntimeEngine::start(const Runtime::Options& options, bool restarting,
                          std::function<void()> afterStarting, Completion completion) {
    // An empty afterStarting becomes a function that does nothing, so the runner gets something it
    // can call; the completion is passed on as it came.
    runner_.start(
        options, restarting, afterStarting ? std::move(afterStarting) : [] {}, std::move(completion));
}

void RuntimeEngine::stop(std::function<void()> completion) {
    runner_.stop(std::move(completion));
}
void RuntimeEngine::retarget(std::vector<uint32_t> processes) {
    runner_.retarget(std::move(processes));
}

std::optional<std::string> pairingLink(ModelEngine& engine) {
    const auto ip = engine.currentIP();
    // Asked only when there is no current address, so with one this is false even if the last
    // start found addresses. With neither, there is nothing to link to.
    const bool hasAddresses = !ip && engine.hasAddresses();
    if (!ip && !hasAddresses) return std::nullopt;
    const bool tls = engine.hasIdentity();
    const bool open = engine.openAccess();
    return composePairingLink(ip, hasAddresses, ip ? std::string() : engine.preferredHost(), tls,
                              engine.linkPortSuffix(tls), open,
                              open ? std::string() : engine.currentLinkToken());
}

} // namespace loftsound
