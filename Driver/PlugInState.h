#pragma once

// The plug-in's global state. One instance per loaded plug-in; everything is static and lives for
// the life of the process. Only the mutex-guarded fields are shared with ordinary threads; the I/O
// path touches a device's ring and clock without the lock, relying on the host to run one device's
// I/O and time-stamp queries one at a time.

#include "LoftsoundDriver/PlugInInterface.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace loftsound::driver {

constexpr UInt32 kDeviceCount = 2;
constexpr UInt32 kRingFrames = 16384; // also the zero-time-stamp period
constexpr UInt32 kRingMask = kRingFrames - 1;
constexpr Float64 kSampleRate = 48000.0;
constexpr AudioObjectID kLastObjectID = 9;

struct DeviceDesc {
    const char* name;
    const char* uid;
};
extern const DeviceDesc kDeviceDescs[kDeviceCount];

extern AudioServerPlugInDriverInterface gInterface;
extern AudioServerPlugInDriverInterface* gInterfacePtr;
extern UInt32 gRefCount;
extern std::atomic<AudioServerPlugInHostRef> gHost;
extern Float64 gHostTicksPerFrame;
extern pthread_mutex_t gMutex;
// Written under gMutex; read without it on the I/O path (relaxed: a new value is seen by the next
// cycle at the latest).
extern std::atomic<Float32> gVolumeScalar[kDeviceCount];
extern Float32 gRing[kDeviceCount][kRingFrames * 2];
extern UInt32 gIOCount[kDeviceCount];
extern std::atomic<UInt64> gAnchorHostTime[kDeviceCount];
extern std::atomic<UInt64> gTimestampCount[kDeviceCount];

inline bool isDriver(const void* driver) {
    return driver == &gInterfacePtr;
}

// Object identifiers: 1 the plug-in; 2..9 decode as k = id - 2, device index k / 4, kind k % 4.
enum class ObjectKind { bad, plugIn, device, inputStream, outputStream, volumeControl };
struct DecodedObject {
    ObjectKind kind = ObjectKind::bad;
    UInt32 device = 0; // index d
};
DecodedObject decode(AudioObjectID object);
inline AudioObjectID deviceObject(UInt32 d) {
    return 2 + 4 * d;
}

// The host clock, through the host's hook when it gave one.
UInt64 hostTimeNow();

// The volume law, all in 32-bit floating point.
Float32 volumeGain(Float32 scalar);
Float32 scalarToDecibels(Float32 scalar);
Float32 decibelsToScalar(Float32 decibels);

class MutexLock {
public:
    MutexLock() { pthread_mutex_lock(&gMutex); }
    ~MutexLock() { pthread_mutex_unlock(&gMutex); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
};

// Operations of the table, defined in PlugIn+Properties.cpp and PlugIn+IO.cpp.
Boolean hasProperty(AudioServerPlugInDriverRef, AudioObjectID, SInt32, const AudioObjectPropertyAddress*);
OSStatus isPropertySettable(AudioServerPlugInDriverRef, AudioObjectID, SInt32,
                            const AudioObjectPropertyAddress*, Boolean*);
OSStatus getPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID, SInt32,
                             const AudioObjectPropertyAddress*, UInt32, const void*, UInt32*);
OSStatus getPropertyData(AudioServerPlugInDriverRef, AudioObjectID, SInt32, const AudioObjectPropertyAddress*,
                         UInt32, const void*, UInt32, UInt32*, void*);
OSStatus setPropertyData(AudioServerPlugInDriverRef, AudioObjectID, SInt32, const AudioObjectPropertyAddress*,
                         UInt32, const void*, UInt32, const void*);
OSStatus startIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32);
OSStatus stopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32);
OSStatus getZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64*, UInt64*, UInt64*);
OSStatus willDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, Boolean*, Boolean*);
OSStatus beginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*);
OSStatus doIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
                       const AudioServerPlugInIOCycleInfo*, void*, void*);
OSStatus endIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*);

} // namespace loftsound::driver

// The factory, the bundle's only exported symbol.
extern "C" __attribute__((visibility("default"))) void*
Loftsound_Create(void* allocator, const LoftsoundUUID* requestedTypeUUID);
