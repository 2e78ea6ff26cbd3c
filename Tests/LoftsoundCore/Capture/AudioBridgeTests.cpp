/*
 * Feeds hand-built buffer lists to the bridge's capture and playback callbacks and checks what
 * comes out in the pipe, in the microphone ring and in the health counters. Captured floats become
 * little-endian 16-bit stereo in the pipe, and each accepted buffer raises the pipe's signal.
 * Playback runs the other way, from bytes in the ring to floats in the output buffer. The HAL here
 * has no plug-in, so start() throws, yet a failed start still sets the expected period and begins
 * a new timing run, which the lateness case relies on.
 */
#include "LoftsoundCore/Capture/AudioBridge.h"
#include "LoftsoundCore/Capture/CaptureConversion.h"

#include "LoftsoundPlatform/HostClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

using namespace loftsound;

// These cases drive the two procedures directly, as the layer's I/O threads would; the tests
// against the real plug-in are in AudioBridgeDeviceTests.

namespace {

// A buffer list of one interleaved float buffer.
struct FloatBuffer {
    std::vector<float> samples;
    AudioBufferList list{};

    // The byte size comes from the values given, not from the channel count, so a test can build a
    // list that contradicts itself: 2 channels with one float is 4 bytes, half a stereo frame.
    // mData points into samples, so a copy of this object would still point at the first one's
    // storage, and resizing samples would leave mData dangling.
    FloatBuffer(UInt32 channels, std::vector<float> values) : samples(std::move(values)) {
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = channels;
        list.mBuffers[0].mDataByteSize = UInt32(samples.size() * sizeof(float));
        list.mBuffers[0].mData = samples.data();
    }
};

// Empties the ring until readData returns nothing, joining low byte then high byte: 0xFF, 0x3F
// gives 0x3FFF, which is 16383. The casts to uint16_t keep a negative sample's bits intact until
// the final conversion. Pairs are formed within a chunk, so each chunk has to hold whole samples.
std::vector<int16_t> drain(PCMPipe& pipe) {
    std::vector<int16_t> out;
    while (auto chunk = pipe.ring().readData(1 << 20)) {
        for (size_t i = 0; i + 1 < chunk->size(); i += 2)
            out.push_back(int16_t(uint16_t((*chunk)[i]) | uint16_t((*chunk)[i + 1]) << 8));
    }
    return out;
}

// The bridge is declared last because it is built from the three members above it, and it is
// therefore destroyed before them.
struct Fixture {
    HAL hal{HAL::Options{{}, nullptr}};
    std::shared_ptr<PCMPipe> pipe = std::make_shared<PCMPipe>(1.0);
    std::shared_ptr<ByteRing> micRing = std::make_shared<ByteRing>(96000);
    AudioBridge bridge{pipe, micRing, hal};
};

} // namespace

TEST(CaptureConversion, SamplesToSixteenBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        int16_t out;
    } cases[] = {
        {1.0f, 32767}, {1.5f, 32767},   {-1.0f, -32767}, {-2.0f, -32767},
        {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0},       {nan, 0},
        {-nan, 0},     {inf, 32767},    {-inf, -32767},  {1e-6f, 0}, // toward zero
    };
    // The scale is 32767 and the fraction is dropped: 0.5 * 32767 = 16383.5 gives 16383, and -0.5
    // gives -16383. Full scale is symmetric, so -1.0 and anything below it give -32767, not
    // -32768.
    for (const auto& c : cases)
        EXPECT_EQ(CaptureConversion::toSample(c.in), c.out) << c.in;
}

TEST(AudioBridge, CaptureConvertsTheFirstTwoChannels) {
    Fixture f;
    // Mono feeds both sides; four channels use 0 and 1 only; a NaN an app played becomes 0.
    FloatBuffer mono(1, {0.5f, -1.0f});
    FloatBuffer quad(4, {0.25f, -0.25f, 0.9f, 0.9f, 1.5f, std::nanf(""), -0.9f, -0.9f});
    f.bridge.captureCallback(&mono.list, 1000);
    f.bridge.captureCallback(&quad.list, 2000);
    // The last four values come from the four-channel buffer: 0.25 * 32767 = 8191.75 is cut to
    // 8191, 1.5 is clamped to 32767, and the 0.9 samples in channels 2 and 3 leave no trace.
    EXPECT_EQ(drain(*f.pipe), (std::vector<int16_t>{16383, 16383, -32767, -32767, 8191, -8191, 32767, 0}));
    // One wake-up per callback that wrote.
    EXPECT_TRUE(f.pipe->signal().wait(std::chrono::nanoseconds(0)));
    // The signal counts rather than latches: two callbacks allow two successful waits, and the
    // third fails. The zero timeout keeps a missing wake-up from blocking the test.
    EXPECT_TRUE(f.pipe->signal().wait(std::chrono::nanoseconds(0)));
    EXPECT_FALSE(f.pipe->signal().wait(std::chrono::nanoseconds(0)));

    const auto health = f.bridge.takeHealth();
    EXPECT_EQ(health.callbacks, 2u);
    EXPECT_FLOAT_EQ(health.peakLevel, 1.5f); // stored as played, before clamping
    // Taking the health resets its counters, while totalCallbacks keeps running across takes.
    EXPECT_EQ(f.bridge.takeHealth().callbacks, 0u);
    EXPECT_EQ(f.bridge.totalCallbacks(), 2u);
}

