#pragma once

#include "LoftsoundCore/Audio/PCMPipe.h"

#include <cstdint>
#include <memory>
#include <thread>

namespace loftsound {

// The test sweep: 300 Hz rising to 3000 Hz over every second of audio, then again from 300 Hz,
// with a continuous phase and a peak of 3000 (about -20.8 dB of full scale), left = right.
class TestToneSweep {
public:
    static constexpr int chunkFrames = 256; // 5.333 ms
    static constexpr int chunkBytes = chunkFrames * 4;
    static constexpr double amplitude = 3000.0;

    // Fills one chunk of chunkBytes wire-format bytes and advances the sweep.
    void fill(uint8_t* chunk);

private:
    double phase_ = 0;    // radians
    double position_ = 0; // seconds within the current second of the sweep
};

// Writes the test sweep into the capture pipe in real time from its own thread
// ("loftsound.test-tone"), for testing without any device. The thread paces itself against a
// deadline that advances by exactly one chunk, so the long-run rate is 48000 frames per second and
// a late wake-up is caught up by writing chunks back to back instead of drifting.
class TestToneFeed {
public:
    explicit TestToneFeed(std::shared_ptr<PCMPipe> pipe);
    TestToneFeed(const TestToneFeed&) = delete;
    TestToneFeed& operator=(const TestToneFeed&) = delete;
    // Stops the thread.
    ~TestToneFeed();

    // Clears the stop flag and starts the thread (a thread of an earlier start is stopped first).
    void start();
    // Sets the flag and waits for the thread, which sees it after its current chunk and sleep
    // (about 5.3 ms) and may write one more chunk.
    void stop();
    bool isStopped() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace loftsound
