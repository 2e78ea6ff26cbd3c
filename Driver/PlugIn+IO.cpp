// The device clock, the loopback rings and the I/O operations. The I/O operations and the zero time
// stamp take no lock and make no system call beyond reading the clock: the host runs one device's
// I/O and time-stamp queries one at a time, and they touch only that device's ring and counters.

#include "PlugInState.h"

#include <cmath>
#include <cstring>

namespace loftsound::driver {
namespace {

// Accepts only the two devices; everything else (streams, controls, the plug-in) is a bad object.
bool deviceIndex(AudioObjectID device, UInt32& d) {
    const DecodedObject object = decode(device);
    if (object.kind != ObjectKind::device) return false;
    d = object.device;
    return true;
}

// The ring frame of a sample time. A negative, NaN or infinite time would be undefined when turned
// into an unsigned integer, so it counts as 0; a time beyond 64 bits keeps only its place in the
// ring.
UInt64 frameOf(Float64 sampleTime) {
    if (!(sampleTime > 0.0)) return 0;
    if (sampleTime < 9223372036854775808.0) return UInt64(sampleTime);
    if (!std::isfinite(sampleTime)) return 0;
    return UInt64(std::fmod(sampleTime, Float64(kRingFrames)));
}

void readInput(UInt32 d, UInt32 frames, UInt64 start, Float32* buffer) {
    Float32* ring = gRing[d];
    for (UInt32 f = 0; f < frames; ++f) {
        const UInt64 i = (start + f) & kRingMask;
        buffer[2 * f] = ring[2 * i];
        buffer[2 * f + 1] = ring[2 * i + 1];
        ring[2 * i] = 0.0f;
        ring[2 * i + 1] = 0.0f;
    }
}

void writeMix(UInt32 d, UInt32 frames, UInt64 start, const Float32* buffer) {
    const Float32 gain = volumeGain(gVolumeScalar[d].load(std::memory_order_relaxed));
    Float32* ring = gRing[d];
    // Empty the frames half a ring ahead, so that nothing written one lap earlier is added to.
    const UInt64 ahead = (start + kRingFrames / 2) & kRingMask;
    for (UInt32 f = 0; f < frames; ++f) {
        const UInt64 i = (ahead + f) & kRingMask;
        ring[2 * i] = 0.0f;
        ring[2 * i + 1] = 0.0f;
    }
    for (UInt32 f = 0; f < frames; ++f) {
        const UInt64 i = (start + f) & kRingMask;
        ring[2 * i] += buffer[2 * f] * gain;
        ring[2 * i + 1] += buffer[2 * f + 1] * gain;
    }
}

} // namespace

OSStatus startIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
    UInt32 d;
    if (!isDriver(driver) || !deviceIndex(device, d)) return kAudioHardwareBadObjectError;
    MutexLock lock;
    if (gIOCount[d] == 0) {
        gAnchorHostTime[d].store(hostTimeNow(), std::memory_order_relaxed);
        gTimestampCount[d].store(0, std::memory_order_relaxed);
        std::memset(gRing[d], 0, sizeof gRing[d]);
    }
    if (gIOCount[d] != 0xFFFFFFFFu) ++gIOCount[d];
    return 0;
}

OSStatus stopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
    UInt32 d;
    if (!isDriver(driver) || !deviceIndex(device, d)) return kAudioHardwareBadObjectError;
    MutexLock lock;
    if (gIOCount[d] > 0) --gIOCount[d];
    return 0;
}

OSStatus getZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
    UInt32 d;
    if (!isDriver(driver) || !deviceIndex(device, d) || !outSampleTime || !outHostTime || !outSeed)
        return kAudioHardwareBadObjectError;
    const UInt64 now = hostTimeNow();
    const Float64 period = gHostTicksPerFrame * Float64(kRingFrames);
    const UInt64 anchor = gAnchorHostTime[d].load(std::memory_order_relaxed);
    const UInt64 n = gTimestampCount[d].load(std::memory_order_relaxed);
    const UInt64 next = anchor + UInt64(Float64(n + 1) * period);
    // The clock advances by at most one period per call.
    if (now >= next) {
        gTimestampCount[d].store(n + 1, std::memory_order_relaxed);
        *outSampleTime = Float64((n + 1) * kRingFrames);
        *outHostTime = next;
    } else {
        *outSampleTime = Float64(n * kRingFrames);
        *outHostTime = anchor + UInt64(Float64(n) * period);
    }
    *outSeed = 1;
    return 0;
}

OSStatus willDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                           UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace) {
    UInt32 d;
    if (!isDriver(driver) || !deviceIndex(device, d)) return kAudioHardwareBadObjectError;
    if (outWillDo)
        *outWillDo = operationID == kAudioServerPlugInIOOperationReadInput ||
                     operationID == kAudioServerPlugInIOOperationWriteMix;
    if (outWillDoInPlace) *outWillDoInPlace = 1;
    return 0;
}

OSStatus beginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
    return isDriver(driver) ? 0 : kAudioHardwareBadObjectError;
}

OSStatus endIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) {
    return isDriver(driver) ? 0 : kAudioHardwareBadObjectError;
}

OSStatus doIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID, UInt32,
                       UInt32 operationID, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                       void* mainBuffer, void*) {
    UInt32 d;
    if (!isDriver(driver) || !deviceIndex(device, d)) return kAudioHardwareBadObjectError;
    if (!mainBuffer) return 0;
    if (operationID == kAudioServerPlugInIOOperationReadInput) {
        if (!cycle) return kAudioHardwareBadObjectError;
        readInput(d, frames, frameOf(cycle->mInputTime.mSampleTime), static_cast<Float32*>(mainBuffer));
    } else if (operationID == kAudioServerPlugInIOOperationWriteMix) {
        if (!cycle) return kAudioHardwareBadObjectError;
        writeMix(d, frames, frameOf(cycle->mOutputTime.mSampleTime), static_cast<const Float32*>(mainBuffer));
    }
    return 0;
}

} // namespace loftsound::driver
