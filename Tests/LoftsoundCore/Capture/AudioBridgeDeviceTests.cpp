/*
 * Runs the audio bridge against the plug-in's virtual speaker and microphone through the fixture's
 * hardware layer. In one direction a second client plays a tone into the speaker, and the sound
 * travels through the bridge, the pipe and the sender to a collecting consumer. In the other,
 * samples placed in the microphone ring come out to a client recording from the microphone device.
 * The last test covers the error when the devices are absent. Device callbacks run beside the
 * test, so results are polled for and shared data is locked.
 */
#include "LoftsoundCore/Audio/AudioSender.h"
#include "LoftsoundCore/Capture/AudioBridge.h"

#include "LoftsoundCore/Capture/DeviceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

using namespace loftsound;
using namespace loftsound::test;
using namespace std::chrono_literals;

// The bridge against the real plug-in, loaded from the build tree by the hardware layer.

TEST(AudioBridgeDevice, SoundPlayedIntoTheSpeakerReachesThePipe) {
    DeviceFixture f;
    // The pipe is shared: the bridge fills it and the sender below empties it.
    auto pipe = std::make_shared<PCMPipe>(1.0);
    AudioBridge bridge(pipe, std::make_shared<ByteRing>(96000), *f.hal);
    const AudioObjectID speaker = AudioBridge::deviceID(AudioBridge::speakerUID, *f.hal);
    EXPECT_EQ(f.hal->deviceName(speaker), "Loftsound");
    // The two flags choose the directions, capture from the speaker and playback to the
    // microphone, as the checks below confirm.
    bridge.start(256, true, false);
    EXPECT_TRUE(bridge.isCapturing());
    EXPECT_FALSE(bridge.isPlaying());
    EXPECT_EQ(bridge.currentBufferFrames(), 256u);

    // Another client plays a 1 kHz tone at half scale into "Loftsound".
    std::atomic<uint64_t> played{0};
    AudioDeviceIOProcID player = 0;
    ASSERT_EQ(f.hal->createIOProc(
                  speaker,
                  [&played](AudioObjectID, const AudioTimeStamp&, const AudioBufferList*,
                            const AudioTimeStamp&, AudioBufferList* output, const AudioTimeStamp&) {
                      if (!output || output->mNumberBuffers < 1) return;
                      AudioBuffer& b = output->mBuffers[0];
                      const UInt32 channels = b.mNumberChannels;
                      // Samples are interleaved 32-bit floats, so a frame takes four bytes per
                      // channel.
                      const UInt32 frames = b.mDataByteSize / (4 * channels);
                      auto* out = static_cast<float*>(b.mData);
                      // The frame number carries over from callback to callback, so the tone
                      // continues without a jump in phase where buffers meet.
                      uint64_t n = played.load();
                      for (UInt32 i = 0; i < frames; ++i, ++n)
                          for (UInt32 c = 0; c < channels; ++c)
                              out[i * channels + c] =
                                  0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(n) / 48000.0));
                      played.store(n);
                  },
                  player),
              0);
    ASSERT_EQ(f.hal->start(speaker, player), 0);

    // The sender wakes on the pipe's semaphore and hands the chunks on.
    struct Collector : PCMConsumer {
        // consume() runs while the test thread polls the collected samples, so both sides take
        // this lock.
        std::mutex lock;
        std::vector<int16_t> left;
        int chunks = 0;
        bool mismatch = false;
        void consume(const PCMBuffer& chunk, double) override {
            std::lock_guard guard(lock);
            ++chunks;
            // Problems are noted in a flag, which the test thread checks once the sender has
            // stopped.
            mismatch |= chunk.size() % 4 != 0;
            for (size_t i = 0; i + 3 < chunk.size(); i += 4) {
                // Joins two bytes, low one first; the shift binds tighter than the |. The cast to
                // a signed type brings back negative samples.
                const auto l = int16_t(uint16_t(chunk[i]) | uint16_t(chunk[i + 1]) << 8);
                const auto r = int16_t(uint16_t(chunk[i + 2]) | uint16_t(chunk[i + 3]) << 8);
                mismatch |= l != r;
                // Skip the silence before the tone arrived.
                if (!left.empty() || l != 0) left.push_back(l);
            }
        }
    };
    auto collector = std::make_shared<Collector>();
    AudioSender sender(pipe, {}, {collector});
    // 256 frames at 48 per millisecond last about 5.33 ms, the length of one device buffer.
    sender.start(256.0 / 48.0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(collector->lock);
        // One second of the left channel, roughly a thousand periods of the tone.
        return collector->left.size() >= 48000;
    }));
    sender.stop();
    std::vector<int16_t> left;
    int wakeups = 0;
    {
        std::lock_guard guard(collector->lock);
        left = collector->left;
        wakeups = collector->chunks;
        EXPECT_FALSE(collector->mismatch) << "partial frames or left != right";
    }
    f.hal->stop(speaker, player);
    f.hal->destroyIOProc(speaker, player);
    bridge.stop();
    ASSERT_GE(left.size(), 48000u);
    EXPECT_GT(wakeups, 10);

    // The period between rising zero crossings, as a median: a buffer lost to a scheduling stall of
    // the device's clock thread must not decide the result.
    std::vector<size_t> periods;
    // 0 means that no crossing has been seen yet. The loop starts at 1, so a real crossing cannot
    // have that index.
    size_t previous = 0;
    int16_t peak = 0;
    for (size_t i = 1; i < left.size(); ++i) {
        peak = std::max<int16_t>(peak, int16_t(std::abs(left[i])));
        // A rising crossing goes from below zero to zero or above. The first one only sets the
        // starting point, since a period needs two.
        if (left[i - 1] < 0 && left[i] >= 0) {
            if (previous) periods.push_back(i - previous);
            previous = i;
        }
    }
    // About a thousand periods are expected; asking for half leaves room for lost buffers and
    // still gives the median a firm base.
    ASSERT_GT(periods.size(), 500u);
    // Puts the median in the middle position without sorting the rest.
    std::nth_element(periods.begin(), periods.begin() + ptrdiff_t(periods.size() / 2), periods.end());
    EXPECT_EQ(periods[periods.size() / 2], 48u); // 48000 / 1000 Hz
    // Half of full scale is about 16383; the margin allows for rounding on the way.
    EXPECT_NEAR(peak, 16383, 40);

    const auto health = bridge.takeHealth();
    EXPECT_GT(health.callbacks, 10u);
    EXPECT_NEAR(health.peakLevel, 0.5f, 0.01f);
    EXPECT_GT(bridge.totalCallbacks(), 10u);
    // Stopped: no more callbacks, the running total stays.
    const uint64_t total = bridge.totalCallbacks();
    // Long enough for about nine buffers of 256 frames, so a callback still running would raise
    // the total.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(bridge.totalCallbacks(), total);
}

