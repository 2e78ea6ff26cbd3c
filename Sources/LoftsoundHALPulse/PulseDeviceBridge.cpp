/*
 * Carries audio between the HAL's two plug-in devices and virtual devices on the sound server:
 * what apps play there goes into the HAL speaker, and the HAL microphone's input goes the other
 * way. One IO procedure serves each direction. `run` builds devices and procedures and `halt`
 * takes them down, both under `lock_`. Starting with a given context does this once, while
 * `follow` also registers `connected`, which rebuilds on each new connection until `stop`.
 */
#include "LoftsoundHALPulse/PulseDeviceBridge.h"

#include "LoftsoundHALPulse/PulseAudioBackend.h"
#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseNames.h"
#include "LoftsoundHALPulse/PulseVirtualDevices.h"
#include "LoftsoundHALPulse/SystemAudio.h"
#include "LoftsoundPlatform/Log.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace loftsound {

namespace {

// Longest cycle handled. A scratch block holds this many stereo frames, 32768 floats, so a longer
// buffer is skipped whole rather than cut.
constexpr UInt32 maxFrames = 16384;

// Plays what apps sent to "Loftsound" into the speaker's output (any channel count: channel 0
// takes the left sample, every further channel the right one).
void playSpeaker(PulseVirtualDevices& devices, AudioBufferList* output, float* scratch) {
    if (!output || output->mNumberBuffers < 1) return;
    AudioBuffer& buffer = output->mBuffers[0];
    UInt32 channels = buffer.mNumberChannels;
    if (!buffer.mData || channels < 1) return;
    // Samples are interleaved 4-byte floats: 4096 bytes in 2 channels make 4096 / 8 = 512 frames.
    UInt32 frames = buffer.mDataByteSize / (channels * 4);
    if (frames == 0 || frames > maxFrames) return;
    devices.readSpeaker(scratch, frames);
    auto* out = static_cast<float*>(buffer.mData);
    for (UInt32 i = 0; i < frames; ++i)
        for (UInt32 c = 0; c < channels; ++c)
            out[i * channels + c] += scratch[2 * i + std::min<UInt32>(c, 1)];
}

// Hands the microphone's input to "Loftsound Mic" as stereo.
void recordMic(PulseVirtualDevices& devices, const AudioBufferList* input, float* scratch) {
    if (!input || input->mNumberBuffers < 1) return;
    const AudioBuffer& buffer = input->mBuffers[0];
    UInt32 channels = buffer.mNumberChannels;
    if (!buffer.mData || channels < 1) return;
    UInt32 frames = buffer.mDataByteSize / (channels * 4);
    if (frames == 0 || frames > maxFrames) return;
    const auto* in = static_cast<const float*>(buffer.mData);
    // Offset of the right sample: 2 or more channels give 1, and mono gives 0, so its one channel
    // goes to both sides.
    UInt32 right = std::min<UInt32>(channels, 2) - 1;
    for (UInt32 i = 0; i < frames; ++i) {
        scratch[2 * i] = in[i * channels];
        scratch[2 * i + 1] = in[i * channels + right];
    }
    devices.writeMic(scratch, frames);
}

} // namespace

PulseDeviceBridge::PulseDeviceBridge(HAL& hal) : hal_(hal) {}

PulseDeviceBridge::~PulseDeviceBridge() {
    stop();
}

bool PulseDeviceBridge::findPlugInDevices() {
    speaker_ = hal_.deviceForUID(PulseNames::speakerUID);
    mic_ = hal_.deviceForUID(PulseNames::micUID);
    if (speaker_ != kAudioObjectUnknown && mic_ != kAudioObjectUnknown) return true;
    Log::info("virtual devices for other apps: the Loftsound plug-in devices are not loaded");
    return false;
}

// Call with `lock_` held and nothing running. After a failed step the later ones are skipped and
// halt undoes the rest, so another try starts from nothing.
bool PulseDeviceBridge::run(const std::shared_ptr<PulseContext>& context) {
    devices_ = PulseVirtualDevices::start(context);
    if (!devices_) {
        Log::info("virtual devices for other apps: the sound server could not make them");
        return false;
    }
    context_ = context;
    // The procedures capture this bare pointer, so the devices have to outlive them; halt destroys
    // the procedures first.
    PulseVirtualDevices* devices = devices_.get();
    // Each procedure owns its scratch block; they live until the procedures are destroyed.
    auto speakerScratch = std::make_shared<std::vector<float>>(maxFrames * 2);
    auto micScratch = std::make_shared<std::vector<float>>(maxFrames * 2);
    OSStatus status = hal_.createIOProc(
        speaker_,
        [devices, speakerScratch](AudioObjectID, const AudioTimeStamp&, const AudioBufferList*,
                                  const AudioTimeStamp&, AudioBufferList* output, const AudioTimeStamp&) {
            playSpeaker(*devices, output, speakerScratch->data());
        },
        speakerProc_);
    if (status == 0) status = hal_.start(speaker_, speakerProc_);
    if (status == 0)
        status = hal_.createIOProc(
            mic_,
            [devices, micScratch](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* input,
                                  const AudioTimeStamp&, AudioBufferList*,
                                  const AudioTimeStamp&) { recordMic(*devices, input, micScratch->data()); },
            micProc_);
    if (status == 0) status = hal_.start(mic_, micProc_);
    if (status != 0) {
        Log::error("virtual devices for other apps: could not run the plug-in devices (status " +
                   std::to_string(status) + ")");
        halt();
        return false;
    }
    return true;
}