TEST(AudioBridge, MalformedCaptureBuffersCountButWriteNothing) {
    Fixture f;
    // One frame over the accepted maximum of 16384; the buffer named longest sits exactly on that
    // limit and must pass.
    FloatBuffer tooLong(2, std::vector<float>(16385 * 2, 0.5f));
    FloatBuffer noChannels(0, {0.5f, 0.5f});
    FloatBuffer tooShort(2, {0.5f});
    FloatBuffer noData(2, {0.5f, 0.5f});
    noData.list.mBuffers[0].mData = nullptr;
    // Value-initialised, so it reports zero buffers and there is no first buffer to read.
    AudioBufferList empty{};
    FloatBuffer longest(2, std::vector<float>(16384 * 2, 0.5f));
    for (auto* list : {&tooLong.list, &noChannels.list, &tooShort.list, &noData.list, &empty})
        f.bridge.captureCallback(list, 1);
    f.bridge.captureCallback(nullptr, 1);
    EXPECT_EQ(f.pipe->ring().available(), 0);
    EXPECT_FALSE(f.pipe->signal().wait(std::chrono::nanoseconds(0)));
    // Five lists from the loop plus the null pointer. A rejected call still counts as a callback,
    // but its 0.5 samples must not reach the peak level.
    EXPECT_EQ(f.bridge.totalCallbacks(), 6u);
    EXPECT_FLOAT_EQ(f.bridge.takeHealth().peakLevel, 0.0f);

    f.bridge.captureCallback(&longest.list, 1);
    // Each stereo frame takes 4 bytes in the pipe, two channels of two bytes, so 65536 bytes
    // arrive and nothing is cut off.
    EXPECT_EQ(f.pipe->ring().available(), 16384 * 4);
}

TEST(AudioBridge, CountsLateCallbacksAgainstTheBufferPeriod) {
    Fixture f;
    EXPECT_DOUBLE_EQ(f.bridge.expectedGapMs(), 10.7);
    // Without the plug-in the start fails, but only after taking the buffer period.
    EXPECT_THROW(f.bridge.start(256, true, false), AudioBridgeError);
    // 256 frames at 48 kHz last 256 / 48000 s = 5.333 ms, which replaces the initial 10.7. A
    // callback is late when its gap exceeds twice this, about 10.667 ms.
    EXPECT_NEAR(f.bridge.expectedGapMs(), 5.333, 0.001);

    FloatBuffer buffer(2, {0.1f, 0.1f});
    // Callback times are passed in as host ticks, so the gaps are exact and the test never sleeps.
    const uint64_t t0 = HostClock::ticks(1000.0);
    f.bridge.captureCallback(&buffer.list, t0);
    f.bridge.captureCallback(&buffer.list, t0 + HostClock::ticks(10.0)); // under 2 x 5.333: on time
    f.bridge.captureCallback(&buffer.list, t0 + HostClock::ticks(21.0)); // 11 ms: late
    auto health = f.bridge.takeHealth();
    // Three callbacks make only two gaps, 10 ms and 11 ms, because the first has no predecessor.
    EXPECT_EQ(health.callbacks, 3u);
    EXPECT_EQ(health.lateCallbacks, 1u);
    EXPECT_NEAR(health.maxGapMs, 11.0, 1e-6);
    // After a reset the gap still runs from the last callback.
    f.bridge.captureCallback(&buffer.list, t0 + HostClock::ticks(24.0));
    health = f.bridge.takeHealth();
    EXPECT_NEAR(health.maxGapMs, 3.0, 1e-6);
    EXPECT_EQ(health.lateCallbacks, 0u);
    // A new start begins a new run: its first callback is not measured against the old run's last.
    EXPECT_THROW(f.bridge.start(256, true, false), AudioBridgeError);
    // Measured against the old run, this would be a gap of 1024 - 24 = 1000 ms and count as late.
    f.bridge.captureCallback(&buffer.list, t0 + HostClock::ticks(1024.0));
    health = f.bridge.takeHealth();
    EXPECT_EQ(health.callbacks, 1u);
    EXPECT_EQ(health.lateCallbacks, 0u);
    EXPECT_EQ(health.maxGapMs, 0.0);
}

