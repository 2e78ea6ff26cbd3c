// The five property operations: every property of the plug-in object, the two devices, their four
// streams and their two volume controls, the volume law and the one change notice.

#include "PlugInState.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace loftsound::driver {
namespace {

// These sizes are part of the contract with the host, which reads the structures as raw bytes. A
// stream description is one 8-byte rate plus eight 4-byte fields, 40 in all, and the ranged form
// adds two 8-byte rates to make 56. A layout change stops the build here.
static_assert(sizeof(LoftsoundStringRef) == 8, "string references are 8 bytes");
static_assert(sizeof(AudioStreamBasicDescription) == 40, "stream description layout");
static_assert(sizeof(AudioStreamRangedDescription) == 56, "ranged stream description layout");

constexpr UInt32 kStringSize = sizeof(LoftsoundStringRef);
// Negative, so it cannot be mistaken for a real size. This is why propertySize returns a signed
// 64-bit value and its callers narrow it only after testing for kUnknown.
constexpr int64_t kUnknown = -1;

// The constants carry a null first field where makeString stores releaseString, because they are
// static and must not be passed to free. The length is written by hand and has to follow the text:
// "Loftsound" is 9 characters, without the terminator.
const LoftsoundString kManufacturerString = {nullptr, 9, "Loftsound"};
const LoftsoundString kModelString = {nullptr, 14, "LoftsoundModel"};
const LoftsoundString kEmptyString = {nullptr, 0, ""};

// One free is enough because makeString places the record at the very start of the block that also
// holds the characters. It must only receive strings built there.
void releaseString(const LoftsoundString* string) {
    std::free(const_cast<LoftsoundString*>(string));
}

// A new string that the caller owns: record and characters in one block.
LoftsoundStringRef makeString(const char* text) {
    const size_t length = std::strlen(text);
    // The extra byte is for the terminator, which the stored length does not count: a 5-character
    // text takes the record size plus 6.
    void* block = std::malloc(sizeof(LoftsoundString) + length + 1);
    if (!block) return nullptr;
    char* chars = static_cast<char*>(block) + sizeof(LoftsoundString);
    std::memcpy(chars, text, length + 1);
    // The record is constructed in place at the block's own address, so the pointer handed out is
    // also the one that free expects.
    return new (block) LoftsoundString{releaseString, length, chars};
}

// The lengths are compared before the bytes, so memcmp does not read past the characters of either
// string and the reference's text need not be null-terminated. A null reference or null text
// matches nothing.
bool stringEquals(LoftsoundStringRef string, const char* text) {
    if (!string || !string->utf8) return false;
    const size_t length = std::strlen(text);
    return string->length == length && std::memcmp(string->utf8, text, length) == 0;
}

// Interleaved stereo in 32-bit floats: 2 channels of 4 bytes give 8 bytes per frame, and linear
// PCM has one frame per packet. readInput and writeMix index their buffers as 2 * f and 2 * f + 1,
// so this format and those loops have to change together.
AudioStreamBasicDescription streamFormat() {
    AudioStreamBasicDescription f{};
    f.mSampleRate = kSampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 8;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 8;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    f.mReserved = 0;
    return f;
}

// The size of a property of an object kind, or kUnknown when that kind does not answer it.
int64_t propertySize(const DecodedObject& object, const AudioObjectPropertyAddress& address) {
    const UInt32 scope = address.mScope;
    // This switch decides which properties exist: hasProperty, isPropertySettable and
    // getPropertyData all rely on its answer. A new property needs a case here and another in
    // getPropertyData, with the same size in both.
    switch (object.kind) {
    case ObjectKind::plugIn:
        switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyOwner:
        case kAudioPlugInPropertyTranslateUIDToDevice:
            return 4;
        case kAudioObjectPropertyManufacturer:
        case kAudioPlugInPropertyResourceBundle:
            return kStringSize;
        case kAudioObjectPropertyOwnedObjects:
        case kAudioPlugInPropertyDeviceList:
            return 4 * kDeviceCount;
        }
        return kUnknown;
    case ObjectKind::device:
        switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyOwner:
        case kAudioObjectPropertyControlList:
        case kAudioDevicePropertyTransportType:
        case kAudioDevicePropertyRelatedDevices:
        case kAudioDevicePropertyClockDomain:
        case kAudioDevicePropertyDeviceIsAlive:
        case kAudioDevicePropertyDeviceIsRunning:
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset:
        case kAudioDevicePropertyIsHidden:
        case kAudioDevicePropertyZeroTimeStampPeriod:
            return 4;
        case kAudioObjectPropertyName:
        case kAudioObjectPropertyManufacturer:
        case kAudioDevicePropertyDeviceUID:
        case kAudioDevicePropertyModelUID:
            return kStringSize;
        case kAudioObjectPropertyOwnedObjects:
            // Input scope owns one stream (4 bytes), output scope a stream and the volume control
            // (8), and any other scope all three (12). The lists written by getPropertyData must
            // have the same counts.
            return scope == kAudioObjectPropertyScopeInput    ? 4
                   : scope == kAudioObjectPropertyScopeOutput ? 8
                                                              : 12;
        case kAudioDevicePropertyStreams:
            // Each direction has one stream; any scope other than input or output counts both.
            return (scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput) ? 4
                                                                                                         : 8;
        case kAudioDevicePropertyNominalSampleRate:
        case kAudioDevicePropertyPreferredChannelsForStereo:
            return 8;
        case kAudioDevicePropertyAvailableNominalSampleRates:
            return sizeof(AudioValueRange);
        }
        return kUnknown;
    case ObjectKind::inputStream:
    case ObjectKind::outputStream:
        switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyOwner:
        case kAudioStreamPropertyIsActive:
        case kAudioStreamPropertyDirection:
        case kAudioStreamPropertyTerminalType:
        case kAudioStreamPropertyStartingChannel:
        case kAudioStreamPropertyLatency:
            return 4;
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat:
            return sizeof(AudioStreamBasicDescription);
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
            return sizeof(AudioStreamRangedDescription);
        }
        return kUnknown;
    case ObjectKind::volumeControl:
        switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyOwner:
        case kAudioControlPropertyScope:
        case kAudioControlPropertyElement:
        case kAudioLevelControlPropertyScalarValue:
        case kAudioLevelControlPropertyDecibelValue:
        case kAudioLevelControlPropertyConvertScalarToDecibels:
        case kAudioLevelControlPropertyConvertDecibelsToScalar:
            return 4;
        case kAudioLevelControlPropertyDecibelRange:
            return sizeof(AudioValueRange);
        }
        return kUnknown;
    case ObjectKind::bad:
        break;
    }
    return kUnknown;
}