std::unique_ptr<PulseDeviceBridge> PulseDeviceBridge::start(HAL& hal,
                                                            const std::shared_ptr<PulseContext>& context) {
    std::unique_ptr<PulseDeviceBridge> bridge(new PulseDeviceBridge(hal));
    if (!bridge->findPlugInDevices()) return nullptr;
    if (!context || !context->isConnected()) {
        Log::info("virtual devices for other apps: no sound server");
        return nullptr;
    }
    // Declared after `bridge`, so on failure the lock is released before the bridge's destructor,
    // whose stop() takes it again.
    std::lock_guard guard(bridge->lock_);
    if (!bridge->run(context)) return nullptr;
    return bridge;
}

std::unique_ptr<PulseDeviceBridge>
PulseDeviceBridge::follow(HAL& hal, const std::shared_ptr<PulseAudioBackend>& backend) {
    std::unique_ptr<PulseDeviceBridge> bridge(new PulseDeviceBridge(hal));
    if (!backend || !bridge->findPlugInDevices()) return nullptr;
    bridge->backend_ = backend;
    // Waits for the connection (within its deadline), so the devices exist when this returns
    // whenever a server answers now; a failure is tried again by the connection handler, which
    // hears of the current connection at once.
    if (auto context = backend->context()) {
        std::lock_guard guard(bridge->lock_);
        bridge->run(context);
    } else {
        Log::info("virtual devices for other apps: no sound server yet; they appear when one answers");
    }
    // A bare pointer will do because stop() removes the handler before the bridge goes away. After
    // a successful run above, the first call finds the same connection and returns.
    PulseDeviceBridge* raw = bridge.get();
    bridge->connectionToken_ = backend->addConnectionHandler(
        [raw](const std::shared_ptr<PulseContext>& context) { raw->connected(context); });
    return bridge;
}

std::unique_ptr<PulseDeviceBridge> PulseDeviceBridge::start() {
    return follow(HAL::shared(), systemAudioBackend());
}

// Comes on the backend's event queue. A different connection means the server came back, so what
// ran on the old one is taken down first.
void PulseDeviceBridge::connected(const std::shared_ptr<PulseContext>& context) {
    std::unique_lock guard(lock_);
    if (context_ == context && devices_) return; // already running on it
    halt();
    // A server that has just come up may not link streams yet (PipeWire's session manager starts
    // beside pipewire-pulse): after a failure, try again once the server announced a change.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopping_) {
        if (run(context)) {
            Log::info("virtual devices for other apps: made on the sound server");
            return;
        }
        if (!context->isConnected() || std::chrono::steady_clock::now() > deadline) return;
        // Unlocked during the wait so that isRunning does not block for up to two seconds;
        // `stopping_` is checked again once the lock is back.
        guard.unlock();
        // waitForChange asks at once, and the exchange answers false that first time and true
        // after it. The wait thus ends at the next change of whatever kind, or after two seconds
        // without one.
        bool asked = false;
        context->waitForChange([&] { return std::exchange(asked, true); }, std::chrono::seconds(2));
        guard.lock();
    }
}

// Devices stay in place after the server is lost until the next connection replaces them, so the
// connection itself has to be asked too.
bool PulseDeviceBridge::isRunning() {
    std::lock_guard guard(lock_);
    return devices_ && context_ && context_->isConnected();
}

// Call with `lock_` held. Each part is tested first, so this also clears up a half-finished run
// and does nothing when repeated.
void PulseDeviceBridge::halt() {
    if (speakerProc_) {
        hal_.stop(speaker_, speakerProc_);
        hal_.destroyIOProc(speaker_, speakerProc_);
        speakerProc_ = 0;
    }
    if (micProc_) {
        hal_.stop(mic_, micProc_);
        hal_.destroyIOProc(mic_, micProc_);
        micProc_ = 0;
    }
    if (devices_) devices_->stop();
    devices_.reset();
    context_.reset();
}

void PulseDeviceBridge::stop() {
    stopping_ = true; // ends a retry in flight, which the removal below waits for
    // Done without `lock_`: removal waits for a running `connected`, which needs that lock to
    // finish, so holding it here would deadlock. A second stop(), such as the destructor's, finds
    // the token 0 and skips this.
    if (backend_ && connectionToken_) backend_->removeConnectionHandler(connectionToken_);
    connectionToken_ = 0;
    std::lock_guard guard(lock_);
    halt();
}

} // namespace loftsound
