#pragma once

// The hardware layer's insides, shared by HAL.cpp (objects and properties), HAL+PlugIns.cpp
// (finding and loading bundles), HAL+IO.cpp (I/O procedures and device engines) and HAL+Taps.cpp
// (processes, taps and aggregate devices).

#include "LoftsoundDriver/PlugInInterface.h"
#include "LoftsoundHAL/HAL.h"
#include "LoftsoundPlatform/PILock.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace loftsound {

// A string made by this layer for a caller, released with LoftsoundStringRelease.
LoftsoundStringRef makeOwnedString(std::string_view text);

struct LoadedPlugIn;

// The host interface handed to one plug-in; the interface comes first so that the plug-in's host
// reference leads back here.
struct PlugInHost {
    AudioServerPlugInHostInterface interface {};
    HAL::Impl* impl = nullptr;
    LoadedPlugIn* plugIn = nullptr;
};

struct LoadedPlugIn {
    std::filesystem::path bundle;
    void* library = nullptr;
    AudioServerPlugInDriverRef driver = nullptr;
    AudioServerPlugInDriverInterface* table = nullptr;
    PlugInHost host;
    std::map<AudioObjectID, AudioObjectID> globalOf; // plug-in's numbering -> ours
};

enum class ObjectType { plugIn, plugInDevice, plugInObject, backendDevice, process, tap, aggregate };

struct ObjectEntry {
    ObjectType type = ObjectType::plugIn;
    LoadedPlugIn* plugIn = nullptr; // plug-in objects
    AudioObjectID local = 0;        // the plug-in's own identifier
    std::string uid;                // devices, taps, aggregates
    SInt32 pid = 0;                 // processes
};

struct TapEntry {
    TapDescription description;
    uint64_t handle = 0; // the backend's
};

struct AggregateEntry {
    AggregateDeviceDescription description;
    uint64_t tap = 0; // the backend's handle of the first tap
    UInt32 channels = 2;
};

// One I/O procedure on a device. Its output buffer is made with it so the cycle allocates nothing.
struct IOProcEntry {
    AudioDeviceIOProcID id = 0;
    AudioDeviceIOProc proc;
    bool started = false;
    bool destroyed = false;
    std::vector<Float32> output;
};

// The I/O side of one device: its procedures, its buffer size and the engine that runs cycles.
// `control` serialises starts and stops; `cycleLock` is held by a cycle while procedures run, so
// that whoever takes it knows no cycle is in flight.
class DeviceIO {
public:
    static constexpr UInt32 kMaxBufferFrames = 4096;
    static constexpr UInt32 kMinBufferFrames = 16;
    static constexpr UInt32 kDefaultBufferFrames = 512;

    explicit DeviceIO(AudioObjectID device) : device_(device) {}
    virtual ~DeviceIO() = default;

    AudioObjectID device() const { return device_; }
    std::atomic<UInt32> bufferFrames{kDefaultBufferFrames};

    OSStatus createProc(AudioDeviceIOProc proc, AudioDeviceIOProcID id);
    OSStatus start(AudioDeviceIOProcID id);
    OSStatus stop(AudioDeviceIOProcID id);
    OSStatus destroy(AudioDeviceIOProcID id);
    bool isRunning();
    // Stops everything (the layer is going away).
    void shutdown();

protected:
    // Called under control_ without cycleLock_.
    virtual OSStatus startEngine() = 0;
    virtual void stopEngine() = 0;
    // True when the engine ended by itself (its last procedure stopped from inside a cycle).
    virtual bool engineEnded() { return false; }

    // Runs the started procedures; the caller holds cycleLock_. Drops destroyed ones afterwards.
    // Returns whether any procedure is still started.
    bool runProcs(const AudioTimeStamp& now, const AudioBufferList* input, const AudioTimeStamp& inputTime,
                  bool wantOutput, UInt32 frames, const AudioTimeStamp& outputTime);
    // Takes one procedure's output of the current cycle (devices with output only).
    virtual void mixOutput(const Float32*, UInt32) {}
    bool anyStarted() const;
    bool onCycleThread() const;

    AudioObjectID device_;
    std::mutex control_;
    PILock cycleLock_;
    std::vector<std::unique_ptr<IOProcEntry>> procs_; // guarded by cycleLock_
    bool engineActive_ = false;                       // guarded by control_
    static thread_local const DeviceIO* currentCycle_;

private:
    IOProcEntry* find(AudioDeviceIOProcID id);
    void stopEngineIfIdle(std::unique_lock<std::mutex>& control);
};