// Common checks of every property operation: the driver, the address and the object.
bool validTarget(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                 const AudioObjectPropertyAddress* address, DecodedObject& outObject) {
    // The object is decoded only once the driver and address have passed, so on failure outObject
    // may be left unset and callers must not read it.
    if (!isDriver(driver) || !address) return false;
    outObject = decode(objectID);
    return outObject.kind != ObjectKind::bad;
}

// Writes as many identifiers of a list as the room holds; never fails on size.
OSStatus writeList(const AudioObjectID* ids, UInt32 count, UInt32 dataSize, UInt32* outDataSize,
                   void* outData) {
    // Division drops a partial entry: with room for 7 bytes and 2 identifiers, 7 / 4 gives 1, so
    // one identifier and a size of 4 are returned. Room for less than 4 bytes gives an empty list,
    // still with success.
    const UInt32 fit = dataSize / 4 < count ? dataSize / 4 : count;
    std::memcpy(outData, ids, fit * 4);
    *outDataSize = fit * 4;
    return 0;
}

// Looks up a device by its UID. The qualifier carries the string reference to search for, and the
// answer is one 4-byte object identifier.
OSStatus translateUID(UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                      UInt32* outDataSize, void* outData) {
    if (dataSize < 4) return kAudioHardwareBadPropertySizeError;
    *outDataSize = 4;
    if (qualifierDataSize != kStringSize || !qualifierData) return kAudioHardwareBadPropertySizeError;
    LoftsoundStringRef uid;
    // The qualifier is untyped memory, so the reference is copied out rather than read through a
    // cast pointer. Only the reference is copied; the string is not released here and stays with
    // the caller.
    std::memcpy(&uid, qualifierData, sizeof uid);
    // A UID that matches neither device is not an error: the call succeeds and returns
    // kAudioObjectUnknown.
    AudioObjectID device = kAudioObjectUnknown;
    for (UInt32 d = 0; d < kDeviceCount; ++d)
        if (stringEquals(uid, kDeviceDescs[d].uid)) device = deviceObject(d);
    std::memcpy(outData, &device, 4);
    return 0;
}

