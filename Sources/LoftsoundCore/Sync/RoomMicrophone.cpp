/*
 * Picks an input device, records its first channel and lets callers cut stretches out of the
 * recording by host time. make() chooses the device, start() installs a callback that feeds
 * capture() on the I/O thread, and stop() removes it. The recording is shared between that thread
 * and callers, so both sides take lock_. Its anchors tie sample indices to times, and lookups
 * count from a nearby anchor, so a small error in the nominal rate does not build up over the
 * whole recording.
 */
#include "LoftsoundCore/Sync/RoomMicrophone.h"

#include "LoftsoundPlatform/HostClock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace loftsound {

namespace {

constexpr AudioObjectPropertyAddress
address(AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Channels summed over the input-scope stream configuration; 0 when it cannot be read.
UInt32 inputChannels(const HAL& hal, AudioObjectID device) {
    const auto where = address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
    UInt32 size = 0;
    if (hal.getPropertyDataSize(device, where, 0, nullptr, size) != 0 || size < sizeof(UInt32)) return 0;
    std::vector<std::byte> storage(size);
    if (hal.getPropertyData(device, where, 0, nullptr, size, storage.data()) != 0) return 0;
    const auto* list = reinterpret_cast<const AudioBufferList*>(storage.data());
    // The buffer count comes from the data itself, so the list it implies must fit in the bytes
    // obtained before the loop walks it.
    if (size < AudioBufferListSize(list->mNumberBuffers)) return 0;
    UInt32 channels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
        channels += list->mBuffers[i].mNumberChannels;
    return channels;
}

} // namespace

// ---- failures ----

RoomMicrophone::Failure RoomMicrophone::Failure::coreAudio(const std::string& step, OSStatus status) {
    return Failure(Kind::coreAudio, step + " failed (" + std::to_string(status) + ")", status);
}

RoomMicrophone::Failure RoomMicrophone::Failure::noAccess() {
    // Linux grants every program the microphone; this names where a user would look all the same.
    return Failure(Kind::noAccess, "Microphone access is off for Loftsound (Sound settings → Input)");
}

RoomMicrophone::Failure RoomMicrophone::Failure::noMicrophone() {
    return Failure(Kind::noMicrophone, "No microphone found");
}

// ---- the recording ----

std::optional<std::vector<float>> RoomMicrophone::Recording::slice(double fromMs, size_t count) const {
    // The last anchor at or before the window (anchors are in arrival order, so search backwards).
    auto anchor =
        std::find_if(anchors.rbegin(), anchors.rend(), [&](const Anchor& a) { return a.macMs <= fromMs; });
    if (anchor == anchors.rend()) return std::nullopt;
    // With an anchor of 1000 ms at index 4800 and a rate of 48 kHz, fromMs 1002.5 gives offset 120
    // and start 4920. Samples are read straight on from there by index, even across later anchors.
    const double offset = std::round(sampleRate * (fromMs - anchor->macMs) / 1000.0);
    const double start = double(anchor->index) + offset;
    const double end = start + double(count);
    // Written as a negation so that a NaN start is refused too.
    if (!(start >= 0) || end > double(samples.size())) return std::nullopt;
    const auto first = samples.begin() + std::ptrdiff_t(start);
    return std::vector<float>(first, first + std::ptrdiff_t(count));
}

std::optional<double> RoomMicrophone::Recording::endMs() const {
    if (anchors.empty()) return std::nullopt;
    const Anchor& last = anchors.back();
    // A last anchor of 2000 ms at index 48000, with 48512 samples in all at 48 kHz, gives 2000 +
    // 512 / 48, about 2010.7 ms.
    return last.macMs + double(samples.size() - last.index) * 1000.0 / sampleRate;
}

// ---- the device ----

AudioObjectID RoomMicrophone::chooseDevice(const HAL& hal) {
    std::vector<AudioObjectID> candidates;
    for (AudioObjectID device : hal.devices()) {
        if (inputChannels(hal, device) == 0) continue;
        // Our virtual devices carry the product's name; a nameless device stays.
        if (hal.deviceName(device).value_or("").find("Loftsound") != std::string::npos) continue;
        candidates.push_back(device);
    }
    // A device whose transport type cannot be read compares unequal and is simply not taken as
    // built-in.
    for (AudioObjectID device : candidates)
        if (hal.uint32(device, kAudioDevicePropertyTransportType) == kAudioDeviceTransportTypeBuiltIn)
            return device;
    // The system default counts only if it passed the filter above; when it is one of the virtual
    // devices, the first candidate is used instead.
    const AudioObjectID fallback = hal.defaultInputDevice();
    if (std::find(candidates.begin(), candidates.end(), fallback) != candidates.end()) return fallback;
    if (candidates.empty()) return kAudioObjectUnknown;
    return candidates.front();
}

std::shared_ptr<RoomMicrophone> RoomMicrophone::make(HAL& hal) {
    const AudioObjectID device = chooseDevice(hal);
    if (device == kAudioObjectUnknown) throw Failure::noMicrophone();
    return std::shared_ptr<RoomMicrophone>(new RoomMicrophone(hal, device));
}

RoomMicrophone::RoomMicrophone(HAL& hal, AudioObjectID device) : hal_(hal), deviceID_(device) {
    if (auto name = hal.deviceName(device)) deviceName_ = *name;
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    // An unreadable, non-finite or non-positive rate leaves the 48000 default in place. The
    // latency below is divided by this value, so it must stay positive.
    if (hal.getPropertyData(device, address(kAudioDevicePropertyNominalSampleRate), 0, nullptr, size,
                            &rate) == 0 &&
        size == sizeof rate && std::isfinite(rate) && rate > 0)
        sampleRate_ = rate;
    const double latency =
        hal.uint32(device, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput).value_or(0);
    const double safety =
        hal.uint32(device, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput).value_or(0);
    // Both figures are counts of frames: 100 + 44 at 48 kHz make 3 ms.
    inputLatencyMs_ = (latency + safety) / sampleRate_ * 1000.0;
    recording_.sampleRate = sampleRate_;
    // At 48 kHz this is 7.2 million samples. A longer recording still works, but push_back then
    // reallocates on the I/O thread while holding the lock.
    recording_.samples.reserve(size_t(sampleRate_ * reservedSeconds));
    recording_.anchors.reserve(reservedAnchors);
}

RoomMicrophone::~RoomMicrophone() {
    stop();
}

void RoomMicrophone::start() {
    // The callback holds only a weak reference, so an installed procedure does not keep the
    // microphone alive. This needs an object already owned by a shared_ptr, which make()
    // guarantees.
    std::weak_ptr<RoomMicrophone> weak = weak_from_this();
    AudioDeviceIOProcID proc = 0;
    const OSStatus made = hal_.createIOProc(
        deviceID_,
        [weak](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* input,
               const AudioTimeStamp& inputTime, AudioBufferList*, const AudioTimeStamp&) {
            // A buffer that arrives while the microphone is going away is dropped.
            if (auto self = weak.lock()) self->capture(input, inputTime);
        },
        proc);
    // A zero ID counts as a failure even with a success status, because stop() takes a procID_ of
    // 0 to mean that nothing is installed.
    if (made != 0 || proc == 0) throw Failure::coreAudio("Opening the microphone", made);
    if (const OSStatus started = hal_.start(deviceID_, proc); started != 0) {
        hal_.destroyIOProc(deviceID_, proc);
        throw Failure::coreAudio("Starting the microphone", started);
    }
    procID_ = proc;
}

void RoomMicrophone::stop() {
    if (procID_ == 0) return;
    hal_.stop(deviceID_, procID_);
    hal_.destroyIOProc(deviceID_, procID_);
    procID_ = 0;
}

RoomMicrophone::Recording RoomMicrophone::recording() const {
    std::lock_guard guard(lock_);
    return recording_;
}

std::optional<double> RoomMicrophone::recordedUntilMs() const {
    // Callers poll this while sound is still arriving, so the lock is held for one short
    // calculation and not for a copy of the samples.
    std::lock_guard guard(lock_);
    return recording_.endMs();
}

void RoomMicrophone::capture(const AudioBufferList* input, const AudioTimeStamp& inputTime) {
    if (!input || input->mNumberBuffers == 0) return;
    const AudioBuffer& buffer = input->mBuffers[0];
    if (!buffer.mData || buffer.mDataByteSize == 0) return;
    const double hostMs = HostClock::milliseconds(inputTime.mHostTime);
    const UInt32 channels = std::max<UInt32>(buffer.mNumberChannels, 1);
    // 4096 bytes of stereo floats make 512 frames; an incomplete frame at the end is dropped.
    const size_t frames = buffer.mDataByteSize / sizeof(float) / channels;
    const auto* data = static_cast<const float*>(buffer.mData);
    std::lock_guard guard(lock_);
    // The index is taken before the samples are appended, so it points at this buffer's first one.
    // Anchor and samples go in under one lock, so a reader does not see one without the other. The
    // latency is subtracted because the sound reached the microphone before the time stamped on
    // the buffer.
    recording_.anchors.push_back({recording_.samples.size(), hostMs - inputLatencyMs_});
    for (size_t i = 0; i < frames; ++i)
        recording_.samples.push_back(data[i * channels]);
}

} // namespace loftsound
