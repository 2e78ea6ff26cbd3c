#include "LoftsoundHALPulse/PulseDeviceBridge.h"

#include "LoftsoundHALPulse/PulseAudioBackend.h"
#include "LoftsoundHALPulse/PulseNames.h"
#include "LoftsoundHALPulse/PulseVirtualDevices.h"
#include "LoftsoundHALPulse/SystemAudio.h"
#include "LoftsoundCore/Platform/Log.h"

#include <algorithm>

namespace loftsound {

namespace {

constexpr UInt32 maxFrames = 16384;

// Plays what apps sent to "Loftsound" into the speaker's output (any channel count: channel 0
// takes the left sample, every further channel the right one).
void playSpeaker(PulseVirtualDevices& devices, AudioBufferList* output, float* scratch) {
    if (!output || output->mNumberBuffers < 1) return;
    AudioBuffer& buffer = output->mBuffers[0];
    UInt32 channels = buffer.mNumberChannels;
    if (!buffer.mData || channels < 1) return;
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

std::unique_ptr<PulseDeviceBridge> PulseDeviceBridge::start(HAL& hal,
                                                            const std::shared_ptr<PulseContext>& context) {
    std::unique_ptr<PulseDeviceBridge> bridge(new PulseDeviceBridge(hal));
    bridge->speaker_ = hal.deviceForUID(PulseNames::speakerUID);
    bridge->mic_ = hal.deviceForUID(PulseNames::micUID);
    if (bridge->speaker_ == kAudioObjectUnknown || bridge->mic_ == kAudioObjectUnknown) {
        Log::info("virtual devices for other apps: the Loftsound plug-in devices are not loaded");
        return nullptr;
    }
    bridge->devices_ = PulseVirtualDevices::start(context);
    if (!bridge->devices_) {
        Log::info("virtual devices for other apps: no sound server");
        return nullptr;
    }
    PulseVirtualDevices* devices = bridge->devices_.get();
    // Each procedure owns its scratch block; they live until the procedures are destroyed.
    auto speakerScratch = std::make_shared<std::vector<float>>(maxFrames * 2);
    auto micScratch = std::make_shared<std::vector<float>>(maxFrames * 2);
    OSStatus status = hal.createIOProc(
        bridge->speaker_,
        [devices, speakerScratch](AudioObjectID, const AudioTimeStamp&, const AudioBufferList*,
                                  const AudioTimeStamp&, AudioBufferList* output, const AudioTimeStamp&) {
            playSpeaker(*devices, output, speakerScratch->data());
        },
        bridge->speakerProc_);
    if (status == 0) status = hal.start(bridge->speaker_, bridge->speakerProc_);
    if (status == 0)
        status = hal.createIOProc(
            bridge->mic_,
            [devices, micScratch](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* input,
                                  const AudioTimeStamp&, AudioBufferList*,
                                  const AudioTimeStamp&) { recordMic(*devices, input, micScratch->data()); },
            bridge->micProc_);
    if (status == 0) status = hal.start(bridge->mic_, bridge->micProc_);
    if (status != 0) {
        Log::error("virtual devices for other apps: could not run the plug-in devices (status " +
                   std::to_string(status) + ")");
        return nullptr; // the destructor removes what was made
    }
    return bridge;
}

std::unique_ptr<PulseDeviceBridge> PulseDeviceBridge::start() {
    return start(HAL::shared(), systemAudioBackend()->context());
}

void PulseDeviceBridge::stop() {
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
}

} // namespace loftsound
