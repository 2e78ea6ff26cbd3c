#pragma once

#include "LoftsoundDriver/AudioTypes.h"
#include "LoftsoundHAL/AudioBackend.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

// One I/O procedure's call: runs on the device's I/O thread once per device buffer. `input` holds the
// device's input for the cycle (null when the device has none); `output` holds zeroed buffers that
// the procedure may fill and that are mixed into the device (null when the device has no output).
// The input time is the sample time of the first input frame; the output time that of the first
// output frame. Sample times start at 0 when the device starts and are never negative.
using AudioDeviceIOProc = std::function<void(AudioObjectID device, const AudioTimeStamp& now,
                                             const AudioBufferList* input, const AudioTimeStamp& inputTime,
                                             AudioBufferList* output, const AudioTimeStamp& outputTime)>;
using AudioDeviceIOProcID = uint64_t; // 0: none

// A process tap to make (the processes are process objects of this layer).
struct TapDescription {
    std::string name;
    std::string uuid; // upper-case text form; also the tap's unique identifier
    std::vector<AudioObjectID> processes;
    bool mixdown = true;
    bool mono = false;
    bool exclusive = false; // true: every process except those listed
    TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
    bool isPrivate = true;
};

// An aggregate device to make; here it always wraps taps (by their unique identifiers).
struct AggregateDeviceDescription {
    std::string name;
    std::string uid;
    bool isPrivate = true;
    bool tapAutoStart = true;
    std::vector<std::string> tapUIDs;
};

// Called with the object and the addresses whose values changed; on whatever thread announced it.
using AudioObjectPropertyListener =
    std::function<void(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses)>;

// Our audio hardware layer: the system object with its device list, the plug-in devices loaded from
// the plug-in folders, the machine's own devices and processes through a backend, process taps and
// aggregate devices, and the I/O procedures that run on each device. Object identifiers are this
// layer's own; kAudioObjectSystemObject (1) is the system object. Every call is safe from any
// thread; failures are returned as status codes, nothing throws.
//
//     HAL& hal = HAL::shared();
//     AudioObjectID speaker = hal.deviceForUID("LoftsoundSpeaker"); // 0 when the plug-in is absent
//     hal.setBufferFrameSize(speaker, 256);
//     AudioDeviceIOProcID proc = 0;
//     if (hal.createIOProc(speaker, callback, proc) == 0) hal.start(speaker, proc);
//     ...
//     hal.stop(speaker, proc);
//     hal.destroyIOProc(speaker, proc); // no call of `callback` after this returns
class HAL {
public:
    struct Options {
        // Searched in order; a bundle name found twice is loaded from the first folder only.
        std::vector<std::filesystem::path> plugInFolders = defaultPlugInFolders();
        // The machine's sound system; null gives no system devices, processes or taps.
        std::shared_ptr<AudioBackend> backend;
    };

    // The system folder "/usr/local/lib/loftsound/Plug-Ins/HAL", then the user's
    // "$XDG_DATA_HOME/Loftsound/Plug-Ins/HAL" (XDG_DATA_HOME defaults to ~/.local/share).
    static std::vector<std::filesystem::path> defaultPlugInFolders();
    static Options defaultOptions();

    // The process-wide layer, made with defaultOptions() on first use.
    static HAL& shared();
    // Replaces the process-wide layer (tests, start-up); nothing may still use the old one.
    static void resetShared(Options options);

    explicit HAL(Options options);
    ~HAL();
    HAL(const HAL&) = delete;
    HAL& operator=(const HAL&) = delete;

    // ---- devices ----
    std::vector<AudioObjectID> devices() const;
    AudioObjectID deviceForUID(std::string_view uid) const; // kAudioObjectUnknown when none
    AudioObjectID defaultOutputDevice() const;
    AudioObjectID defaultInputDevice() const;
    std::optional<std::string> deviceUID(AudioObjectID device) const;
    std::optional<std::string> deviceName(AudioObjectID device) const;

    // A string property as text; absent when it cannot be read.
    std::optional<std::string> string(AudioObjectID object, AudioObjectPropertySelector selector,
                                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
    // A 32-bit property; absent when it cannot be read.
    std::optional<UInt32> uint32(AudioObjectID object, AudioObjectPropertySelector selector,
                                 AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;

    // ---- generic property access ----
    // String values are LoftsoundStringRef that the caller releases (LoftsoundStringRelease).
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool& outSettable) const;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32& outSize) const;
    // ioDataSize: room in outData on the way in, bytes written on the way out. Lists write as many
    // whole entries as fit. A null outData asks for the size only.
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32& ioDataSize,
                             void* outData) const;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data);

    uint64_t addPropertyListener(AudioObjectID object, AudioObjectPropertyListener listener);
    void removePropertyListener(uint64_t token);

    // ---- buffer size (owned by this layer) ----
    // 16 to 4096 frames; anything else is kAudioHardwareIllegalOperationError. Default 512.
    OSStatus setBufferFrameSize(AudioObjectID device, UInt32 frames);
    UInt32 bufferFrameSize(AudioObjectID device) const; // 0 when it cannot be read

    // ---- I/O procedures ----
    OSStatus createIOProc(AudioObjectID device, AudioDeviceIOProc proc, AudioDeviceIOProcID& outID);
    OSStatus start(AudioObjectID device, AudioDeviceIOProcID proc);
    OSStatus stop(AudioObjectID device, AudioDeviceIOProcID proc);
    // Waits for a cycle in flight, so the procedure is never called after this returns (unless
    // called from the procedure itself, which removes it after the current call).
    OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc);

    // ---- processes, taps and aggregate devices ----
    std::vector<AudioObjectID> processObjects() const;
    AudioObjectID processObjectForPID(SInt32 pid) const; // kAudioObjectUnknown when none
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& outTap);
    OSStatus destroyProcessTap(AudioObjectID tap);
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& outDevice);
    OSStatus destroyAggregateDevice(AudioObjectID device);

    // The bundles that were loaded (folder paths), for diagnostics.
    std::vector<std::filesystem::path> loadedPlugIns() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace loftsound
