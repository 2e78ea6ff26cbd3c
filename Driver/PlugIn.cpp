// The plug-in's entry point: the factory, the one static driver object with its operation table,
// reference counting, initialisation and the operations that do nothing. The plug-in is plain
// functions over static state; it never throws, logs nothing and allocates nothing on its I/O path.

#include "PlugInState.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace loftsound::driver {
namespace {

bool sameUUID(const LoftsoundUUID& a, const LoftsoundUUID& b) {
    return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

// Both accepted UUIDs yield the same pointer, and a successful call adds one reference that the
// caller gives back through release. On any failure *outInterface is left untouched.
HRESULT queryInterface(void* driver, LoftsoundUUID uuid, void** outInterface) {
    if (!isDriver(driver) || !outInterface) return kAudioHardwareBadObjectError;
    static const LoftsoundUUID kIUnknown = LOFTSOUND_IUNKNOWN_UUID;
    static const LoftsoundUUID kDriverInterface = LOFTSOUND_DRIVER_INTERFACE_UUID;
    if (!sameUUID(uuid, kIUnknown) && !sameUUID(uuid, kDriverInterface)) return LOFTSOUND_E_NOINTERFACE;
    {
        MutexLock lock;
        // Saturates like AddRef: a count that wrapped to 0 would let a later Release believe the
        // object unused.
        if (gRefCount != 0xFFFFFFFFu) ++gRefCount;
    }
    *outInterface = &gInterfacePtr;
    return 0;
}

ULONG addRef(void* driver) {
    if (!isDriver(driver)) return 0;
    MutexLock lock;
    if (gRefCount != 0xFFFFFFFFu) ++gRefCount;
    return gRefCount;
}

ULONG release(void* driver) {
    if (!isDriver(driver)) return 0;
    MutexLock lock;
    // The driver object is static: nothing is freed when the count reaches 0.
    if (gRefCount > 0) --gRefCount;
    return gRefCount;
}

OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
    if (!isDriver(driver)) return kAudioHardwareBadObjectError;
    gHost.store(host);
    UInt32 numerator = 1, denominator = 1;
    if (host && host->GetHostTimeBase) host->GetHostTimeBase(host, &numerator, &denominator);
    // Both are reset together: a zero numerator would divide by zero below, and a zero denominator
    // would give a frame no length in ticks.
    if (numerator == 0 || denominator == 0) numerator = denominator = 1;
    // The time base converts ticks to nanoseconds as ticks * numerator / denominator, so its
    // inverse is applied to the nanoseconds of one frame. At 1/1 a frame lasts 20833.33 ticks; at
    // 125/3 it lasts 3 / 125 * 20833.33 = 500.
    gHostTicksPerFrame = (Float64(denominator) / Float64(numerator)) * 1000000000.0 / kSampleRate;
    std::memset(gRing, 0, sizeof gRing);
    return 0;
}

// The set of devices is fixed, the plug-in keeps no client list and its configuration never changes.
OSStatus createDevice(AudioServerPlugInDriverRef, const void*, const AudioServerPlugInClientInfo*,
                      AudioObjectID*) {
    return kAudioHardwareUnsupportedOperationError;
}
OSStatus destroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
    return kAudioHardwareUnsupportedOperationError;
}
OSStatus addDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
    return 0;
}
OSStatus removeDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
    return 0;
}
OSStatus performDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
    return 0;
}
OSStatus abortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
    return 0;
}

} // namespace

// The position here is the device index that decode returns: entry 0 answers to identifiers 2 to
// 5, entry 1 to 6 to 9.
const DeviceDesc kDeviceDescs[kDeviceCount] = {
    {"Loftsound", "LoftsoundSpeaker"},
    {"Loftsound Mic", "LoftsoundMic"},
};

