#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace loftsound {

// Time stamp handed with every block: sample time in frames, host time in host clock ticks.
struct RTCAudioTimeStamp {
    static constexpr uint32_t sampleTimeValid = 1u << 0;
    static constexpr uint32_t hostTimeValid = 1u << 1;
    double sampleTime = 0;
    uint64_t hostTime = 0;
    uint32_t flags = 0;
};

// One block of interleaved signed 16-bit samples.
struct RTCAudioBuffer {
    int channels = 0;
    size_t byteSize = 0;
    int16_t* data = nullptr;
};

// What the WebRTC side offers the device: it takes recorded audio and fills playout audio.
// Counts are frames everywhere (one frame holds one sample per channel).
class RTCAudioDeviceDelegate {
public:
    virtual ~RTCAudioDeviceDelegate() = default;
    // Status ignored by the device.
    virtual int deliverRecordedData(const RTCAudioTimeStamp& timeStamp, int busNumber, int64_t frames,
                                    const RTCAudioBuffer& buffer) = 0;
    // 0 when `buffer` was filled.
    virtual int getPlayoutData(const RTCAudioTimeStamp& timeStamp, int busNumber, int64_t frames,
                               RTCAudioBuffer& buffer) = 0;
};

// An audio device without hardware: the caller pushes recorded audio in, and a strict 10 ms timer
// on the device's own thread pulls playout audio out and hands it to `playoutHandler`. Neither data
// path allocates or holds the lock across a call out.
class LSPushAudioDevice {
public:
    using PlayoutHandler = std::function<void(const int16_t* samples, int64_t frames)>;

    LSPushAudioDevice(double sampleRate, int channels, double ioBufferDuration);
    ~LSPushAudioDevice();
    LSPushAudioDevice(const LSPushAudioDevice&) = delete;
    LSPushAudioDevice& operator=(const LSPushAudioDevice&) = delete;

    // Sender thread only. Delivered in one call whatever its length, only while recording.
    void pushInterleavedInt16(const int16_t* samples, int64_t frameCount);

    // Set before playout starts; the handler runs on the playout thread.
    void setPlayoutHandler(PlayoutHandler handler);

    // The device interface, as the WebRTC side drives it. Every operation succeeds.
    double inputSampleRate() const { return sampleRate_; }
    double outputSampleRate() const { return sampleRate_; }
    double inputIOBufferDuration() const { return ioBufferDuration_; }
    double outputIOBufferDuration() const { return ioBufferDuration_; }
    int inputNumberOfChannels() const { return channels_; }
    int outputNumberOfChannels() const { return channels_; }
    double inputLatency() const { return 0; }
    double outputLatency() const { return 0; }

    bool initializeWithDelegate(std::weak_ptr<RTCAudioDeviceDelegate> delegate);
    bool isInitialized() const;
    bool terminateDevice();

    bool initializePlayout();
    bool isPlayoutInitialized() const { return playoutInitialized_.load(); }
    bool startPlayout();
    bool stopPlayout();
    bool isPlaying() const;

    bool initializeRecording();
    bool isRecordingInitialized() const { return recordingInitialized_.load(); }
    bool startRecording();
    bool stopRecording();
    bool isRecording() const;

    int64_t playoutFrames() const { return playoutFrames_; }
    bool playoutTimerRunning() const;
    // One pull, as the timer does it (playout thread; tests call it directly while the timer is off).
    void pullPlayout();

private:
    void startPlayoutTimer();
    void stopPlayoutTimer();
    void playoutLoop();

    const double sampleRate_;
    const int channels_;
    const double ioBufferDuration_;

    mutable std::mutex lock_;
    std::weak_ptr<RTCAudioDeviceDelegate> delegate_;
    bool hasDelegate_ = false;
    bool recording_ = false;
    bool playing_ = false;
    std::atomic<bool> recordingInitialized_{false};
    std::atomic<bool> playoutInitialized_{false};

    double sampleTime_ = 0; // sender thread only

    const int64_t playoutFrames_;
    std::unique_ptr<int16_t[]> playoutBuffer_; // playout thread only
    double playoutSampleTime_ = 0;             // playout thread only
    PlayoutHandler playoutHandler_;

    mutable std::mutex timerLock_; // arming and disarming the timer; never taken with lock_
    bool timerArmed_ = false;
    int timerFd_ = -1;
    int stopFd_ = -1;
    std::thread playoutThread_;
};

} // namespace loftsound
