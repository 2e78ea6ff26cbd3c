/*
 * Starts, restarts, re-aims and stops sound capture into one pipe, under a single mutex. The
 * public operations defined here take that mutex, and the methods ending in Locked expect it to be
 * held already, because one thread cannot take a std::mutex twice. A start picks its path from the
 * source kind, brings the bridge up before a tap, and stores a tap or tone feed only once it has
 * started. Starts that may log go through locked(), which collects the lines and hands them over
 * after unlocking.
 */
#include "LoftsoundCore/Capture/AudioCaptureService.h"

#include "LoftsoundCore/Capture/ProcessTapError.h"

#include <exception>
#include <type_traits>
#include <utility>

namespace loftsound {

AudioCaptureService::AudioCaptureService(std::shared_ptr<PCMPipe> pipe, std::shared_ptr<AudioBridge> bridge,
                                         LogHandler log, CaptureTapProvider taps)
    : pipe_(std::move(pipe)), bridge_(std::move(bridge)), log_(std::move(log)), taps_(std::move(taps)) {}

AudioCaptureService::~AudioCaptureService() {
    // The bridge is shared, so dropping our pointer need not end it; it has to be stopped
    // explicitly.
    stop();
}

void AudioCaptureService::emit(const Logs& logs) const {
    if (!log_) return;
    for (const auto& line : logs)
        log_(line);
}

// What each source starts (F = bufferFrames, P = phoneMicEnabled):
//   whole machine  the whole-machine tap with the bridge playing only; when that gives false, the
//                  bridge with capture on (the virtual speaker).
//   apps           taps available: the bridge without capture, then the app tap; a failed tap stops
//                  the bridge and ends the start. No taps: processTapsUnavailable, nothing started.
//   test tone      a TestToneFeed on the pipe; no device is opened (no phone microphone either).
//   silence        nothing.
void AudioCaptureService::startLocked(const StartOptions& options, Logs& logs) {
    // Cleared before anything can throw, so after a failed start restart() may still try again.
    stopped_ = false;
    const UInt32 frames = options.bufferFrames;
    switch (options.source.kind) {
    case CaptureSource::Kind::wholeMachine:
        if (!startSystemWideTapLocked(frames, options.phoneMicEnabled, logs))
            bridge_->start(frames, true, options.phoneMicEnabled);
        return;
    case CaptureSource::Kind::apps:
        // Checked before the bridge starts, so a refusal has nothing to undo.
        if (!taps_.available()) throw CaptureError(CaptureError::Kind::processTapsUnavailable);
        bridge_->start(frames, false, options.phoneMicEnabled);
        try {
            startAppTapLocked(options.source.processes, options.muteCapturedApps);
        } catch (...) {
            bridge_->stop();
            throw;
        }
        return;
    case CaptureSource::Kind::testTone: {
        auto feed = std::make_shared<TestToneFeed>(pipe_);
        // Started before it is stored: if this throws, testTone_ keeps its old value.
        feed->start();
        testTone_ = std::move(feed);
        return;
    }
    case CaptureSource::Kind::silence:
        return;
    }
}

template <class Work> auto AudioCaptureService::locked(Work work) -> decltype(work(std::declval<Logs&>())) {
    Logs logs;
    // The exception is parked here so that it can leave the function after the lock is released
    // and the log lines are out.
    std::exception_ptr failure;
    using Result = decltype(work(logs));
    // A void result cannot be held in a variable, so that case needs its own branch.
    if constexpr (std::is_void_v<Result>) {
        {
            std::lock_guard guard(mutex_);
            try {
                work(logs);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        emit(logs); // lines written before a failure still belong in the log
        if (failure) std::rethrow_exception(failure);
    } else {
        // Declared outside the lock's scope to outlive it, which requires a default-constructible
        // result type.
        Result result{};
        {
            std::lock_guard guard(mutex_);
            try {
                result = work(logs);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        emit(logs);
        if (failure) std::rethrow_exception(failure);
        return result;
    }
}

void AudioCaptureService::start(const StartOptions& options) {
    locked([&](Logs& logs) { startLocked(options, logs); });
}

bool AudioCaptureService::restart(const StartOptions& options) {
    return locked([&](Logs& logs) {
        // Tested under the same lock as the restart itself, so a stop() cannot slip in between the
        // test and the new start.
        if (stopped_) return false;
        stopLocked();
        startLocked(options, logs);
        return true;
    });
}

bool AudioCaptureService::startSystemWideTapLocked(UInt32 bufferFrames, bool phoneMicEnabled, Logs& logs) {
    if (!taps_.available() || !taps_.make) return false;
    // Outside the try block: a bridge error reaches the caller, while a tap error below only
    // selects the fallback.
    bridge_->start(bufferFrames, false, phoneMicEnabled);
    std::unique_ptr<CaptureTap> tap = taps_.make(pipe_);
    try {
        // A null tap is turned into an exception so that it takes the same path as a failed start:
        // log line, bridge stopped, false.
        if (!tap) throw ProcessTapError::createTapFailed(kAudioHardwareUnspecifiedError);
        tap->startSystemWide(taps_.systemOutputIsLoftsound());
    } catch (const std::exception& error) {
        logs.push_back(std::string("whole-Mac tap unavailable (") + error.what() +
                       ") — capturing the Loftsound device instead");
        bridge_->stop();
        return false;
    }
    tap_ = std::move(tap);
    return true;
}

bool AudioCaptureService::startSystemWideTap(UInt32 bufferFrames, bool phoneMicEnabled) {
    return locked([&](Logs& logs) { return startSystemWideTapLocked(bufferFrames, phoneMicEnabled, logs); });
}

void AudioCaptureService::startAppTapLocked(const std::vector<AudioObjectID>& processes, bool muted) {
    std::unique_ptr<CaptureTap> tap = taps_.make ? taps_.make(pipe_) : nullptr;
    // Both checks and the tap's start come before tap_ is assigned, so a throw here leaves the
    // member untouched and the unfinished tap is destroyed with the local pointer.
    if (processes.empty()) throw ProcessTapError::noProcessesSelected();
    if (!tap) throw ProcessTapError::createTapFailed(kAudioHardwareUnspecifiedError);
    tap->start(processes, muted);
    tap_ = std::move(tap);
}

void AudioCaptureService::startAppTap(const std::vector<AudioObjectID>& processes, bool muted) {
    std::lock_guard guard(mutex_);
    startAppTapLocked(processes, muted);
}

void AudioCaptureService::retarget(const std::vector<AudioObjectID>& processes, bool muted) {
    std::lock_guard guard(mutex_);
    if (!taps_.available()) throw CaptureError(CaptureError::Kind::processTapsUnavailable);
    // The old tap is gone before the new one is tried, so after a failure callbackCount() reads
    // the bridge.
    if (tap_) tap_->stop();
    tap_.reset();
    startAppTapLocked(processes, muted);
}

void AudioCaptureService::stopLocked() {
    // Resetting each pointer after its stop means a second call finds no feed or tap and only
    // reaches the bridge.
    if (testTone_) testTone_->stop();
    testTone_.reset();
    if (tap_) tap_->stop();
    tap_.reset();
    bridge_->stop();
}

void AudioCaptureService::stop() {
    std::lock_guard guard(mutex_);
    // Set under the lock before anything is stopped: a restart() waiting for the mutex then sees
    // it and returns false.
    stopped_ = true;
    stopLocked();
}

std::shared_ptr<TestToneFeed> AudioCaptureService::testTone() const {
    std::lock_guard guard(mutex_);
    // The returned copy shares ownership, so the caller's feed stays alive even if a stop resets
    // the member.
    return testTone_;
}

void AudioCaptureService::setTestTone(std::shared_ptr<TestToneFeed> feed) {
    std::lock_guard guard(mutex_);
    // Only stores the feed without starting it; a later stopLocked() stops it.
    testTone_ = std::move(feed);
}

uint64_t AudioCaptureService::callbackCount() const {
    std::lock_guard guard(mutex_);
    return tap_ ? tap_->totalCallbacks() : bridge_->totalCallbacks();
}

} // namespace loftsound
