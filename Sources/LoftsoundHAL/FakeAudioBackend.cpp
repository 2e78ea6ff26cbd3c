/*
 * Stands in for a sound system by keeping devices, processes, taps and streams in plain members
 * behind one recursive mutex. Setters replace what the queries answer, while createTap and
 * startInput record what was asked for under a new handle. No sound flows by itself: a deliver
 * call finds the matching streams and runs their callbacks before it returns.
 */
#include "LoftsoundHAL/FakeAudioBackend.h"

namespace loftsound {

void FakeAudioBackend::setDevices(std::vector<BackendDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void FakeAudioBackend::setDefaultInputUID(std::optional<std::string> uid) {
    std::lock_guard lock(mutex_);
    defaultInput_ = std::move(uid);
}

void FakeAudioBackend::setDefaultOutputUID(std::optional<std::string> uid) {
    std::lock_guard lock(mutex_);
    defaultOutput_ = std::move(uid);
}

void FakeAudioBackend::setProcesses(std::vector<BackendProcess> processes) {
    std::lock_guard lock(mutex_);
    processes_ = std::move(processes);
}

// The status stays in force for later calls until it is set again; it is not used up by one
// failure.
void FakeAudioBackend::setCreateTapStatus(OSStatus status) {
    std::lock_guard lock(mutex_);
    createTapStatus_ = status;
}

void FakeAudioBackend::setStartInputStatus(OSStatus status) {
    std::lock_guard lock(mutex_);
    startInputStatus_ = status;
}

// Returns a copy, so the caller can inspect it without the lock and does not see later changes.
std::map<uint64_t, BackendTapDescription> FakeAudioBackend::taps() const {
    std::lock_guard lock(mutex_);
    return taps_;
}

std::map<uint64_t, FakeAudioBackend::Stream> FakeAudioBackend::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

int FakeAudioBackend::deliver(const BackendSource& source, const float* interleaved, UInt32 frames,
                              UInt32 channels, UInt64 hostTime) {
    // The lock is held through the callbacks. Because it is recursive, a callback may query this
    // backend from the same thread without deadlock.
    std::lock_guard lock(mutex_);
    int ran = 0;
    for (auto& [handle, stream] : streams_) {
        // Both the tap handle and the device identifier must match, and every stream on that
        // source is served, in handle order.
        if (stream.source.tap != source.tap || stream.source.deviceUID != source.deviceUID) continue;
        stream.callback(interleaved, frames, channels, hostTime);
        ++ran;
    }
    return ran;
}

int FakeAudioBackend::deliverToTap(uint64_t tap, const float* interleaved, UInt32 frames, UInt32 channels,
                                   UInt64 hostTime) {
    // The source is built without a device identifier, so a stream started with both a tap and an
    // identifier is not reached.
    return deliver(BackendSource{{}, tap}, interleaved, frames, channels, hostTime);
}

std::vector<BackendDevice> FakeAudioBackend::devices() {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::optional<std::string> FakeAudioBackend::defaultInputUID() {
    std::lock_guard lock(mutex_);
    return defaultInput_;
}

std::optional<std::string> FakeAudioBackend::defaultOutputUID() {
    std::lock_guard lock(mutex_);
    return defaultOutput_;
}

std::vector<BackendProcess> FakeAudioBackend::processes() {
    std::lock_guard lock(mutex_);
    return processes_;
}

OSStatus FakeAudioBackend::createTap(const BackendTapDescription& description, uint64_t& outTap) {
    std::lock_guard lock(mutex_);
    if (createTapStatus_ != 0) return createTapStatus_;
    // Taps and streams draw on one counter that starts at 1, so a tap and then its stream get 1
    // and 2, and 0 stays free to mean no tap.
    outTap = nextHandle_++;
    taps_[outTap] = description;
    return 0;
}

void FakeAudioBackend::destroyTap(uint64_t tap) {
    // Removes only the tap's entry: streams started on it stay until stopInput. An unknown handle
    // does nothing.
    std::lock_guard lock(mutex_);
    taps_.erase(tap);
}

OSStatus FakeAudioBackend::startInput(const BackendSource& source, UInt32 bufferFrames,
                                      BackendInputCallback callback, uint64_t& outStream) {
    std::lock_guard lock(mutex_);
    if (startInputStatus_ != 0) return startInputStatus_;
    // A tap must exist when its stream starts; a device identifier is not checked against the
    // device list. On failure `outStream` is left untouched.
    if (source.tap != 0 && !taps_.count(source.tap)) return kAudioHardwareBadObjectError;
    outStream = nextHandle_++;
    streams_[outStream] = Stream{source, bufferFrames, std::move(callback)};
    return 0;
}

void FakeAudioBackend::stopInput(uint64_t stream) {
    std::lock_guard lock(mutex_);
    // Erasing the entry also destroys the stored callback and whatever it captured. An unknown
    // handle is ignored.
    streams_.erase(stream);
}

} // namespace loftsound
