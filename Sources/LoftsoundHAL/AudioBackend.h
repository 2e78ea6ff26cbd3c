#pragma once

#include "LoftsoundDriver/AudioTypes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// The machine's own sound system as the hardware layer sees it: real devices, the default input
// and output, the processes that play sound, process taps and input streams. The hardware layer
// numbers these objects itself; a backend only deals in unique identifiers, process ids and its own
// handles. One implementation talks to the sound server; a fake serves the tests.

struct BackendDevice {
    std::string uid;
    std::string name;
    UInt32 transportType = kAudioDeviceTransportTypeUnknown;
    Float64 sampleRate = 48000.0;
    UInt32 inputChannels = 0;
    UInt32 outputChannels = 0;
    UInt32 inputLatencyFrames = 0;
    UInt32 inputSafetyOffsetFrames = 0;
};

struct BackendProcess {
    SInt32 pid = 0;
    std::optional<std::string> bundleID;
    bool isRunningOutput = false;
};

// What a tapped process's sound does while it is captured.
enum class TapMuteBehavior { unmuted, muted, mutedWhenTapped };

// A process tap as the backend makes it: the processes are given by process id.
struct BackendTapDescription {
    std::string name;
    std::string uuid; // upper-case text form
    std::vector<SInt32> pids;
    bool mixdown = true;
    bool mono = false;
    bool exclusive = false; // true: every process except those listed
    TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
    bool isPrivate = true;
};

// Where an input stream comes from: a device (by unique identifier) or a tap (by backend handle).
struct BackendSource {
    std::string deviceUID;
    uint64_t tap = 0;
};

// Called on the backend's own thread with interleaved 32-bit float frames and the host time (host
// clock ticks) at which the first of them was captured.
using BackendInputCallback =
    std::function<void(const float* interleaved, UInt32 frames, UInt32 channels, UInt64 hostTime)>;

class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    virtual std::vector<BackendDevice> devices() = 0;
    virtual std::optional<std::string> defaultInputUID() = 0;
    virtual std::optional<std::string> defaultOutputUID() = 0;
    virtual std::vector<BackendProcess> processes() = 0;

    // Makes a tap; 0 and a handle, or a non-zero status.
    virtual OSStatus createTap(const BackendTapDescription& description, uint64_t& outTap) = 0;
    virtual void destroyTap(uint64_t tap) = 0;

    // Starts delivering a source's input; 0 and a stream handle, or a non-zero status.
    virtual OSStatus startInput(const BackendSource& source, UInt32 bufferFrames,
                                BackendInputCallback callback, uint64_t& outStream) = 0;
    // Stops a stream; when it returns, no callback of that stream is running or will run.
    virtual void stopInput(uint64_t stream) = 0;
};

} // namespace loftsound