// Takes the lock that setPropertyData holds while it swaps the volume. The value is atomic as well
// because writeMix loads it without that lock.
Float32 readScalar(UInt32 d) {
    MutexLock lock;
    return gVolumeScalar[d].load(std::memory_order_relaxed);
}

} // namespace

// Reports the full size of a property, without regard to the qualifier. For lists this is the size
// of the whole list, although getPropertyData may return fewer entries when given less room.
OSStatus getPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32,
                             const AudioObjectPropertyAddress* address, UInt32, const void*,
                             UInt32* outDataSize) {
    DecodedObject object;
    if (!validTarget(driver, objectID, address, object) || !outDataSize) return kAudioHardwareBadObjectError;
    const int64_t size = propertySize(object, *address);
    if (size == kUnknown) return kAudioHardwareUnknownPropertyError;
    *outDataSize = UInt32(size);
    return 0;
}

// A property exists exactly when its size can be asked for. Any failure of that query, be it a
// wrong driver, a null address, a bad object or an unknown selector, therefore reads as false.
Boolean hasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientProcessID,
                    const AudioObjectPropertyAddress* address) {
    UInt32 size = 0;
    return getPropertyDataSize(driver, objectID, clientProcessID, address, 0, nullptr, &size) == 0;
}

OSStatus isPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientProcessID,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
    UInt32 size = 0;
    // Running the size query first means an unknown property is reported as such, even when
    // outIsSettable is null.
    if (OSStatus status = getPropertyDataSize(driver, objectID, clientProcessID, address, 0, nullptr, &size))
        return status;
    if (!outIsSettable) return kAudioHardwareIllegalOperationError;
    // The selector alone is enough here, since the size query has already refused selectors that
    // this kind of object lacks. The three selectors must stay in step with those that
    // setPropertyData accepts.
    const UInt32 s = address->mSelector;
    *outIsSettable = s == kAudioLevelControlPropertyScalarValue ||
                     s == kAudioLevelControlPropertyDecibelValue || s == kAudioStreamPropertyIsActive;
    return 0;
}

