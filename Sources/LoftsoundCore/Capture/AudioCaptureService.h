#pragma once

#include "LoftsoundCore/Audio/PCMPipe.h"
#include "LoftsoundCore/Capture/AudioBridge.h"
#include "LoftsoundCore/Capture/CaptureSource.h"
#include "LoftsoundCore/Capture/CaptureTap.h"
#include "LoftsoundCore/Capture/TestToneFeed.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace loftsound {

// Owns the capture of one engine run: the virtual device bridge, the process tap when there is one
// and the test tone feed, all writing into the run's capture pipe. Knows how to start each source
// with its fallbacks, how to re-aim an app tap, and how to stop everything.
//
// Operations are serialised by the service's own lock (the runtime's lifecycle queue and the
// watchdog's queue both call in). Log lines are handed to `log` after the lock is released.
class AudioCaptureService {
public:
    using LogHandler = std::function<void(const std::string&)>;

    // What one start captures and how; the runtime's options.
    struct StartOptions {
        CaptureSource source;
        UInt32 bufferFrames = 256;
        bool phoneMicEnabled = false;  // play the phone into the virtual microphone
        bool muteCapturedApps = false; // app taps silence the captured apps' own output
    };

    AudioCaptureService(std::shared_ptr<PCMPipe> pipe, std::shared_ptr<AudioBridge> bridge, LogHandler log,
                        CaptureTapProvider taps);
    ~AudioCaptureService();
    AudioCaptureService(const AudioCaptureService&) = delete;
    AudioCaptureService& operator=(const AudioCaptureService&) = delete;

    // Starts what the source needs (see the table in the .cpp). Throws the bridge's errors,
    // ProcessTapError or CaptureError; a failed start leaves nothing running.
    void start(const StartOptions& options);
    // The watchdog's restart: stop() and start again. Does nothing and returns false once the
    // service was stopped by its owner, so a restart queued behind an engine stop never revives it.
    bool restart(const StartOptions& options);

    // True when a whole-machine tap runs; false when the caller must capture from the virtual
    // speaker instead (no taps on this machine, silently; or the tap failed, with a log line).
    // Throws the bridge's errors.
    bool startSystemWideTap(UInt32 bufferFrames, bool phoneMicEnabled);
    // Throws ProcessTapError; on error the previous tap stays as it was.
    void startAppTap(const std::vector<AudioObjectID>& processes, bool muted);
    // Stops the current tap and taps the new list; the bridge keeps running. Throws CaptureError or
    // ProcessTapError (then no tap runs).
    void retarget(const std::vector<AudioObjectID>& processes, bool muted);
    // Stops the test tone, the tap and the bridge, in that order. Safe to call twice.
    void stop();

    AudioBridge& bridge() { return *bridge_; }
    CaptureTap* tap() const { return tap_.get(); }
    std::shared_ptr<TestToneFeed> testTone() const;
    void setTestTone(std::shared_ptr<TestToneFeed> feed);
    // The callback count the watchdog reads: the tap's when one runs, else the bridge's total.
    uint64_t callbackCount() const;

private:
    using Logs = std::vector<std::string>;
    // Runs `work` under the lock, then hands its log lines on and rethrows what it threw.
    template <class Work> auto locked(Work work) -> decltype(work(std::declval<Logs&>()));
    void startLocked(const StartOptions& options, Logs& logs);
    bool startSystemWideTapLocked(UInt32 bufferFrames, bool phoneMicEnabled, Logs& logs);
    void startAppTapLocked(const std::vector<AudioObjectID>& processes, bool muted);
    void stopLocked();
    void emit(const Logs& logs) const;

    std::shared_ptr<PCMPipe> pipe_;
    std::shared_ptr<AudioBridge> bridge_;
    LogHandler log_;
    CaptureTapProvider taps_;
    std::unique_ptr<CaptureTap> tap_;
    std::shared_ptr<TestToneFeed> testTone_;
    bool stopped_ = false;
    mutable std::mutex mutex_;
};

} // namespace loftsound