// A plug-in device: one clock thread paced by the plug-in's zero time stamps.
class PlugInDeviceIO : public DeviceIO {
public:
    PlugInDeviceIO(AudioObjectID device, AudioServerPlugInDriverRef driver, AudioObjectID localDevice);
    ~PlugInDeviceIO() override;

protected:
    OSStatus startEngine() override;
    void stopEngine() override;
    bool engineEnded() override { return exiting_; } // read under cycleLock_ or after the join
    void mixOutput(const Float32* samples, UInt32 frames) override;

private:
    void run();
    AudioServerPlugInDriverRef driver_;
    AudioServerPlugInDriverInterface* table_;
    AudioObjectID local_;
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    bool exiting_ = false; // set by the cycle thread under cycleLock_ when it decides to end
    bool willWrite_ = false;
    AudioServerPlugInIOCycleInfo cycle_{};
    std::vector<Float32> input_;
};

// A backend device or an aggregate of taps: input only, delivered by the backend's thread.
class BackendDeviceIO : public DeviceIO {
public:
    BackendDeviceIO(AudioObjectID device, std::shared_ptr<AudioBackend> backend, BackendSource source);
    ~BackendDeviceIO() override;

protected:
    OSStatus startEngine() override;
    void stopEngine() override;

private:
    void deliver(const float* interleaved, UInt32 frames, UInt32 channels, UInt64 hostTime);
    std::shared_ptr<AudioBackend> backend_;
    BackendSource source_;
    uint64_t stream_ = 0;
    Float64 sampleTime_ = 0;
};

class HAL::Impl {
public:
    explicit Impl(Options options);
    ~Impl();

    Options options;

    // Guards everything below except what the device engines own.
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<LoadedPlugIn>> plugIns;
    std::map<AudioObjectID, ObjectEntry> objects;
    std::map<std::string, AudioObjectID> backendDeviceIDs; // by unique identifier
    std::map<SInt32, AudioObjectID> processIDs;            // by process id
    std::map<AudioObjectID, TapEntry> taps;
    std::map<AudioObjectID, AggregateEntry> aggregates;
    std::map<AudioObjectID, std::shared_ptr<DeviceIO>> io;
    std::map<uint64_t, std::pair<AudioObjectID, AudioObjectPropertyListener>> listeners;
    AudioObjectID nextObjectID = 2;
    uint64_t nextToken = 1;
    std::atomic<uint64_t> nextProcID{1};

    AudioObjectID newObject(ObjectEntry entry); // under mutex
    std::optional<ObjectEntry> entry(AudioObjectID object) const;

    // Plug-ins (HAL+PlugIns.cpp).
    void loadPlugIns();
    void loadBundle(const std::filesystem::path& bundle);
    static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                      const AudioObjectPropertyAddress* addresses);
    void announce(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses);

    // Devices and processes as listed now (under mutex; refreshes backend object numbers).
    std::vector<AudioObjectID> deviceListLocked();
    std::vector<AudioObjectID> processListLocked();
    std::optional<BackendDevice> backendDevice(const std::string& uid) const;
    std::optional<BackendProcess> backendProcess(SInt32 pid) const;

    // The I/O side of a device, made on first use; null when the object is no device.
    std::shared_ptr<DeviceIO> deviceIO(AudioObjectID device);

    // Properties by object type (HAL.cpp, HAL+Taps.cpp).
    OSStatus systemProperty(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                            const void* qualifier, UInt32& ioSize, void* data, bool sizeOnly);
    OSStatus plugInProperty(AudioObjectID object, const ObjectEntry& e,
                            const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                            const void* qualifier, UInt32& ioSize, void* data, bool sizeOnly);
    OSStatus backendProperty(AudioObjectID object, const ObjectEntry& e,
                             const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data,
                             bool sizeOnly);
    OSStatus hostDeviceProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                UInt32& ioSize, void* data, bool sizeOnly, bool& answered);
};

// Asks the system object to translate `qualifier` (a UID, a pid) with `selector`; unknown when it
// cannot.
inline AudioObjectID translateToObject(const HAL& hal, AudioObjectPropertySelector selector,
                                       UInt32 qualifierSize, const void* qualifier) {
    AudioObjectID object = kAudioObjectUnknown;
    UInt32 size = sizeof object;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    if (hal.getPropertyData(kAudioObjectSystemObject, address, qualifierSize, qualifier, size, &object) != 0)
        return kAudioObjectUnknown;
    return object;
}

} // namespace loftsound
