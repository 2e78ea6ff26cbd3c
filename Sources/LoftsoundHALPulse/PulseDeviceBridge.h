#pragma once

#include "LoftsoundHAL/HAL.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace loftsound {

class PulseAudioBackend;
class PulseContext;
class PulseVirtualDevices;

// What the runtime starts while the engine runs so that other apps can use the plug-in devices:
// the PulseAudio null sink "Loftsound" is played into the plug-in speaker (whose input the capture
// reads), and the plug-in microphone's sound (the phone microphone played into it) is carried by
// the source "Loftsound Mic". Each direction is an I/O procedure on the plug-in device and a
// PulseAudio stream, joined by a ring.
class PulseDeviceBridge {
public:
    // On one connection: nullptr (with a log line) when there is no sound server or the plug-in
    // devices are missing; nothing is left behind then.
    static std::unique_ptr<PulseDeviceBridge> start(HAL& hal, const std::shared_ptr<PulseContext>& context);
    // Following the backend's connections: the devices are made at once when a server answers
    // (within the backend's connection deadline), else as soon as one does, and made afresh each
    // time the server comes back after it went away. nullptr (with a log line) only when the
    // plug-in devices are missing.
    static std::unique_ptr<PulseDeviceBridge> follow(HAL& hal,
                                                     const std::shared_ptr<PulseAudioBackend>& backend);
    // The process-wide layer and the machine's sound server (SystemAudio.h), followed: what the
    // runtime starts at every engine start and stops with the engine.
    static std::unique_ptr<PulseDeviceBridge> start();
    ~PulseDeviceBridge();
    PulseDeviceBridge(const PulseDeviceBridge&) = delete;
    PulseDeviceBridge& operator=(const PulseDeviceBridge&) = delete;

    // Whether the devices run now (on a connection that is still up).
    bool isRunning();
    // Stops following, removes the procedures, then the PulseAudio devices. Safe to call twice.
    void stop();

private:
    explicit PulseDeviceBridge(HAL& hal);
    bool findPlugInDevices();
    // With lock_ held: makes the PulseAudio devices and the procedures; false (all undone) on failure.
    bool run(const std::shared_ptr<PulseContext>& context);
    void halt();
    void connected(const std::shared_ptr<PulseContext>& context);

    HAL& hal_;
    std::mutex lock_;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<PulseAudioBackend> backend_;
    uint64_t connectionToken_ = 0;
    std::shared_ptr<PulseContext> context_;
    std::unique_ptr<PulseVirtualDevices> devices_;
    AudioObjectID speaker_ = kAudioObjectUnknown;
    AudioObjectID mic_ = kAudioObjectUnknown;
    AudioDeviceIOProcID speakerProc_ = 0;
    AudioDeviceIOProcID micProc_ = 0;
};

} // namespace loftsound