// The entries are matched to the interface's slots by position alone, so their order must follow
// its declaration.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    queryInterface,
    addRef,
    release,
    initialize,
    createDevice,
    destroyDevice,
    addDeviceClient,
    removeDeviceClient,
    performDeviceConfigurationChange,
    abortDeviceConfigurationChange,
    hasProperty,
    isPropertySettable,
    getPropertyDataSize,
    getPropertyData,
    setPropertyData,
    startIO,
    stopIO,
    getZeroTimeStamp,
    willDoIOOperation,
    beginIOOperation,
    doIOOperation,
    endIOOperation,
};
// The address of this pointer, not its value, is the driver reference: isDriver compares against
// it, and the factory and queryInterface both hand it out.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;
UInt32 gRefCount = 0;
std::atomic<AudioServerPlugInHostRef> gHost{nullptr};
Float64 gHostTicksPerFrame = 0;
pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
// Each device needs its own entry here to start at full volume.
std::atomic<Float32> gVolumeScalar[kDeviceCount] = {1.0f, 1.0f};
Float32 gRing[kDeviceCount][kRingFrames * 2] = {};
UInt32 gIOCount[kDeviceCount] = {};
std::atomic<UInt64> gAnchorHostTime[kDeviceCount] = {};
std::atomic<UInt64> gTimestampCount[kDeviceCount] = {};

DecodedObject decode(AudioObjectID object) {
    if (object == kAudioObjectPlugInObject) return {ObjectKind::plugIn, 0};
    // Without the lower bound, identifier 0 would wrap in the unsigned subtraction below. The
    // upper bound keeps k at 7 or less, so the device index stays below kDeviceCount.
    if (object < 2 || object > kLastObjectID) return {};
    const UInt32 k = object - 2;
    static constexpr ObjectKind kinds[4] = {ObjectKind::device, ObjectKind::inputStream,
                                            ObjectKind::outputStream, ObjectKind::volumeControl};
    // Identifier 7 gives k = 5: kind 5 % 4 = 1, the input stream, of device 5 / 4 = 1.
    return {kinds[k % 4], k / 4};
}

// Without a host the result is in nanoseconds, which agrees with the 1/1 time base that initialize
// assumes in that case.
UInt64 hostTimeNow() {
    AudioServerPlugInHostRef host = gHost.load(std::memory_order_relaxed);
    if (host && host->GetCurrentHostTime) return host->GetCurrentHostTime(host);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return UInt64(ts.tv_sec) * 1000000000ull + UInt64(ts.tv_nsec);
}

// A cubic curve: scalar 0.5 gives a gain of 0.125, about -18 dB. Values outside 0 to 1 are
// clamped.
Float32 volumeGain(Float32 s) {
    if (s <= 0.0f) return 0.0f;
    if (s >= 1.0f) return 1.0f;
    return s * s * s;
}

Float32 scalarToDecibels(Float32 s) {
    if (s <= 0.0f) return -96.0f;
    if (s >= 1.0f) return 0.0f;
    const Float32 g = s * s * s;
    // Reached at a scalar of about 0.025; everything below it reports the same floor.
    if (g <= 1.58489e-5f) return -96.0f; // the gain of -96 dB
    const Float32 db = 20.0f * std::log10(g);
    return db < -96.0f ? -96.0f : (db > 0.0f ? 0.0f : db);
}

// The inverse of scalarToDecibels between the limits: -18.06 dB gives a gain of 0.125, whose cube
// root is 0.5. The floor maps to exactly 0, so the lowest setting is silence and not a faint
// 0.025.
Float32 decibelsToScalar(Float32 db) {
    if (db <= -96.0f) return 0.0f;
    if (db >= 0.0f) return 1.0f;
    return std::cbrt(std::pow(10.0f, db / 20.0f));
}

} // namespace loftsound::driver

// Any type other than the plug-in's own, or a null request, gets null. The pointer returned is the
// one isDriver accepts in every later call.
extern "C" void* Loftsound_Create(void* /*allocator*/, const LoftsoundUUID* requestedTypeUUID) {
    static const LoftsoundUUID kPlugInType = LOFTSOUND_PLUGIN_TYPE_UUID;
    if (!requestedTypeUUID || std::memcmp(requestedTypeUUID->bytes, kPlugInType.bytes, 16) != 0)
        return nullptr;
    return &loftsound::driver::gInterfacePtr;
}
