/*
 * Moves audio between the hardware layer's device callbacks and the engine's rings. Starting finds
 * each device by its UID, installs a callback on it and sets it running; stopping undoes this and
 * also comes first in every start. The capture callback converts its input to 16-bit stereo,
 * writes it to the pipe and signals the reader, while the playback callback drains the microphone
 * ring into the device's float buffer. The callbacks report to other threads through relaxed
 * atomics.
 */
#include "LoftsoundCore/Capture/AudioBridge.h"

#include "LoftsoundCore/Capture/CaptureConversion.h"
#include "LoftsoundPlatform/HostClock.h"

namespace loftsound {

namespace {

// The not-found text points at what installs the plug-in on this system.
std::string notFoundText(const std::string& uid, const std::vector<std::string>& available) {
    std::string text =
        "Audio device \"" + uid +
        "\" not found — the Loftsound driver is not installed or the audio hardware layer has not "
        "picked it up.\nInstall the driver (Settings, Access tab, \"Audio driver\") or reinstall "
        "Loftsound, then try again.\nDevices currently present: ";
    for (size_t i = 0; i < available.size(); ++i) {
        if (i) text += ", ";
        text += available[i];
    }
    return text;
}

template <class T> void raiseTo(std::atomic<T>& value, T candidate) {
    // Only the capture procedure writes; a plain load and store keeps it wait-free.
    if (candidate > value.load(std::memory_order_relaxed)) value.store(candidate, std::memory_order_relaxed);
}

} // namespace

std::optional<std::string> AudioObjectProperty::string(AudioObjectID object,
                                                       AudioObjectPropertySelector selector, const HAL& hal) {
    return hal.string(object, selector, kAudioObjectPropertyScopeGlobal);
}

AudioBridgeError::AudioBridgeError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind_(kind) {}

AudioBridgeError AudioBridgeError::coreAudio(std::string op, OSStatus status) {
    AudioBridgeError error(Kind::coreAudio,
                           "Audio hardware layer error during " + op + ": " + std::to_string(status));
    // Moved only now, because the message above is built from the same string.
    error.op_ = std::move(op);
    error.status_ = status;
    return error;
}

AudioBridgeError AudioBridgeError::deviceNotFound(std::string uid, std::vector<std::string> available) {
    AudioBridgeError error(Kind::deviceNotFound, notFoundText(uid, available));
    error.uid_ = std::move(uid);
    error.available_ = std::move(available);
    return error;
}

// Both scratch blocks are allocated here, two samples per frame, so the callbacks need no
// allocation of their own for up to scratchFrames frames.
AudioBridge::AudioBridge(std::shared_ptr<PCMPipe> capturePipe, std::shared_ptr<ByteRing> micRing, HAL& hal)
    : hal_(hal), capturePipe_(std::move(capturePipe)), micRing_(std::move(micRing)),
      captureScratch_(std::make_unique<int16_t[]>(scratchFrames * 2)),
      playbackScratch_(std::make_unique<int16_t[]>(scratchFrames * 2)) {}

AudioBridge::~AudioBridge() {
    stop();
}

std::vector<AudioBridge::DeviceInfo> AudioBridge::allDevices(const HAL& hal) {
    std::vector<DeviceInfo> list;
    for (AudioObjectID id : hal.devices()) {
        DeviceInfo info;
        info.id = id;
        // A device whose UID or name cannot be read stays in the list, with an empty UID or "?" as
        // its name.
        info.uid = AudioObjectProperty::string(id, kAudioDevicePropertyDeviceUID, hal).value_or("");
        info.name = AudioObjectProperty::string(id, kAudioObjectPropertyName, hal).value_or("?");
        list.push_back(std::move(info));
    }
    return list;
}

AudioObjectID AudioBridge::deviceID(std::string_view uid, const HAL& hal) {
    const auto devices = allDevices(hal);
    for (const auto& device : devices)
        if (device.uid == uid) return device.id;
    // The error lists names, although the search compares UIDs, because its text is shown as the
    // devices currently present.
    std::vector<std::string> names;
    for (const auto& device : devices)
        names.push_back(device.name);
    throw AudioBridgeError::deviceNotFound(std::string(uid), std::move(names));
}

void AudioBridge::start(UInt32 preferredBufferFrames, bool captureEnabled, bool playbackEnabled) {
    // A start over a running one would lose track of the installed procedures, which would then
    // outlive the bridge: remove them first.
    stop();
    // One buffer's duration in milliseconds: 512 frames give 512 / 48000 * 1000, about 10.7. The
    // capture callback measures lateness against this requested size, even if the device keeps
    // another one.
    expectedGapMs_.store(double(preferredBufferFrames) / 48000.0 * 1000.0, std::memory_order_relaxed);
    // The first callback of this run has no previous one: the pause of a restart is no late callback.
    // (No procedure is installed now, so nothing writes it meanwhile.)
    lastCaptureHost_.store(0, std::memory_order_relaxed);
    captureDeviceID_ = deviceID(speakerUID, hal_);
    hal_.setBufferFrameSize(captureDeviceID_, preferredBufferFrames); // best effort

    if (captureEnabled) {
        AudioDeviceIOProcID id = 0;
        // The layer's destroyIOProc waits for a cycle in flight, and stop() (also run by the
        // destructor) destroys the procedure, so the bare pointer never outlives the bridge.
        const OSStatus status = hal_.createIOProc(
            captureDeviceID_,
            [this](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* input, const AudioTimeStamp&,
                   AudioBufferList*,
                   const AudioTimeStamp&) { captureCallback(input, HostClock::nowTicks()); },
            id);
        // An id of 0 means "no procedure" throughout this class, so getting one counts as a
        // failure even when the status is 0.
        if (status != 0 || id == 0) throw AudioBridgeError::coreAudio("create capture IOProc", status);
        // Recorded before the procedure is started: if starting fails and throws, stop() still
        // finds the id and destroys the procedure.
        captureProcID_ = id;
        if (OSStatus s = hal_.start(captureDeviceID_, id); s != 0)
            throw AudioBridgeError::coreAudio("start capture", s);
    }

    if (playbackEnabled) {
        // The microphone is looked up only when playback is wanted. If this throws, a capture
        // procedure started above keeps running until stop().
        playbackDeviceID_ = deviceID(micUID, hal_);
        hal_.setBufferFrameSize(playbackDeviceID_, preferredBufferFrames); // best effort
        AudioDeviceIOProcID id = 0;
        const OSStatus status = hal_.createIOProc(
            playbackDeviceID_,
            [this](AudioObjectID, const AudioTimeStamp&, const AudioBufferList*, const AudioTimeStamp&,
                   AudioBufferList* output, const AudioTimeStamp&) { playbackCallback(output); },
            id);
        if (status != 0 || id == 0) throw AudioBridgeError::coreAudio("create playback IOProc", status);
        playbackProcID_ = id;
        if (OSStatus s = hal_.start(playbackDeviceID_, id); s != 0)
            throw AudioBridgeError::coreAudio("start playback", s);
    }
}

void AudioBridge::stop() {
    // The procedure id doubles as the installed flag, so clearing it makes a second stop() do
    // nothing. The device ids are kept, since they only say where a procedure was installed.
    if (captureProcID_ != 0) {
        hal_.stop(captureDeviceID_, captureProcID_);
        hal_.destroyIOProc(captureDeviceID_, captureProcID_);
        captureProcID_ = 0;
    }
    if (playbackProcID_ != 0) {
        hal_.stop(playbackDeviceID_, playbackProcID_);
        hal_.destroyIOProc(playbackDeviceID_, playbackProcID_);
        playbackProcID_ = 0;
    }
}

UInt32 AudioBridge::currentBufferFrames() const {
    // Zero until a start has found the speaker. Because stop() keeps the id, the size can still be
    // asked for after a stop.
    if (captureDeviceID_ == 0) return 0;
    return hal_.bufferFrameSize(captureDeviceID_);
}

// Each figure is swapped for zero on its own, not all in one step, so a callback running meanwhile
// may have its figures split between two readings.
AudioBridge::IOHealth AudioBridge::takeHealth() {
    IOHealth h;
    h.callbacks = health_.callbacks.exchange(0, std::memory_order_relaxed);
    h.maxGapMs = health_.maxGapMs.exchange(0, std::memory_order_relaxed);
    h.lateCallbacks = health_.lateCallbacks.exchange(0, std::memory_order_relaxed);
    h.peakLevel = health_.peakLevel.exchange(0, std::memory_order_relaxed);
    return h;
}

void AudioBridge::captureCallback(const AudioBufferList* input, uint64_t nowTicks) {
    const uint64_t last = lastCaptureHost_.load(std::memory_order_relaxed);
    if (last != 0) {
        const double gap = HostClock::milliseconds(nowTicks - last);
        raiseTo(health_.maxGapMs, gap);
        // With 512 expected frames the limit is about 21.3 ms, so a gap of 20 ms is not late and
        // one of 22 ms is.
        if (gap > 2.0 * expectedGapMs_.load(std::memory_order_relaxed))
            health_.lateCallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    // The time and the counts are updated before the conversion, so a callback that yields no
    // frames still counts and the next gap is measured from it.
    lastCaptureHost_.store(nowTicks, std::memory_order_relaxed);
    health_.callbacks.fetch_add(1, std::memory_order_relaxed);
    totalCallbacks_.fetch_add(1, std::memory_order_relaxed);

    float peak = 0;
    const UInt32 frames = CaptureConversion::convert(input, captureScratch_.get(), peak);
    if (frames == 0) return;
    raiseTo(health_.peakLevel, peak);
    // A converted frame is two 16-bit samples, 4 bytes, so 512 frames write 2048 bytes. The signal
    // has to follow the write, or the reader could wake before the audio is there.
    capturePipe_->ring().write(reinterpret_cast<const uint8_t*>(captureScratch_.get()), int64_t(frames) * 4);
    capturePipe_->signal().signal();
}

void AudioBridge::playbackCallback(AudioBufferList* output) {
    if (!output || output->mNumberBuffers < 1) return;
    // Only the first buffer is filled; its samples are treated as interleaved 32-bit floats, 4
    // bytes per channel.
    AudioBuffer& buffer = output->mBuffers[0];
    const UInt32 channels = buffer.mNumberChannels;
    if (!buffer.mData || channels < 1 || buffer.mDataByteSize < channels * 4) return;
    const UInt32 frames = buffer.mDataByteSize / (channels * 4);
    // More frames than the scratch block holds: return before touching the ring, so no phone audio
    // is consumed and the output is left as it was.
    if (frames > scratchFrames) return;

    const int64_t bytes =
        micRing_->read(reinterpret_cast<uint8_t*>(playbackScratch_.get()), int64_t(frames) * 4);
    const auto got = UInt32(bytes / 4);
    // Counts short callbacks, not missing frames: lacking 1 frame or all 512 adds one either way.
    if (got < frames) underruns_.fetch_add(1, std::memory_order_relaxed);
    auto* out = static_cast<float*>(buffer.mData);
    constexpr float scale = 1.0f / 32768.0f;
    for (UInt32 i = 0; i < frames; ++i) {
        for (UInt32 j = 0; j < channels; ++j) {
            // Channel 0 takes the left sample and every further channel the right, so four
            // channels get L, R, R, R and a mono device gets only the left. Frames from got
            // onwards become silence, which also overwrites whatever the buffer held. The scale
            // maps -32768 to -1.0 and 32767 to just under 1.0.
            out[i * channels + j] = i < got ? float(playbackScratch_[2 * i + (j < 1 ? 0 : 1)]) * scale : 0.0f;
        }
    }
}

} // namespace loftsound
