/*
 * Generates a swept tone and feeds it to a pipe from a worker thread. The thread fills a chunk,
 * writes it to the ring, signals the reader, sleeps until the chunk's deadline and then checks the
 * stop flag. That flag and the pipe live in a state object shared with the thread.
 */
#include "LoftsoundCore/Capture/TestToneFeed.h"

#include "LoftsoundPlatform/PILock.h"
#include "LoftsoundPlatform/RealtimeThread.h"

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

namespace loftsound {

void TestToneSweep::fill(uint8_t* chunk) {
    constexpr double twoPi = 2.0 * std::numbers::pi;
    for (int i = 0; i < chunkFrames; ++i) {
        const auto value = int16_t(std::sin(phase_) * amplitude); // toward zero
        const auto bits = uint16_t(value);
        for (int side = 0; side < 2; ++side) {
            // Low byte first: -2 becomes 0xFFFE and is stored as FE FF, the same for both sides.
            chunk[i * 4 + side * 2] = uint8_t(bits & 0xFF);
            chunk[i * 4 + side * 2 + 1] = uint8_t(bits >> 8);
        }
        position_ += 1.0 / 48000.0;
        position_ -= std::floor(position_);
        // Half a second into the sweep the frequency is 300 + 2700 * 0.5 = 1650 Hz, so the phase
        // grows by about 0.216 radians per frame.
        phase_ += (300.0 + 2700.0 * position_) * twoPi / 48000.0;
    }
}

struct TestToneFeed::State {
    std::shared_ptr<PCMPipe> pipe;
    mutable PILock lock;
    bool isStopped = false;

    bool stopped() const {
        std::lock_guard guard(lock);
        return isStopped;
    }
};

TestToneFeed::TestToneFeed(std::shared_ptr<PCMPipe> pipe) : state_(std::make_shared<State>()) {
    state_->pipe = std::move(pipe);
}

TestToneFeed::~TestToneFeed() {
    stop();
}

void TestToneFeed::start() {
    // The old thread must end before the flag is cleared, or it could miss the stop and keep
    // writing beside the new one.
    if (thread_.joinable()) stop();
    {
        std::lock_guard guard(state_->lock);
        state_->isStopped = false;
    }
    thread_ = startNamedThread("loftsound.test-tone", [state = state_] {
        using Clock = std::chrono::steady_clock;
        // Whole chunks of 5.333... ms do not fall on clock ticks: keep the exact chunk count and
        // derive each deadline from it, so rounding never accumulates.
        const auto begin = Clock::now();
        uint64_t chunks = 0;
        if (state->stopped()) return;
        TestToneSweep sweep;
        std::array<uint8_t, TestToneSweep::chunkBytes> chunk{};
        for (;;) {
            sweep.fill(chunk.data());
            state->pipe->ring().write(chunk.data(), int64_t(chunk.size()));
            state->pipe->signal().signal();
            ++chunks;
            // After 3 chunks the deadline is 768 / 48000 s = 16 ms after the beginning.
            const auto deadline =
                begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            double(chunks) * TestToneSweep::chunkFrames / 48000.0));
            if (deadline > Clock::now()) std::this_thread::sleep_until(deadline);
            if (state->stopped()) return;
        }
    });
}

void TestToneFeed::stop() {
    {
        std::lock_guard guard(state_->lock);
        state_->isStopped = true;
    }
    // The lock is already released here; the thread needs it to read the flag, so waiting with it
    // held would deadlock.
    joinUnlessCurrent(thread_);
}

bool TestToneFeed::isStopped() const {
    return state_->stopped();
}

} // namespace loftsound
