/*
 * Basic audio types shared by the plug-in interface and our audio hardware layer: object
 * identifiers, status codes, four-character codes, property addresses and selectors, stream
 * descriptions, buffer lists and time stamps. Plain C, fixed-size fields, no allocation: the
 * plug-in and the host are separate builds that meet only through this layout.
 */
#ifndef LOFTSOUND_DRIVER_AUDIO_TYPES_H
#define LOFTSOUND_DRIVER_AUDIO_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t Boolean;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef double Float64;
typedef float Float32;
typedef int32_t OSStatus;

/* A four-character code packed big-end first, so 'abcd' reads as 0x61626364. */
#define LOFTSOUND_FOURCC(a, b, c, d)                                                                         \
    ((UInt32)(((UInt32)(uint8_t)(a) << 24) | ((UInt32)(uint8_t)(b) << 16) | ((UInt32)(uint8_t)(c) << 8) |    \
              (UInt32)(uint8_t)(d)))

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

/* ---- object identifiers and classes ---- */
enum {
    kAudioObjectUnknown = 0,
    kAudioObjectPlugInObject = 1, /* the plug-in itself, in the plug-in's own numbering */
    kAudioObjectSystemObject = 1  /* the hardware layer's system object, in the host's numbering */
};

enum {
    kAudioObjectClassID = LOFTSOUND_FOURCC('a', 'o', 'b', 'j'),
    kAudioPlugInClassID = LOFTSOUND_FOURCC('a', 'p', 'l', 'g'),
    kAudioDeviceClassID = LOFTSOUND_FOURCC('a', 'd', 'e', 'v'),
    kAudioStreamClassID = LOFTSOUND_FOURCC('a', 's', 't', 'r'),
    kAudioLevelControlClassID = LOFTSOUND_FOURCC('l', 'e', 'v', 'l'),
    kAudioVolumeControlClassID = LOFTSOUND_FOURCC('v', 'l', 'm', 'e'),
    kAudioSystemObjectClassID = LOFTSOUND_FOURCC('a', 's', 'y', 's'),
    kAudioProcessClassID = LOFTSOUND_FOURCC('c', 'l', 'n', 't'),
    kAudioTapClassID = LOFTSOUND_FOURCC('t', 'c', 'l', 's'),
    kAudioAggregateDeviceClassID = LOFTSOUND_FOURCC('a', 'a', 'g', 'g')
};

/* ---- status codes ---- */
enum {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = LOFTSOUND_FOURCC('s', 't', 'o', 'p'),
    kAudioHardwareUnspecifiedError = LOFTSOUND_FOURCC('w', 'h', 'a', 't'),
    kAudioHardwareUnknownPropertyError = LOFTSOUND_FOURCC('w', 'h', 'o', '?'),
    kAudioHardwareBadPropertySizeError = LOFTSOUND_FOURCC('!', 's', 'i', 'z'),
    kAudioHardwareIllegalOperationError = LOFTSOUND_FOURCC('n', 'o', 'p', 'e'),
    kAudioHardwareBadObjectError = LOFTSOUND_FOURCC('!', 'o', 'b', 'j'),
    kAudioHardwareBadDeviceError = LOFTSOUND_FOURCC('!', 'd', 'e', 'v'),
    kAudioHardwareBadStreamError = LOFTSOUND_FOURCC('!', 's', 't', 'r'),
    kAudioHardwareUnsupportedOperationError = LOFTSOUND_FOURCC('u', 'n', 'o', 'p')
};

/* The COM convention's "no such interface", outside the four-character range. */
#define LOFTSOUND_E_NOINTERFACE ((SInt32)0x80000004u)

/* ---- property addresses ---- */
typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

enum {
    kAudioObjectPropertyScopeGlobal = LOFTSOUND_FOURCC('g', 'l', 'o', 'b'),
    kAudioObjectPropertyScopeInput = LOFTSOUND_FOURCC('i', 'n', 'p', 't'),
    kAudioObjectPropertyScopeOutput = LOFTSOUND_FOURCC('o', 'u', 't', 'p'),
    kAudioObjectPropertyElementMain = 0
};

/* Selectors every object answers. */
enum {
    kAudioObjectPropertyBaseClass = LOFTSOUND_FOURCC('b', 'c', 'l', 's'),
    kAudioObjectPropertyClass = LOFTSOUND_FOURCC('c', 'l', 'a', 's'),
    kAudioObjectPropertyOwner = LOFTSOUND_FOURCC('s', 't', 'd', 'v'),
    kAudioObjectPropertyName = LOFTSOUND_FOURCC('l', 'n', 'a', 'm'),
    kAudioObjectPropertyManufacturer = LOFTSOUND_FOURCC('l', 'm', 'a', 'k'),
    kAudioObjectPropertyOwnedObjects = LOFTSOUND_FOURCC('o', 'w', 'n', 'd'),
    kAudioObjectPropertyControlList = LOFTSOUND_FOURCC('c', 't', 'r', 'l')
};

