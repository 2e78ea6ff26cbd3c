#include "LoftsoundCore/Capture/TestToneFeed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace loftsound;
using namespace std::chrono_literals;

namespace {

std::vector<int16_t> samplesOf(const uint8_t* bytes, size_t count) {
    std::vector<int16_t> out(count / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
    return out;
}

// Positive-going zero crossings of the left channel within [from, to) frames: about the mean
// frequency in that stretch times its length.
int crossings(const std::vector<int16_t>& stereo, size_t from, size_t to) {
    int n = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (stereo[2 * (i - 1)] < 0 && stereo[2 * i] >= 0) ++n;
    return n;
}

} // namespace

TEST(TestToneSweep, SweepsFrom300To3000HzEverySecond) {
    TestToneSweep sweep;
    const int seconds = 2;
    std::vector<uint8_t> bytes(size_t(seconds) * 48000 * 4);
    for (size_t at = 0; at < bytes.size(); at += TestToneSweep::chunkBytes)
        sweep.fill(bytes.data() + at);
    const auto s = samplesOf(bytes.data(), bytes.size());

    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 0);
    int16_t peak = 0;
    int largestStep = 0;
    for (size_t i = 0; i + 2 < s.size(); i += 2) {
        ASSERT_EQ(s[i], s[i + 1]) << "left and right differ at frame " << i / 2;
        peak = std::max<int16_t>(peak, int16_t(std::abs(s[i])));
        largestStep = std::max(largestStep, std::abs(int(s[i + 2]) - int(s[i])));
    }
    EXPECT_GE(peak, 2990);
    EXPECT_LE(peak, 3000);
    // A continuous phase: no step larger than a 3 kHz sine of this height makes between samples.
    EXPECT_LE(largestStep, int(3000 * 2 * M_PI * 3000 / 48000) + 1);

    // 10 ms at the start of each second is near 300 Hz, at its end near 3000 Hz.
    for (int second = 0; second < seconds; ++second) {
        const size_t base = size_t(second) * 48000;
        const int low = crossings(s, base, base + 4800);           // 0-100 ms: 300-570 Hz
        const int high = crossings(s, base + 43200, base + 48000); // 900-1000 ms: 2730-3000 Hz
        EXPECT_NEAR(low, 43, 3) << second;
        EXPECT_NEAR(high, 286, 3) << second;
    }
}

TEST(TestToneFeed, WritesChunksIntoThePipeAtTheAudioRate) {
    auto pipe = std::make_shared<PCMPipe>(1.0);
    TestToneFeed feed(pipe);
    const auto begin = std::chrono::steady_clock::now();
    feed.start();
    EXPECT_FALSE(feed.isStopped());

    // Every wake-up brings whole 1024-byte chunks; collect 0.25 s of audio.
    std::vector<uint8_t> received;
    int wakeups = 0;
    const auto deadline = begin + 20s;
    while (received.size() < 48000 && std::chrono::steady_clock::now() < deadline) {
        if (!pipe->signal().wait(1s)) continue;
        ++wakeups;
        while (auto chunk = pipe->ring().readData(1 << 20))
            received.insert(received.end(), chunk->begin(), chunk->end());
    }
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    feed.stop();
    EXPECT_TRUE(feed.isStopped());
    ASSERT_GE(received.size(), 48000u);
    EXPECT_EQ(received.size() % TestToneSweep::chunkBytes, 0u);
    EXPECT_GT(wakeups, 1);
    // Deadline pacing never runs ahead of real time (one chunk of slack for the first write).
    const double audioSeconds = double(received.size()) / 192000.0;
    EXPECT_GE(std::chrono::duration<double>(elapsed).count(), audioSeconds - 256.0 / 48000.0);

    // The pipe carries the sweep itself.
    TestToneSweep reference;
    std::vector<uint8_t> expected(TestToneSweep::chunkBytes);
    reference.fill(expected.data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), received.begin()));

    // After the stop the thread writes at most one more chunk.
    pipe->ring().clear();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(pipe->ring().available(), TestToneSweep::chunkBytes);
}