TEST(AudioBridgeDevice, PhoneMicrophoneComesOutOfTheMicDevice) {
    DeviceFixture f;
    auto micRing = std::make_shared<ByteRing>(96000);
    AudioBridge bridge(std::make_shared<PCMPipe>(1.0), micRing, *f.hal);
    const AudioObjectID mic = AudioBridge::deviceID(AudioBridge::micUID, *f.hal);
    EXPECT_EQ(f.hal->deviceName(mic), "Loftsound Mic");

    // An app recording from "Loftsound Mic", at the buffer size the bridge will ask for (a size
    // change while the device runs shifts its cycle).
    ASSERT_EQ(f.hal->setBufferFrameSize(mic, 256), 0);
    // The recording callback appends while the test thread reads, so both use this lock.
    std::mutex lock;
    std::vector<float> recorded;
    AudioDeviceIOProcID recorder = 0;
    ASSERT_EQ(f.hal->createIOProc(
                  mic,
                  [&](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* input,
                      const AudioTimeStamp&, AudioBufferList*, const AudioTimeStamp&) {
                      if (!input || input->mNumberBuffers < 1) return;
                      const AudioBuffer& b = input->mBuffers[0];
                      const auto* in = static_cast<const float*>(b.mData);
                      std::lock_guard guard(lock);
                      // The size is in bytes and a float has four, so this appends every sample of
                      // the buffer, channels interleaved.
                      recorded.insert(recorded.end(), in, in + b.mDataByteSize / 4);
                  },
                  recorder),
              0);
    ASSERT_EQ(f.hal->start(mic, recorder), 0);
    bridge.start(256, false, true);
    EXPECT_FALSE(bridge.isCapturing());
    EXPECT_TRUE(bridge.isPlaying());
    EXPECT_EQ(f.hal->bufferFrameSize(mic), 256u);

    // 0.4 s of phone audio, every frame different: left = 1 + i, right = -left.
    constexpr int frames = 19200;
    // 76800 bytes, which fit into the ring of 96000 in one write, so no frame is dropped before
    // playback. The left value runs from 1 to 19200: it stays inside 16 bits and is never 0, which
    // tells it from silence.
    std::vector<uint8_t> phone;
    for (int i = 0; i < frames; ++i) {
        const int16_t l = int16_t(1 + i), r = int16_t(-l);
        for (int16_t v : {l, r}) {
            // Low byte first. Going through the unsigned type keeps the bit pattern of negative
            // values: -1 becomes 0xFFFF and gives two bytes of 255.
            phone.push_back(uint8_t(uint16_t(v) & 0xFF));
            phone.push_back(uint8_t(uint16_t(v) >> 8));
        }
    }
    micRing->write(phone.data(), int64_t(phone.size()));
    // An empty ring shows that the bridge took the audio, not that the recorder has it yet; the
    // second wait below looks for the last frame itself.
    ASSERT_TRUE(eventually([&] { return micRing->available() == 0; }));
    // The recorder hears the phone's frames in order, exactly as played (16-bit / 32768).
    auto heardFrames = [&] {
        // Works on the recording under the lock and returns its own list, leaving out frames that
        // are zero on both channels, which are the silence around the phone audio.
        std::lock_guard guard(lock);
        std::vector<std::pair<float, float>> heard;
        for (size_t i = 0; i + 1 < recorded.size(); i += 2)
            if (recorded[i] != 0.0f || recorded[i + 1] != 0.0f)
                heard.emplace_back(recorded[i], recorded[i + 1]);
        return heard;
    };
    ASSERT_TRUE(eventually([&] {
        const auto heard = heardFrames();
        // Exact comparison works here, because a 16-bit integer divided by 32768 is represented
        // exactly in a float.
        return !heard.empty() && heard.back().first == float(frames) / 32768.0f;
    }));
    f.hal->stop(mic, recorder);
    f.hal->destroyIOProc(mic, recorder);
    bridge.stop();
    EXPECT_FALSE(bridge.isPlaying());

    const auto heard = heardFrames();
    float previous = 0.0f;
    for (size_t i = 0; i < heard.size(); ++i) {
        const auto [l, r] = heard[i];
        ASSERT_EQ(r, -l) << "frame " << i;
        // A whole number after scaling back means the sample came through without resampling or a
        // change of level.
        ASSERT_EQ(l * 32768.0f, std::floor(l * 32768.0f)) << "frame " << i;
        // Strictly rising values rule out repeated and reordered frames but allow gaps, which the
        // count below limits.
        ASSERT_GT(l, previous) << "frame " << i;
        previous = l;
    }
    EXPECT_EQ(heard.front().first, 1.0f / 32768.0f);
    // A stall of the device's clock may cost a cycle; nearly everything arrives.
    EXPECT_GE(heard.size(), size_t(frames) * 9 / 10);
    // Once the ring ran dry the device plays silence and the bridge counts underruns.
    EXPECT_GT(bridge.underruns(), 0u);
}

