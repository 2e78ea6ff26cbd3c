#pragma once

#include <cstddef>
#include <memory>

namespace loftsound {

class PulseContext;

// The two devices other apps see while the engine runs: a null sink "Loftsound" (whatever apps
// play into it can be read with readSpeaker(), to be played into the plug-in speaker) and a source
// "Loftsound Mic" (carrying what writeMic() is given, the plug-in microphone's sound). The source
// is a remap of a private null sink's monitor that our playback stream feeds.
//
// Modules of a run that died are unloaded and made afresh at start; stop() unloads ours.
class PulseVirtualDevices {
public:
    // nullptr when the server is gone or a device cannot be made (nothing is left behind then).
    static std::unique_ptr<PulseVirtualDevices> start(const std::shared_ptr<PulseContext>& context);
    ~PulseVirtualDevices();
    PulseVirtualDevices(const PulseVirtualDevices&) = delete;
    PulseVirtualDevices& operator=(const PulseVirtualDevices&) = delete;

    // Real-time safe: `count` interleaved stereo 48 kHz float frames of what apps played into
    // "Loftsound" (silence where nothing waits); returns how many were real.
    size_t readSpeaker(float* out, size_t count);
    // Real-time safe: frames for "Loftsound Mic" (recorders hear silence while none come).
    void writeMic(const float* frames, size_t count);

    // Safe to call twice.
    void stop();

    struct Impl;

private:
    PulseVirtualDevices();
    std::unique_ptr<Impl> impl_;
};

} // namespace loftsound
