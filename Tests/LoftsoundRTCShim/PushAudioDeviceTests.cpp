/*
 * Drives a push-style audio device through its delegate interface and checks what reaches the
 * delegate in both directions. Recorded samples go straight from the caller's push to the
 * delegate, while playout blocks are pulled from the delegate by a timer on another thread and
 * then handed to a handler. A recording delegate notes the arguments of these calls under a lock,
 * because pulls arrive while the test is reading. Data flows only after a delegate is set and the
 * matching direction is started.
 */
#include "LoftsoundRTCShim/LSPushAudioDevice.h"
#include "LoftsoundRTCShim/LSRTCFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace loftsound;

namespace {

// The arguments of one delegate call. The data pointer is kept for comparing addresses only; the
// samples behind it are not copied.
struct Call {
    double sampleTime;
    uint32_t flags;
    int bus;
    int64_t frames;
    size_t byteSize;
    int channels;
    const int16_t* data;
};

class RecordingDelegate : public RTCAudioDeviceDelegate {
public:
    int deliverRecordedData(const RTCAudioTimeStamp& stamp, int bus, int64_t frames,
                            const RTCAudioBuffer& buffer) override {
        std::lock_guard guard(lock);
        recorded.push_back(
            {stamp.sampleTime, stamp.flags, bus, frames, buffer.byteSize, buffer.channels, buffer.data});
        return 0;
    }
    int getPlayoutData(const RTCAudioTimeStamp& stamp, int bus, int64_t frames,
                       RTCAudioBuffer& buffer) override {
        std::lock_guard guard(lock);
        played.push_back(
            {stamp.sampleTime, stamp.flags, bus, frames, buffer.byteSize, buffer.channels, buffer.data});
        // Fills the block with the number of this pull, counted from 1 because the call is already
        // in the list: the third pull writes 3s. byteSize is halved since a sample has two bytes.
        for (size_t i = 0; i < buffer.byteSize / 2; ++i)
            buffer.data[i] = int16_t(played.size());
        return playoutStatus;
    }
    size_t playedCount() {
        std::lock_guard guard(lock);
        return played.size();
    }
    std::mutex lock;
    std::vector<Call> recorded;
    std::vector<Call> played;
    // Returned from the pulls; 0 means success. Atomic because a test changes it while a late pull
    // may still be running.
    std::atomic<int> playoutStatus{0};
};

struct DeviceFixture : ::testing::Test {
    LSPushAudioDevice device{48000, 2, 0.01};
    // The device doesn't keep its delegate alive, so this is the owning reference and the delegate
    // lasts as long as a test holds it.
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