TEST(AudioBridgeDevice, EmptyPlugInFolderGivesTheNotFoundText) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto empty =
        std::filesystem::temp_directory_path() / ("loftsound-empty-" + std::to_string(getpid()));
    std::filesystem::create_directories(empty);
    // The fixture is given only the empty folder, so the machine's own devices exist and the
    // plug-in's do not.
    DeviceFixture f({empty});
    AudioBridge bridge(std::make_shared<PCMPipe>(1.0), std::make_shared<ByteRing>(96000), *f.hal);
    try {
        // Both directions are off, yet the start must still fail on the absent device.
        bridge.start(256, false, false);
        // A non-fatal failure, so that the folder is still removed at the end.
        ADD_FAILURE() << "started without the plug-in";
    } catch (const AudioBridgeError& error) {
        EXPECT_EQ(error.kind(), AudioBridgeError::Kind::deviceNotFound);
        EXPECT_EQ(error.available(), (std::vector<std::string>{"Built-in Audio", "USB Headset"}));
        EXPECT_EQ(
            std::string(error.what()),
            "Audio device \"LoftsoundSpeaker\" not found — the Loftsound driver is not installed or the "
            "audio "
            "hardware layer has not picked it up.\nInstall the driver (Settings, Access tab, \"Audio "
            "driver\") or reinstall Loftsound, then try again.\nDevices currently present: Built-in "
            "Audio, USB Headset");
    }
    std::filesystem::remove_all(empty);

    // With the plug-in, the list holds its two devices beside the machine's.
    DeviceFixture withPlugIn;
    std::vector<std::string> names;
    for (const auto& d : AudioBridge::allDevices(*withPlugIn.hal))
        names.push_back(d.name);
    // Checks membership only, so the order of the list and further devices do not matter.
    EXPECT_NE(std::find(names.begin(), names.end(), "Loftsound"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Loftsound Mic"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "USB Headset"), names.end());
}