TEST(AudioBridge, PlaysThePhoneRingIntoTheMicrophone) {
    struct Case {
        const char* why;
        int waitingFrames;
        UInt32 channels;
        int playedFrames;
        uint64_t underruns;
        int64_t leftInRing;
    } cases[] = {
        {"short ring plays, then silence, one underrun", 100, 2, 100, 1, 0},
        {"full ring plays a whole buffer", 300, 2, 256, 0, 44 * 4},
        {"empty ring is silence", 0, 2, 0, 1, 0},
        {"channel 0 takes left, every further channel right", 256, 3, 256, 0, 0},
        {"mono device takes left", 256, 1, 256, 0, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        std::vector<uint8_t> phone;
        for (int i = 0; i < c.waitingFrames; ++i) {
            // Left climbs from -32767 and right falls from 32767 in steps of 100, so a swapped
            // channel or shifted frame shows up as a wrong value. The longest case, 300 frames,
            // ends at -2867 and 2867, within the 16-bit range.
            const int16_t left = int16_t(i * 100 - 32768 + 1), right = int16_t(-i * 100 + 32767);
            for (int16_t v : {left, right}) {
                phone.push_back(uint8_t(uint16_t(v) & 0xFF));
                phone.push_back(uint8_t(uint16_t(v) >> 8));
            }
        }
        f.micRing->write(phone.data(), int64_t(phone.size()));
        // The buffer starts at 7.0 so that silence has to be written: a frame the callback merely
        // skipped would still read 7.0 and fail.
        FloatBuffer out(c.channels, std::vector<float>(256 * c.channels, 7.0f));
        f.bridge.playbackCallback(&out.list);
        EXPECT_EQ(f.bridge.underruns(), c.underruns) << c.why;
        // Playback takes no more than the device asks for: 300 waiting frames less 256 played
        // leave 44 frames, or 176 bytes, for the next callback.
        EXPECT_EQ(f.micRing->available(), c.leftInRing) << c.why;
        for (int i = 0; i < 256; ++i) {
            for (UInt32 j = 0; j < c.channels; ++j) {
                const float got = out.samples[size_t(i) * c.channels + j];
                float want = 0.0f;
                if (i < c.playedFrames)
                    want = j == 0 ? float(i * 100 - 32767) / 32768.0f : float(-i * 100 + 32767) / 32768.0f;
                ASSERT_FLOAT_EQ(got, want) << c.why << " frame " << i << " channel " << j;
            }
        }
    }
}

TEST(AudioBridge, PlaybackScalesByTwoToTheMinusFifteen) {
    Fixture f;
    const uint8_t extremes[] = {0x00, 0x80, 0xFF, 0x7F}; // -32768, 32767
    f.micRing->write(extremes, 4);
    FloatBuffer out(2, std::vector<float>(2, 0.0f));
    f.bridge.playbackCallback(&out.list);
    // Dividing by 32768 is exact in binary, hence the exact comparison. Capture multiplies by
    // 32767 instead, so a captured 1.0 becomes 32767 and would play back as about 0.99997.
    EXPECT_EQ(out.samples[0], -1.0f);
    EXPECT_FLOAT_EQ(out.samples[1], 0.999969482f);
    EXPECT_EQ(f.bridge.underruns(), 0u);

    // Malformed output buffers are left alone and count nothing.
    FloatBuffer tooLong(2, std::vector<float>(16385 * 2, 3.0f));
    f.micRing->write(extremes, 4);
    f.bridge.playbackCallback(&tooLong.list);
    f.bridge.playbackCallback(nullptr);
    EXPECT_EQ(tooLong.samples[0], 3.0f);
    // The rejected calls must not consume the waiting frame either.
    EXPECT_EQ(f.micRing->available(), 4);
    EXPECT_EQ(f.bridge.underruns(), 0u);
}

TEST(AudioBridge, WithoutThePlugInEveryStartFailsWithTheDeviceList) {
    Fixture f;
    // Even a start that asks for neither direction, or for playback alone, looks up the speaker
    // first, so all four combinations report the same missing device.
    for (auto [capture, playback] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        try {
            f.bridge.start(256, capture, playback);
            ADD_FAILURE() << "started without the plug-in";
        } catch (const AudioBridgeError& error) {
            EXPECT_EQ(error.kind(), AudioBridgeError::Kind::deviceNotFound);
            EXPECT_EQ(error.uid(), "LoftsoundSpeaker");
            EXPECT_EQ(
                std::string(error.what()),
                "Audio device \"LoftsoundSpeaker\" not found — the Loftsound driver is not installed or the "
                "audio hardware layer has not picked it up.\nInstall the driver (Settings, Access tab, "
                "\"Audio driver\") or reinstall Loftsound, then try again.\nDevices currently present: ");
        }
    }
    EXPECT_FALSE(f.bridge.isCapturing());
    EXPECT_EQ(f.bridge.currentBufferFrames(), 0u);
    // Stopping must be harmless both on a bridge that never started and when repeated.
    f.bridge.stop();
    f.bridge.stop();

    // Built by hand because the HAL above has no devices, which leaves the list in its message
    // empty. Names are joined with a comma and a space, and "?" is passed through as it is.
    const auto error =
        AudioBridgeError::deviceNotFound("LoftsoundMic", {"Built-in Audio", "?", "USB Headset"});
    EXPECT_NE(std::string(error.what()).find("Devices currently present: Built-in Audio, ?, USB Headset"),
              std::string::npos);
    EXPECT_EQ(std::string(AudioBridgeError::coreAudio("start capture", -50).what()),
              "Audio hardware layer error during start capture: -50");
}