    // Polls the fixture's current delegate, so a test that switches delegates must also assign the
    // member. Gives up after ten seconds and returns false.
    bool waitForPulls(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (delegate->playedCount() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

constexpr uint32_t bothValid = RTCAudioTimeStamp::sampleTimeValid | RTCAudioTimeStamp::hostTimeValid;

} // namespace

TEST_F(DeviceFixture, AnswersItsFormatAndStartsWithEverythingOff) {
    EXPECT_EQ(device.inputSampleRate(), 48000);
    EXPECT_EQ(device.outputNumberOfChannels(), 2);
    EXPECT_EQ(device.outputIOBufferDuration(), 0.01);
    // Sample rate times buffer duration: 48000 * 0.01 is 480 frames, and 44100 * 0.01 below is
    // 441.
    EXPECT_EQ(device.playoutFrames(), 480);
    EXPECT_FALSE(device.isInitialized());
    EXPECT_FALSE(device.isRecording());
    EXPECT_FALSE(device.isPlaying());
    EXPECT_FALSE(device.isPlayoutInitialized());
    EXPECT_FALSE(device.isRecordingInitialized());
    EXPECT_FALSE(device.playoutTimerRunning());
    EXPECT_EQ(LSPushAudioDevice(44100, 1, 0.01).playoutFrames(), 441);
}

TEST_F(DeviceFixture, PushesCountFramesAndAdvanceOnlyWhenDelivered) {
    // 960 stereo frames are 1920 interleaved samples; the device counts in frames.
    std::vector<int16_t> samples(960 * 2, 7);
    device.initializeWithDelegate(delegate);
    device.pushInterleavedInt16(samples.data(), 960); // not recording yet
    device.initializeRecording();
    device.startRecording();
    // Zero and negative counts are ignored: they neither reach the delegate nor move the sample
    // time.
    device.pushInterleavedInt16(samples.data(), 0);
    device.pushInterleavedInt16(samples.data(), -5);
    device.pushInterleavedInt16(samples.data(), 960);
    // Two samples are one stereo frame, so this push starts at the second frame and its 959 frames
    // end exactly at the end of the buffer.
    device.pushInterleavedInt16(samples.data() + 2, 959);
    device.stopRecording();
    device.pushInterleavedInt16(samples.data(), 960);

    ASSERT_EQ(delegate->recorded.size(), 2u);
    const Call& first = delegate->recorded[0];
    // Still 0, although a push came before recording started: dropped frames don't advance the
    // clock.
    EXPECT_EQ(first.sampleTime, 0);
    EXPECT_EQ(first.frames, 960);
    // 960 frames * 2 channels * 2 bytes.
    EXPECT_EQ(first.byteSize, 3840u);
    EXPECT_EQ(first.channels, 2);
    EXPECT_EQ(first.bus, 1);
    EXPECT_EQ(first.flags, bothValid);
    EXPECT_EQ(first.data, samples.data()); // not copied
    // The second block starts where the first one ended, at 0 + 960.
    EXPECT_EQ(delegate->recorded[1].sampleTime, 960);
    EXPECT_EQ(delegate->recorded[1].frames, 959);
}

TEST_F(DeviceFixture, TimerPullsEveryTenMillisecondsWhilePlaying) {
    std::atomic<int64_t> handledFrames{0};
    device.setPlayoutHandler([&](const int16_t*, int64_t frames) { handledFrames += frames; });
    device.initializeWithDelegate(delegate);
    device.initializePlayout();
    device.startPlayout();
    device.startPlayout(); // a second start keeps the one timer
    EXPECT_TRUE(device.playoutTimerRunning());
    ASSERT_TRUE(waitForPulls(3));
    device.stopPlayout();
    EXPECT_FALSE(device.playoutTimerRunning());
    // Counted after the stop, then compared after six timer periods, in which a running timer
    // would have added several pulls.
    const size_t afterStop = delegate->playedCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_LE(delegate->playedCount(), afterStop + 1); // at most one pull already under way

    std::lock_guard guard(delegate->lock);
    for (size_t i = 0; i < delegate->played.size(); ++i) {
        const Call& call = delegate->played[i];
        // The pulls follow one another without gap or overlap: 0, 480, 960 and so on. Two timers
        // with clocks of their own would repeat values.
        EXPECT_EQ(call.sampleTime, double(480 * i));
        EXPECT_EQ(call.frames, 480);
        EXPECT_EQ(call.byteSize, 1920u);
        EXPECT_EQ(call.bus, 0);
        EXPECT_EQ(call.flags, bothValid);
    }
    // With status 0 throughout, the handler must have received the frames of every pull.
    EXPECT_EQ(handledFrames.load(), int64_t(480 * delegate->played.size()));
}

TEST_F(DeviceFixture, PullsNeedPlayingAndHandOnlySuccessfulBlocks) {
    std::atomic<int> handled{0};
    std::atomic<int16_t> lastFirstSample{0};
    device.setPlayoutHandler([&](const int16_t* samples, int64_t) {
        lastFirstSample = samples[0];
        ++handled;
    });
    device.initializeWithDelegate(delegate);
    // Called directly, without the timer, to show that the pull itself checks whether playout is
    // on.
    device.pullPlayout(); // not playing: nothing asked
    EXPECT_EQ(delegate->playedCount(), 0u);

    // A failing delegate is still asked again at each tick, but its blocks must not reach the
    // handler.
    delegate->playoutStatus = -1;
    device.startPlayout();
    ASSERT_TRUE(waitForPulls(3));
    device.stopPlayout();
    EXPECT_EQ(handled.load(), 0);

    delegate->playoutStatus = 0;
    // Pulls counted so far. Waiting for two more makes sure that at least one complete pull came
    // after the status changed.
    const size_t failed = delegate->playedCount();
    device.startPlayout();
    ASSERT_TRUE(waitForPulls(failed + 2));
    device.stopPlayout();
    EXPECT_GT(handled.load(), 0);
    // A block holds its pull's number, so one filled after three failed pulls starts with 4 or
    // more.
    EXPECT_GT(lastFirstSample.load(), int16_t(failed)); // the handler sees the block the delegate filled
}

TEST_F(DeviceFixture, TerminateStopsPullsAndANewDelegateResumesThem) {
    device.initializeWithDelegate(delegate);
    device.initializePlayout();
    device.initializeRecording();
    device.startRecording();
    device.startPlayout();
    ASSERT_TRUE(waitForPulls(1));
    // Ends both directions and lets go of the delegate in one call, with no stop calls before it.
    device.terminateDevice();
    EXPECT_FALSE(device.isInitialized());
    EXPECT_FALSE(device.isPlaying());
    EXPECT_FALSE(device.isRecording());
    EXPECT_FALSE(device.isPlayoutInitialized());
    EXPECT_FALSE(device.isRecordingInitialized());
    EXPECT_FALSE(device.playoutTimerRunning());
    const size_t afterTerminate = delegate->playedCount();
    // Four timer periods, enough for a timer that survived the termination to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_LE(delegate->playedCount(), afterTerminate + 1);

    auto next = std::make_shared<RecordingDelegate>();
    device.initializeWithDelegate(next);
    device.startPlayout();
    // From here waitForPulls looks at the new delegate, whose count began at 0, so the two pulls
    // can't be the old one's.
    delegate = next;
    EXPECT_TRUE(waitForPulls(2));
}

TEST_F(DeviceFixture, AGoneDelegateIsNeverCalled) {
    device.initializeWithDelegate(delegate);
    device.startRecording();
    // Watches the delegate without owning it, so the check at the end can tell whether the device
    // held a reference.
    std::weak_ptr<RecordingDelegate> weak = delegate;
    delegate.reset();
    // A delegate that has gone counts as no delegate, even though terminateDevice was not called.
    EXPECT_FALSE(device.isInitialized());
    int16_t samples[4] = {};
    device.pushInterleavedInt16(samples, 2); // must not touch the gone delegate
    EXPECT_TRUE(weak.expired());
}

// The factory must hand back the very device it was given, not a copy, and a null device yields no
// factory.
TEST(RTCFactory, MakesAFactoryWhenTheElementsAreInstalled) {
    auto device = std::make_shared<LSPushAudioDevice>(48000, 2, 0.01);
    auto factory = LSRTCFactory::factoryWithAudioDevice(device);
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->audioDevice(), device);
    EXPECT_FALSE(LSRTCFactory::factoryWithAudioDevice(nullptr));
}
