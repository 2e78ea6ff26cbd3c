#pragma once

#include "LoftsoundDriver/AudioTypes.h"
#include "LoftsoundPlatform/PILock.h"
#include "LoftsoundHAL/HAL.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace loftsound {

// The computer's own microphone while auto-sync listens for the devices' blips. It picks a real
// input (a built-in one first, never one of our virtual devices), records its first channel as
// float samples and ties the recording to the host clock: every buffer that arrives adds an anchor
// saying at which host millisecond its first sample reached the microphone. Made, started, stopped
// and dropped once per listening pass.
//
//     auto mic = RoomMicrophone::make();   // throws Failure
//     mic->start();                        // throws Failure
//     ...                                  // the room is recorded on the device's I/O thread
//     mic->stop();
//     RoomMicrophone::Recording r = mic->recording();
//     auto window = r.slice(fromMs, 45600); // none when the recording does not cover it
class RoomMicrophone : public std::enable_shared_from_this<RoomMicrophone> {
public:
    struct Anchor {
        size_t index = 0; // the first sample of one buffer
        double macMs = 0; // when that sample reached the microphone (host clock, ms)
    };

    struct Recording {
        double sampleRate = 48000;
        std::vector<float> samples;  // channel 0, in arrival order
        std::vector<Anchor> anchors; // in arrival order

        // Exactly `count` samples from host time `fromMs`, measured from the latest buffer start at
        // or before it; none when the recording does not cover them.
        std::optional<std::vector<float>> slice(double fromMs, size_t count) const;
        // The host time just after the last sample, by the last anchor; none without an anchor.
        std::optional<double> endMs() const;
    };

    class Failure : public std::runtime_error {
    public:
        enum class Kind { coreAudio, noAccess, noMicrophone };
        static Failure coreAudio(const std::string& step, OSStatus status);
        static Failure noAccess();
        static Failure noMicrophone();

        Kind kind() const { return kind_; }
        OSStatus status() const { return status_; }

    private:
        Failure(Kind kind, const std::string& text, OSStatus status = 0)
            : std::runtime_error(text), kind_(kind), status_(status) {}
        Kind kind_;
        OSStatus status_;
    };

    // What the recording reserves up front, so the I/O thread does not allocate in a normal pass.
    static constexpr double reservedSeconds = 150;
    static constexpr size_t reservedAnchors = 20000;

    // Chooses the device and reads its name, rate and latency. Throws noMicrophone when no device
    // qualifies.
    static std::shared_ptr<RoomMicrophone> make(HAL& hal = HAL::shared());
    // The device rule on its own: built-in first, else the default input, else the first; never a
    // device whose name holds "Loftsound". kAudioObjectUnknown when none qualifies.
    static AudioObjectID chooseDevice(const HAL& hal);

    ~RoomMicrophone();
    RoomMicrophone(const RoomMicrophone&) = delete;
    RoomMicrophone& operator=(const RoomMicrophone&) = delete;

    // Installs the I/O procedure and starts the device; on failure nothing is left installed.
    void start();
    // Stops the device and removes the procedure; the recording no longer grows. Safe twice.
    void stop();
    // A copy of the recording, taken under the mutex.
    Recording recording() const;
    // The recording's end so far (Recording::endMs), without a copy.
    std::optional<double> recordedUntilMs() const;

    const std::string& deviceName() const { return deviceName_; }
    AudioObjectID deviceID() const { return deviceID_; }
    double sampleRate() const { return sampleRate_; }
    double inputLatencyMs() const { return inputLatencyMs_; }

private:
    RoomMicrophone(HAL& hal, AudioObjectID device);
    // On the I/O thread.
    void capture(const AudioBufferList* input, const AudioTimeStamp& inputTime);

    HAL& hal_;
    AudioObjectID deviceID_;
    std::string deviceName_ = "microphone";
    double sampleRate_ = 48000;
    double inputLatencyMs_ = 0;
    mutable PILock lock_; // shared with the I/O thread: short and priority-inheriting
    Recording recording_;
    AudioDeviceIOProcID procID_ = 0;
};

} // namespace loftsound
