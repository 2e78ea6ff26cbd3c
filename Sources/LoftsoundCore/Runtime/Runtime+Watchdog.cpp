/*
 * Keeps a run's capture alive in two ways: a timer restarts it when its callbacks stall, and a
 * retarget attaches it to the processes of a relaunched app. Both hold captureLock while they
 * touch the capture, which keeps currentStats from reading it halfway through. A successful
 * retarget updates the options, and later restarts build on them.
 */
#include "LoftsoundCore/Runtime/Runtime.h"

#include "LoftsoundCore/Capture/AudioCaptureService.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Runtime/RuntimeRun.h"

#include <chrono>

namespace loftsound {

using namespace std::chrono_literals;

// The watchdog steps on the lifecycle queue, like start and stop: a step can never interleave with
// a stop and restart the capture of a run that has just been stopped.
void Runtime::startCaptureHealthWatchdog(const Options& options) {
    // A fresh watchdog drops the callback count and restart attempts of the previous run.
    captureHealthWatchdog_ = CaptureHealthWatchdog{};
    if (!options.captureSource.needsLiveDevice()) return;
    captureHealthTimer_ = lifecycle_->repeating(1000ms, 500ms, [this] { tickCaptureHealth(); });
}

void Runtime::tickCaptureHealth() {
    auto run = currentRun();
    if (!isRunning_ || !run || !run->capture) return;
    const std::optional<CaptureHealthAction> action =
        captureHealthWatchdog_.tick(run->capture->callbackCount());
    if (!action) return;

    if (action->kind == CaptureHealthAction::Kind::restart) {
        log("capture: no callbacks — restarting (" + std::to_string(action->attempt) + "/" +
            std::to_string(CaptureHealthWatchdog::maxRestarts) + ")");
        // Read now rather than at start, so a restart uses the processes of the latest retarget.
        const Options options = currentOptions();
        AudioCaptureService::StartOptions start;
        start.source = options.captureSource;
        start.bufferFrames = options.bufferFrames;
        start.phoneMicEnabled = options.enablePhoneMic;
        start.muteCapturedApps = options.muteCapturedApps;
        try {
            std::lock_guard guard(run->captureLock);
            run->capture->restart(start);
        } catch (const std::exception& error) {
            // A failed restart is only logged; the handler below still hears of the action, and
            // the timer keeps ticking.
            log(std::string("capture: restart failed: ") + error.what());
        }
    }

    CaptureHealthHandler handler;
    {
        std::lock_guard guard(lock_);
        // Called from a copy outside lock_, so the handler may itself call runtime methods that
        // take that lock.
        handler = onCaptureHealthChanged_;
    }
    if (handler) handler(*action);
}

void Runtime::retargetOnQueue(const std::vector<uint32_t>& processes) {
    auto run = currentRun();
    const Options options = currentOptions();
    if (!isRunning_ || options.captureSource.kind != CaptureSource::Kind::apps || processes.empty() || !run ||
        !run->capture)
        return;
    try {
        std::lock_guard guard(run->captureLock);
        run->capture->retarget(processes, options.muteCapturedApps);
    } catch (const std::exception& error) {
        log(std::string("capture: could not re-attach to relaunched app: ") + error.what());
        // Leaving here keeps the old source in the options, since the new processes were not
        // attached.
        return;
    }
    {
        std::lock_guard guard(lock_);
        options_.captureSource = CaptureSource::apps(processes);
    }
    std::string list;
    // Processes 12 and 34 are logged as "[12, 34]".
    for (size_t i = 0; i < processes.size(); ++i)
        list += (i ? ", " : "") + std::to_string(processes[i]);
    log("capture: re-attached to relaunched app ([" + list + "])");
}

} // namespace loftsound