/* The plug-in object. */
enum {
    kAudioPlugInPropertyDeviceList = LOFTSOUND_FOURCC('d', 'e', 'v', '#'),
    kAudioPlugInPropertyTranslateUIDToDevice = LOFTSOUND_FOURCC('u', 'i', 'd', 'd'),
    kAudioPlugInPropertyResourceBundle = LOFTSOUND_FOURCC('r', 's', 'r', 'c')
};

/* The hardware layer's system object (answered by the host, never by a plug-in). */
enum {
    kAudioHardwarePropertyDevices = LOFTSOUND_FOURCC('d', 'e', 'v', '#'),
    kAudioHardwarePropertyDefaultInputDevice = LOFTSOUND_FOURCC('d', 'I', 'n', ' '),
    kAudioHardwarePropertyDefaultOutputDevice = LOFTSOUND_FOURCC('d', 'O', 'u', 't'),
    kAudioHardwarePropertyTranslateUIDToDevice = LOFTSOUND_FOURCC('u', 'i', 'd', 'd'),
    kAudioHardwarePropertyPlugInList = LOFTSOUND_FOURCC('p', 'l', 'g', '#'),
    kAudioHardwarePropertyProcessObjectList = LOFTSOUND_FOURCC('p', 'r', 's', '#'),
    kAudioHardwarePropertyTranslatePIDToProcessObject = LOFTSOUND_FOURCC('i', 'd', '2', 'p'),
    kAudioHardwarePropertyTapList = LOFTSOUND_FOURCC('t', 'p', '#', ' ')
};

/* Devices. */
enum {
    kAudioDevicePropertyDeviceUID = LOFTSOUND_FOURCC('u', 'i', 'd', ' '),
    kAudioDevicePropertyModelUID = LOFTSOUND_FOURCC('m', 'u', 'i', 'd'),
    kAudioDevicePropertyTransportType = LOFTSOUND_FOURCC('t', 'r', 'a', 'n'),
    kAudioDevicePropertyRelatedDevices = LOFTSOUND_FOURCC('a', 'k', 'i', 'n'),
    kAudioDevicePropertyClockDomain = LOFTSOUND_FOURCC('c', 'l', 'k', 'd'),
    kAudioDevicePropertyDeviceIsAlive = LOFTSOUND_FOURCC('l', 'i', 'v', 'n'),
    kAudioDevicePropertyDeviceIsRunning = LOFTSOUND_FOURCC('g', 'o', 'i', 'n'),
    kAudioDevicePropertyDeviceCanBeDefaultDevice = LOFTSOUND_FOURCC('d', 'f', 'l', 't'),
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = LOFTSOUND_FOURCC('s', 'f', 'l', 't'),
    kAudioDevicePropertyLatency = LOFTSOUND_FOURCC('l', 't', 'n', 'c'),
    kAudioDevicePropertyStreams = LOFTSOUND_FOURCC('s', 't', 'm', '#'),
    kAudioDevicePropertySafetyOffset = LOFTSOUND_FOURCC('s', 'a', 'f', 't'),
    kAudioDevicePropertyNominalSampleRate = LOFTSOUND_FOURCC('n', 's', 'r', 't'),
    kAudioDevicePropertyAvailableNominalSampleRates = LOFTSOUND_FOURCC('n', 's', 'r', '#'),
    kAudioDevicePropertyIsHidden = LOFTSOUND_FOURCC('h', 'i', 'd', 'n'),
    kAudioDevicePropertyPreferredChannelsForStereo = LOFTSOUND_FOURCC('d', 'c', 'h', '2'),
    kAudioDevicePropertyZeroTimeStampPeriod = LOFTSOUND_FOURCC('r', 'i', 'n', 'g'),
    /* Owned by the host, not by a plug-in: the size of one I/O buffer in frames. */
    kAudioDevicePropertyBufferFrameSize = LOFTSOUND_FOURCC('f', 's', 'i', 'z'),
    kAudioDevicePropertyBufferFrameSizeRange = LOFTSOUND_FOURCC('f', 's', 'z', '#'),
    /* Answered by the host from the device's streams: an AudioBufferList of channel counts. */
    kAudioDevicePropertyStreamConfiguration = LOFTSOUND_FOURCC('s', 'l', 'a', 'y')
};

enum {
    kAudioDeviceTransportTypeUnknown = 0,
    kAudioDeviceTransportTypeBuiltIn = LOFTSOUND_FOURCC('b', 'l', 't', 'n'),
    kAudioDeviceTransportTypeAggregate = LOFTSOUND_FOURCC('g', 'r', 'u', 'p'),
    kAudioDeviceTransportTypeVirtual = LOFTSOUND_FOURCC('v', 'i', 'r', 't'),
    kAudioDeviceTransportTypeUSB = LOFTSOUND_FOURCC('u', 's', 'b', ' '),
    kAudioDeviceTransportTypeBluetooth = LOFTSOUND_FOURCC('b', 'l', 'u', 'e')
};