// Works in three stages: propertySize settles whether the property exists, lists and the UID
// translation return early under their own size rules, and the remaining properties must fit the
// buffer before the final switch writes them.
OSStatus getPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 dataSize, UInt32* outDataSize, void* outData) {
    DecodedObject object;
    if (!validTarget(driver, objectID, address, object) || !outDataSize || !outData)
        return kAudioHardwareBadObjectError;
    const int64_t size = propertySize(object, *address);
    if (size == kUnknown) return kAudioHardwareUnknownPropertyError;
    const UInt32 selector = address->mSelector;
    const UInt32 scope = address->mScope;
    const UInt32 d = object.device;
    // A device's children are numbered straight after it: D + 1 is the input stream, D + 2 the
    // output stream and D + 3 the volume control. This has to agree with how decode reads
    // identifiers.
    const AudioObjectID D = deviceObject(d);

    // Lists and the translation handle their own sizes.
    if (object.kind == ObjectKind::plugIn) {
        if (selector == kAudioObjectPropertyOwnedObjects || selector == kAudioPlugInPropertyDeviceList) {
            const AudioObjectID devices[kDeviceCount] = {deviceObject(0), deviceObject(1)};
            return writeList(devices, kDeviceCount, dataSize, outDataSize, outData);
        }
        if (selector == kAudioPlugInPropertyTranslateUIDToDevice)
            return translateUID(qualifierDataSize, qualifierData, dataSize, outDataSize, outData);
    }
    if (object.kind == ObjectKind::device) {
        if (selector == kAudioObjectPropertyOwnedObjects) {
            // The order matters because each scope takes a slice: the first entry for input, the
            // last two for output. Moving an entry would put it in the wrong scope.
            const AudioObjectID all[3] = {D + 1, D + 2, D + 3};
            if (scope == kAudioObjectPropertyScopeInput)
                return writeList(all, 1, dataSize, outDataSize, outData);
            if (scope == kAudioObjectPropertyScopeOutput)
                return writeList(all + 1, 2, dataSize, outDataSize, outData);
            return writeList(all, 3, dataSize, outDataSize, outData);
        }
        if (selector == kAudioDevicePropertyStreams) {
            const AudioObjectID streams[2] = {D + 1, D + 2};
            if (scope == kAudioObjectPropertyScopeInput)
                return writeList(streams, 1, dataSize, outDataSize, outData);
            if (scope == kAudioObjectPropertyScopeOutput)
                return writeList(streams + 1, 1, dataSize, outDataSize, outData);
            return writeList(streams, 2, dataSize, outDataSize, outData);
        }
        if (selector == kAudioObjectPropertyControlList) {
            const AudioObjectID control = D + 3;
            return writeList(&control, 1, dataSize, outDataSize, outData);
        }
    }
    // The helpers below copy without checking, so this test is what keeps them inside outData. The
    // size cannot be negative here because kUnknown has already returned. A larger buffer is
    // accepted, and outDataSize tells how much of it was filled.
    if (dataSize < UInt64(size)) return kAudioHardwareBadPropertySizeError;

    auto put32 = [&](UInt32 value) {
        std::memcpy(outData, &value, 4);
        *outDataSize = 4;
        return OSStatus(0);
    };
    auto putFloat = [&](Float32 value) {
        std::memcpy(outData, &value, 4);
        *outDataSize = 4;
        return OSStatus(0);
    };
    // Copies the reference, not the characters. Names and device UIDs come fresh from makeString
    // and pass to the receiver, while the constants remain static. A null reference means the
    // allocation failed and becomes an error. Both returns are cast to OSStatus so that the lambda
    // has a single return type.
    auto putString = [&](LoftsoundStringRef value) {
        if (!value) return OSStatus(kAudioHardwareUnspecifiedError);
        std::memcpy(outData, &value, kStringSize);
        *outDataSize = kStringSize;
        return OSStatus(0);
    };
    // The byte count passed in must not exceed what propertySize reports for the same selector, as
    // only that much room has been checked.
    auto putBytes = [&](const void* value, UInt32 bytes) {
        std::memcpy(outData, value, bytes);
        *outDataSize = bytes;
        return OSStatus(0);
    };

    switch (object.kind) {
    case ObjectKind::plugIn:
        switch (selector) {
        case kAudioObjectPropertyBaseClass:
            return put32(kAudioObjectClassID);
        case kAudioObjectPropertyClass:
            return put32(kAudioPlugInClassID);
        case kAudioObjectPropertyOwner:
            return put32(kAudioObjectUnknown);
        case kAudioObjectPropertyManufacturer:
            return putString(&kManufacturerString);
        case kAudioPlugInPropertyResourceBundle:
            return putString(&kEmptyString);
        }
        break;
    case ObjectKind::device:
        switch (selector) {
        case kAudioObjectPropertyBaseClass:
            return put32(kAudioObjectClassID);
        case kAudioObjectPropertyClass:
            return put32(kAudioDeviceClassID);
        case kAudioObjectPropertyOwner:
            return put32(kAudioObjectPlugInObject);
        case kAudioObjectPropertyName:
            return putString(makeString(kDeviceDescs[d].name));
        case kAudioObjectPropertyManufacturer:
            return putString(&kManufacturerString);
        case kAudioDevicePropertyDeviceUID:
            return putString(makeString(kDeviceDescs[d].uid));
        case kAudioDevicePropertyModelUID:
            return putString(&kModelString);
        case kAudioDevicePropertyTransportType:
            return put32(kAudioDeviceTransportTypeVirtual);
        case kAudioDevicePropertyRelatedDevices:
            // A list with a single entry, the device itself, so it can be written as a plain
            // 4-byte value.
            return put32(D);
        case kAudioDevicePropertyClockDomain:
            return put32(0);
        case kAudioDevicePropertyDeviceIsAlive:
            return put32(1);
        case kAudioDevicePropertyDeviceIsRunning: {
            UInt32 running;
            {
                // startIO and stopIO change the count under this same lock. The inner block
                // releases it before the result is written out.
                MutexLock lock;
                running = gIOCount[d] > 0 ? 1 : 0;
            }
            return put32(running);
        }
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
            return put32(1);
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
            return put32(1);
        case kAudioDevicePropertyLatency:
            return put32(0);
        case kAudioDevicePropertySafetyOffset:
            return put32(0);
        case kAudioDevicePropertyNominalSampleRate:
            // Copied as raw bytes, so kSampleRate has to remain an 8-byte floating-point value.
            return putBytes(&kSampleRate, 8);
        case kAudioDevicePropertyAvailableNominalSampleRates: {
            // Equal minimum and maximum state that this is the only rate offered.
            const AudioValueRange range{kSampleRate, kSampleRate};
            return putBytes(&range, sizeof range);
        }
        case kAudioDevicePropertyIsHidden:
            return put32(0);
        case kAudioDevicePropertyPreferredChannelsForStereo: {
            const UInt32 channels[2] = {1, 2};
            return putBytes(channels, 8);
        }
        case kAudioDevicePropertyZeroTimeStampPeriod:
            // Must equal the step of getZeroTimeStamp, whose sample times move on by kRingFrames
            // each time.
            return put32(kRingFrames);
        }
        break;
    case ObjectKind::inputStream:
    case ObjectKind::outputStream: {
        // The two stream kinds share every answer except direction and terminal type.
        const bool input = object.kind == ObjectKind::inputStream;
        switch (selector) {
        case kAudioObjectPropertyBaseClass:
            return put32(kAudioObjectClassID);
        case kAudioObjectPropertyClass:
            return put32(kAudioStreamClassID);
        case kAudioObjectPropertyOwner:
            return put32(D);
        case kAudioStreamPropertyIsActive:
            return put32(1);
        case kAudioStreamPropertyDirection:
            return put32(input ? 1 : 0);
        case kAudioStreamPropertyTerminalType:
            return put32(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
        case kAudioStreamPropertyStartingChannel:
            return put32(1);
        case kAudioStreamPropertyLatency:
            return put32(0);
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat: {
            const AudioStreamBasicDescription format = streamFormat();
            return putBytes(&format, sizeof format);
        }
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats: {
            const AudioStreamRangedDescription ranged{streamFormat(), {kSampleRate, kSampleRate}};
            return putBytes(&ranged, sizeof ranged);
        }
        }
        break;
    }
    case ObjectKind::volumeControl:
        switch (selector) {
        case kAudioObjectPropertyBaseClass:
            return put32(kAudioLevelControlClassID);
        case kAudioObjectPropertyClass:
            return put32(kAudioVolumeControlClassID);
        case kAudioObjectPropertyOwner:
            return put32(D);
        case kAudioControlPropertyScope:
            return put32(kAudioObjectPropertyScopeOutput);
        case kAudioControlPropertyElement:
            return put32(kAudioObjectPropertyElementMain);
        case kAudioLevelControlPropertyScalarValue:
            return putFloat(readScalar(d));
        case kAudioLevelControlPropertyDecibelValue:
            // Only the scalar is stored. Decibels are worked out on each read, so the two
            // properties cannot drift apart.
            return putFloat(scalarToDecibels(readScalar(d)));
        case kAudioLevelControlPropertyDecibelRange: {
            const AudioValueRange range{-96.0, 0.0};
            return putBytes(&range, sizeof range);
        }
        case kAudioLevelControlPropertyConvertScalarToDecibels: {
            Float32 value;
            // For the two conversions outData is input as well as output: the caller leaves the
            // value to convert there. It must be read before putFloat overwrites it, and the
            // device's stored volume plays no part.
            std::memcpy(&value, outData, 4);
            return putFloat(scalarToDecibels(value));
        }
        case kAudioLevelControlPropertyConvertDecibelsToScalar: {
            Float32 value;
            std::memcpy(&value, outData, 4);
            return putFloat(decibelsToScalar(value));
        }
        }
        break;
    case ObjectKind::bad:
        break;
    }
    // Reached only if propertySize lists a selector that the switch above does not answer.
    return kAudioHardwareUnknownPropertyError;
}

OSStatus setPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32,
                         const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 dataSize,
                         const void* data) {
    // Identifiers below 2 are refused here, which includes the plug-in object, identifier 1.
    // Setting anything on it is thus a bad object error, while a device gets past this test and is
    // answered with an unknown property below.
    if (objectID < 2 || !isDriver(driver) || !address || objectID > kLastObjectID)
        return kAudioHardwareBadObjectError;
    const DecodedObject object = decode(objectID);
    const UInt32 selector = address->mSelector;
    switch (object.kind) {
    case ObjectKind::inputStream:
    case ObjectKind::outputStream:
        // Streams are always active; a set is accepted and changes nothing.
        return selector == kAudioStreamPropertyIsActive ? 0 : kAudioHardwareUnknownPropertyError;
    case ObjectKind::volumeControl:
        break;
    default:
        return kAudioHardwareUnknownPropertyError;
    }
    if (selector != kAudioLevelControlPropertyScalarValue &&
        selector != kAudioLevelControlPropertyDecibelValue)
        return kAudioHardwareUnknownPropertyError;
    // A set needs exactly 4 bytes, unlike a read, which accepts a larger buffer.
    if (dataSize != 4 || !data) return kAudioHardwareBadPropertySizeError;
    Float32 value;
    std::memcpy(&value, data, 4);
    // A NaN would pass the clamp below and turn the device's sound into NaN; infinities are no
    // volume either.
    if (!std::isfinite(value)) return kAudioHardwareIllegalOperationError;
    // Both selectors end in one scalar, which is then held to 0 through 1: a scalar of 1.5 is
    // stored as 1 and one of -0.2 as 0.
    Float32 scalar = selector == kAudioLevelControlPropertyDecibelValue ? decibelsToScalar(value) : value;
    scalar = scalar < 0.0f ? 0.0f : (scalar > 1.0f ? 1.0f : scalar);

    const UInt32 d = object.device;
    Float32 old;
    {
        // The lock makes the read and the store one step, so concurrent sets each see the true
        // previous value. It is released before the host is called; otherwise a host that reads
        // the volume back during the notice would wait on it in readScalar.
        MutexLock lock;
        old = gVolumeScalar[d].load(std::memory_order_relaxed);
        // Relaxed order suffices because no other data is published with the volume. writeMix
        // loads it once per call, so a new value takes effect from the next buffer.
        gVolumeScalar[d].store(scalar, std::memory_order_relaxed);
    }
    AudioServerPlugInHostRef host = gHost.load();
    // A change of 0.000001 or less is still stored but not announced, so setting the same volume
    // again causes no notice. The host pointer was loaded once, which makes the tested pointer the
    // one that is called.
    if (std::fabs(old - scalar) > 0.000001f && host && host->PropertiesChanged) {
        // One store changes both views of the volume, so both selectors are announced whichever of
        // them was set.
        const AudioObjectPropertyAddress changed[2] = {
            {kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMain},
            {kAudioLevelControlPropertyDecibelValue, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMain},
        };
        host->PropertiesChanged(host, objectID, 2, changed);
    }
    return 0;
}

} // namespace loftsound::driver
