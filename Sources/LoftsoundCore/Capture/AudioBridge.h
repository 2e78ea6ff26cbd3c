#pragma once

#include "LoftsoundCore/Audio/ByteRing.h"
#include "LoftsoundCore/Audio/PCMPipe.h"
#include "LoftsoundHAL/HAL.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

// Reads one string property {selector, global scope, main element} of an audio object.
namespace AudioObjectProperty {
std::optional<std::string> string(AudioObjectID object, AudioObjectPropertySelector selector,
                                  const HAL& hal = HAL::shared());
}

class AudioBridgeError : public std::runtime_error {
public:
    enum class Kind { coreAudio, deviceNotFound };

    // A hardware-layer step failed: `op` names it, `status` is the layer's status.
    static AudioBridgeError coreAudio(std::string op, OSStatus status);
    // No device has `uid`; `available` lists the names of the devices present.
    static AudioBridgeError deviceNotFound(std::string uid, std::vector<std::string> available);

    Kind kind() const { return kind_; }
    const std::string& op() const { return op_; }
    OSStatus status() const { return status_; }
    const std::string& uid() const { return uid_; }
    const std::vector<std::string>& available() const { return available_; }

private:
    AudioBridgeError(Kind kind, const std::string& description);
    Kind kind_;
    std::string op_;
    OSStatus status_ = 0;
    std::string uid_;
    std::vector<std::string> available_;
};

// Connects the engine to the plug-in's two loopback devices through the audio hardware layer. On
// the speaker ("LoftsoundSpeaker") a capture procedure turns whatever is played into it into wire
// format and writes it into the capture pipe; on the microphone ("LoftsoundMic") a playback
// procedure plays the phone-microphone ring, so any app recording from it hears the phone.
//
// start and stop must not overlap on one bridge (the owner serialises them); the procedures run on
// the layer's I/O threads and touch only their scratch block, their ring and atomic counters.
class AudioBridge {
public:
    // Capture figures since the last takeHealth(); also kept by the process taps.
    struct IOHealth {
        uint64_t callbacks = 0;
        double maxGapMs = 0;        // longest time between two capture callbacks
        uint64_t lateCallbacks = 0; // more than twice the expected gap after the previous one
        float peakLevel = 0;        // largest absolute sample before conversion (can exceed 1.0)
    };
    struct DeviceInfo {
        AudioObjectID id = 0;
        std::string uid;
        std::string name;
    };

    static constexpr std::string_view speakerUID = "LoftsoundSpeaker";
    static constexpr std::string_view micUID = "LoftsoundMic";
    static constexpr UInt32 scratchFrames = 16384;

    // `capturePipe` is the capture pipe shared with the sender; `micRing` the phone-microphone ring
    // (96000 bytes). Nothing is installed yet.
    AudioBridge(std::shared_ptr<PCMPipe> capturePipe, std::shared_ptr<ByteRing> micRing,
                HAL& hal = HAL::shared());
    // Performs stop(): no procedure runs once the bridge is gone.
    ~AudioBridge();
    AudioBridge(const AudioBridge&) = delete;
    AudioBridge& operator=(const AudioBridge&) = delete;

    // Looks the speaker up (always, so every start through the bridge fails without the plug-in),
    // sets its buffer size (best effort), then installs and starts the wanted procedures. Throws
    // AudioBridgeError; a procedure made before a later step failed stays until stop().
    void start(UInt32 preferredBufferFrames, bool captureEnabled, bool playbackEnabled);
    // Removes both procedures. Safe at any time and more than once. Counters and device ids remain.
    void stop();

    // The speaker's buffer size as the layer reports it, or 0.
    UInt32 currentBufferFrames() const;
    IOHealth takeHealth();
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    uint64_t totalCallbacks() const { return totalCallbacks_.load(std::memory_order_relaxed); }
    double expectedGapMs() const { return expectedGapMs_.load(std::memory_order_relaxed); }
    bool isCapturing() const { return captureProcID_ != 0; }
    bool isPlaying() const { return playbackProcID_ != 0; }

    static AudioObjectID deviceID(std::string_view uid, const HAL& hal = HAL::shared());
    static std::vector<DeviceInfo> allDevices(const HAL& hal = HAL::shared());

    // The procedures' bodies, for the layer's I/O threads (and tests that drive them directly).
    // `nowTicks` is the host clock at the call.
    void captureCallback(const AudioBufferList* input, uint64_t nowTicks);
    void playbackCallback(AudioBufferList* output);

private:
    HAL& hal_;
    std::shared_ptr<PCMPipe> capturePipe_;
    std::shared_ptr<ByteRing> micRing_;
    AudioObjectID captureDeviceID_ = 0;
    AudioObjectID playbackDeviceID_ = 0;
    AudioDeviceIOProcID captureProcID_ = 0;
    AudioDeviceIOProcID playbackProcID_ = 0;
    std::unique_ptr<int16_t[]> captureScratch_;
    std::unique_ptr<int16_t[]> playbackScratch_;
    std::atomic<uint64_t> underruns_{0};
    struct {
        std::atomic<uint64_t> callbacks{0};
        std::atomic<double> maxGapMs{0};
        std::atomic<uint64_t> lateCallbacks{0};
        std::atomic<float> peakLevel{0};
    } health_;
    std::atomic<uint64_t> lastCaptureHost_{0};
    std::atomic<double> expectedGapMs_{10.7};
    std::atomic<uint64_t> totalCallbacks_{0};
};

} // namespace loftsound