/* Streams. */
enum {
    kAudioStreamPropertyIsActive = LOFTSOUND_FOURCC('s', 'a', 'c', 't'),
    kAudioStreamPropertyDirection = LOFTSOUND_FOURCC('s', 'd', 'i', 'r'),
    kAudioStreamPropertyTerminalType = LOFTSOUND_FOURCC('t', 'e', 'r', 'm'),
    kAudioStreamPropertyStartingChannel = LOFTSOUND_FOURCC('s', 'c', 'h', 'n'),
    kAudioStreamPropertyLatency = LOFTSOUND_FOURCC('l', 't', 'n', 'c'),
    kAudioStreamPropertyVirtualFormat = LOFTSOUND_FOURCC('s', 'f', 'm', 't'),
    kAudioStreamPropertyPhysicalFormat = LOFTSOUND_FOURCC('p', 'f', 't', ' '),
    kAudioStreamPropertyAvailableVirtualFormats = LOFTSOUND_FOURCC('s', 'f', 'm', 'a'),
    kAudioStreamPropertyAvailablePhysicalFormats = LOFTSOUND_FOURCC('p', 'f', 't', 'a')
};

enum {
    kAudioStreamTerminalTypeMicrophone = LOFTSOUND_FOURCC('m', 'i', 'c', 'r'),
    kAudioStreamTerminalTypeSpeaker = LOFTSOUND_FOURCC('s', 'p', 'k', 'r')
};

/* Controls. */
enum {
    kAudioControlPropertyScope = LOFTSOUND_FOURCC('c', 's', 'c', 'p'),
    kAudioControlPropertyElement = LOFTSOUND_FOURCC('c', 'e', 'l', 'm'),
    kAudioLevelControlPropertyScalarValue = LOFTSOUND_FOURCC('l', 'c', 's', 'v'),
    kAudioLevelControlPropertyDecibelValue = LOFTSOUND_FOURCC('l', 'c', 'd', 'v'),
    kAudioLevelControlPropertyDecibelRange = LOFTSOUND_FOURCC('l', 'c', 'd', 'r'),
    kAudioLevelControlPropertyConvertScalarToDecibels = LOFTSOUND_FOURCC('l', 'c', 's', 'd'),
    kAudioLevelControlPropertyConvertDecibelsToScalar = LOFTSOUND_FOURCC('l', 'c', 'd', 's')
};

/* Process objects and taps (answered by the host). */
enum {
    kAudioProcessPropertyPID = LOFTSOUND_FOURCC('p', 'p', 'i', 'd'),
    kAudioProcessPropertyBundleID = LOFTSOUND_FOURCC('p', 'b', 'i', 'd'),
    kAudioProcessPropertyIsRunningOutput = LOFTSOUND_FOURCC('p', 'i', 'r', 'o'),
    kAudioTapPropertyUID = LOFTSOUND_FOURCC('t', 'u', 'i', 'd')
};

/* ---- values ---- */
typedef struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
} AudioValueRange;

/* Strings cross the boundary as references to this small record. A string made for a caller has a
 * release function that the caller calls once when done; a constant string has none. utf8 is
 * NUL-terminated and holds length bytes before the NUL. */
typedef struct LoftsoundString {
    void (*release)(const struct LoftsoundString* string);
    size_t length;
    const char* utf8;
} LoftsoundString;
typedef const LoftsoundString* LoftsoundStringRef;

static inline void LoftsoundStringRelease(LoftsoundStringRef string) {
    if (string && string->release) string->release(string);
}

/* ---- stream descriptions ---- */
enum {
    kAudioFormatLinearPCM = LOFTSOUND_FOURCC('l', 'p', 'c', 'm'),
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5
};

typedef struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

/* ---- buffers ---- */
typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

/* mNumberBuffers buffers follow one another; the declared array of one is the usual C idiom for a
 * variable-length tail, so sizes are computed with AudioBufferListSize. */
typedef struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
} AudioBufferList;

static inline size_t AudioBufferListSize(UInt32 numberBuffers) {
    return offsetof(AudioBufferList, mBuffers) + (numberBuffers ? numberBuffers : 1) * sizeof(AudioBuffer);
}

/* ---- time stamps ---- */
enum {
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
    kAudioTimeStampRateScalarValid = 1u << 2,
    kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid
};

/* Host time is the host clock in ticks (CLOCK_MONOTONIC nanoseconds unless the host says other). */
typedef struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt32 mFlags;
    UInt32 mReserved;
} AudioTimeStamp;

#ifdef __cplusplus
}
#endif

#endif
