/*
 * The audio plug-in interface: how our audio hardware layer (the host) loads a plug-in bundle and
 * drives its devices. A bundle is a folder "<Name>.driver" holding a shared object and a manifest
 * ("Manifest.json") that names the object and its factory function. The host calls the factory
 * with the plug-in type, asks the answer for the driver interface through QueryInterface, calls
 * Initialize with its host interface, and from then on reads properties and runs I/O through the
 * driver's function table. Every function returns a status and never throws.
 */
#ifndef LOFTSOUND_DRIVER_PLUGIN_INTERFACE_H
#define LOFTSOUND_DRIVER_PLUGIN_INTERFACE_H

#include "LoftsoundDriver/AudioTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- UUIDs (16 bytes in textual order) ---- */
typedef struct LoftsoundUUID {
    uint8_t bytes[16];
} LoftsoundUUID;

/* The plug-in type that a factory is asked for: 443ABAB8-E7B3-491A-B985-BEB9187030DB. */
#define LOFTSOUND_PLUGIN_TYPE_UUID                                                                           \
    {                                                                                                        \
        { 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB }   \
    }
/* The driver interface: EEA5773D-CC43-49F1-8E00-8F96E7D23B17. */
#define LOFTSOUND_DRIVER_INTERFACE_UUID                                                                      \
    {                                                                                                        \
        { 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17 }   \
    }
/* The base interface every object answers: 00000000-0000-0000-C000-000000000046. */
#define LOFTSOUND_IUNKNOWN_UUID                                                                              \
    {                                                                                                        \
        { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 }   \
    }

typedef SInt32 HRESULT;
typedef UInt32 ULONG;

/* ---- I/O ---- */
enum {
    kAudioServerPlugInIOOperationThread = LOFTSOUND_FOURCC('t', 'h', 'r', 'd'),
    kAudioServerPlugInIOOperationCycle = LOFTSOUND_FOURCC('c', 'y', 'c', 'l'),
    kAudioServerPlugInIOOperationReadInput = LOFTSOUND_FOURCC('r', 'e', 'a', 'd'),
    kAudioServerPlugInIOOperationConvertInput = LOFTSOUND_FOURCC('c', 'i', 'n', 'p'),
    kAudioServerPlugInIOOperationProcessInput = LOFTSOUND_FOURCC('p', 'i', 'n', 'p'),
    kAudioServerPlugInIOOperationProcessOutput = LOFTSOUND_FOURCC('p', 'o', 'u', 't'),
    kAudioServerPlugInIOOperationMixOutput = LOFTSOUND_FOURCC('m', 'i', 'x', 'o'),
    kAudioServerPlugInIOOperationProcessMix = LOFTSOUND_FOURCC('p', 'm', 'i', 'x'),
    kAudioServerPlugInIOOperationConvertMix = LOFTSOUND_FOURCC('c', 'm', 'i', 'x'),
    kAudioServerPlugInIOOperationWriteMix = LOFTSOUND_FOURCC('r', 'i', 't', 'e')
};

/* What the host tells the plug-in about one I/O cycle. Sample times are never negative. */
typedef struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    UInt32 mReserved;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mCurrentTime;
    Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

/* ---- the host interface (what a plug-in may call back) ---- */
typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

struct AudioServerPlugInHostInterface {
    /* Announces that the listed properties of an object changed. Any thread; never re-enters the
     * plug-in. */
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                  UInt32 numberAddresses, const AudioObjectPropertyAddress* addresses);
    /* The host clock in ticks, so that host and plug-in share one time line. Null means the
     * monotonic clock of the system in nanoseconds (CLOCK_MONOTONIC). */
    UInt64 (*GetCurrentHostTime)(AudioServerPlugInHostRef host);
    /* Ticks per nanosecond of that clock as numerator / denominator (ticks × numerator / denominator
     * = nanoseconds). Null means 1 / 1. */
    void (*GetHostTimeBase)(AudioServerPlugInHostRef host, UInt32* numerator, UInt32* denominator);
};

/* ---- the driver interface ---- */
typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

/* Who asks for I/O on a device (the host's numbering of its clients). */
typedef struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    SInt32 mProcessID;
    Boolean mIsNativeEndian;
    LoftsoundStringRef mBundleID;
} AudioServerPlugInClientInfo;

struct AudioServerPlugInDriverInterface {
    void* _reserved;
    HRESULT (*QueryInterface)(void* driver, LoftsoundUUID uuid, void** outInterface);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, const void* description,
                             const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                   const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID deviceObjectID, UInt64 changeAction,
                                                 void* changeInfo);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                               AudioObjectID deviceObjectID, UInt64 changeAction,
                                               void* changeInfo);
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientProcessID,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                   SInt32 clientProcessID, const AudioObjectPropertyAddress* address,
                                   Boolean* outIsSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                    SInt32 clientProcessID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize);
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                SInt32 clientProcessID, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                SInt32 clientProcessID, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                const void* data);
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime,
                                 UInt64* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                  UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                  Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* ioCycleInfo);
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                              UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                               UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

/* ---- the factory ---- */

/* The function the manifest names: given the requested type, answers the plug-in's object (to be
 * asked for an interface through QueryInterface) or null when it does not make that type. The
 * allocator is reserved and may be null. */
typedef void* (*LoftsoundPlugInFactory)(void* allocator, const LoftsoundUUID* requestedTypeUUID);

/* Manifest keys ("Manifest.json" in the bundle folder): "library" (file name of the shared object
 * inside the bundle folder), "factory" (the factory function's exported name) and "type" (the
 * plug-in type UUID in text form). */
#define LOFTSOUND_PLUGIN_MANIFEST "Manifest.json"

#ifdef __cplusplus
}
#endif

#endif
