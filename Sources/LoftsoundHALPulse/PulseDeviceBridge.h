#pragma once

#include "LoftsoundHAL/HAL.h"

#include <memory>

namespace loftsound {

class PulseContext;
class PulseVirtualDevices;

// What the runtime starts while the engine runs so that other apps can use the plug-in devices:
// the PulseAudio null sink "Loftsound" is played into the plug-in speaker (whose input the capture
// reads), and the plug-in microphone's sound (the phone microphone played into it) is carried by
// the source "Loftsound Mic". Each direction is an I/O procedure on the plug-in device and a
// PulseAudio stream, joined by a ring.
class PulseDeviceBridge {
public:
    // nullptr (with a log line) when there is no sound server or the plug-in devices are missing;
    // nothing is left behind then.
    static std::unique_ptr<PulseDeviceBridge> start(HAL& hal, const std::shared_ptr<PulseContext>& context);
    // The process-wide layer and the machine's sound server (SystemAudio.h): what the runtime
    // starts at every engine start and stops with the engine.
    static std::unique_ptr<PulseDeviceBridge> start();
    ~PulseDeviceBridge();
    PulseDeviceBridge(const PulseDeviceBridge&) = delete;
    PulseDeviceBridge& operator=(const PulseDeviceBridge&) = delete;

    // Removes the procedures, then the PulseAudio devices. Safe to call twice.
    void stop();

private:
    PulseDeviceBridge(HAL& hal);
    HAL& hal_;
    std::unique_ptr<PulseVirtualDevices> devices_;
    AudioObjectID speaker_ = kAudioObjectUnknown;
    AudioObjectID mic_ = kAudioObjectUnknown;
    AudioDeviceIOProcID speakerProc_ = 0;
    AudioDeviceIOProcID micProc_ = 0;
};

} // namespace loftsound
