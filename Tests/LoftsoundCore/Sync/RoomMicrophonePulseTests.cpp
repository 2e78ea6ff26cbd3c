// The room microphone against a private sound server: the device it picks among our own source, a
// monitor and a real-looking input, and a blip played into that input found where the host clock
// says it was played.

#include "PulseRoomFixture.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundCore/Sync/ChirpLocator.h"
#include "LoftsoundCore/Sync/RoomMicrophone.h"
#include "LoftsoundCore/Sync/SyncChirp.h"
#include "LoftsoundHALPulse/PulseAudioBackend.h"
#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseStream.h"

#include <algorithm>

namespace loftsound::test {
namespace {

class RoomMicrophonePulseTest : public PulseRoomFixture {
protected:
    void SetUp() override {
        PulseRoomFixture::SetUp();
        // Beside the room's microphone a source named like ours, made the default input.
        openRoom({{"pactl", "load-module", "module-remap-source", "master=room.monitor",
                   "source_name=other_mic", "source_properties='device.description=LoftsoundExtra'"},
                  {"pactl", "set-default-source", "other_mic"}},
                 {"other_mic"});
    }
};

TEST_F(RoomMicrophonePulseTest, PicksTheRealInputAndRecordsIt) {
    auto microphone = RoomMicrophone::make(*hal_);
    EXPECT_EQ(hal_->deviceUID(microphone->deviceID()), "pulse-source:room_mic")
        << "not our own source (the default input), not a monitor";
    EXPECT_EQ(microphone->sampleRate(), 48000);
    microphone->start();
    EXPECT_TRUE(waitUntil([&] { return microphone->recording().samples.size() > 24000; }, audioDeadline));
    microphone->stop();
    const auto recording = microphone->recording();
    ASSERT_FALSE(recording.anchors.empty());
    EXPECT_EQ(recording.anchors.front().index, 0u);
}

TEST_F(RoomMicrophonePulseTest, FindsABlipAtItsHostTime) {
    if (daemon_.kind() == SoundServer::pipewire)
        GTEST_SKIP()
            << "the private pipewire-pulse server of these tests hands a null sink's monitor over in "
               "irregular bursts, with stretches lost, on a loaded machine: its timing says nothing";
    auto microphone = RoomMicrophone::make(*hal_);
    microphone->start();

    // Plays silence, then one blip, into the room; the pull handler notes when the blip's first
    // frame will be heard: now plus the stream's latency plus its place in the buffer.
    auto context = backend_->context();
    ASSERT_TRUE(context);
    const auto& blip = SyncChirp::wireSamples();
    // An idle null sink's monitor may start late: play once the microphone has heard half a second.
    ASSERT_TRUE(waitUntil([&] { return microphone->recording().samples.size() > 24000; }, audioDeadline));
    const double blipAfterMs = HostClock::nowMs() + 600;
    std::mutex lock;
    std::optional<double> expectedMs;
    size_t played = blip.size(); // past the end: not started
    PulsePlaybackStream* player = nullptr;
    PulsePlaybackStream::Options playOptions;
    playOptions.device = "room";
    playOptions.latencyFrames = 960;
    playOptions.timed = true;
    auto stream = PulsePlaybackStream::open(context, playOptions, [&](float* frames, size_t count) {
        std::fill(frames, frames + 2 * count, 0.0f);
        std::lock_guard guard(lock);
        if (!player) return;
        size_t at = 0;
        if (!expectedMs && HostClock::nowMs() >= blipAfterMs) {
            const auto latency = player->latencyTicksInHandler();
            if (!latency) return;
            expectedMs = HostClock::milliseconds(HostClock::nowTicks() + *latency);
            played = 0;
        }
        for (; at < count && played < blip.size(); ++at, ++played)
            frames[2 * at] = frames[2 * at + 1] = 0.5f * blip[played];
    });
    ASSERT_TRUE(stream);
    {
        std::lock_guard guard(lock);
        player = stream.get();
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard guard(lock);
            return expectedMs && HostClock::nowMs() > *expectedMs + 1000;
        },
        std::chrono::seconds(20)));
    microphone->stop();
    stream.reset();

    const auto recording = microphone->recording();
    ASSERT_GT(recording.anchors.size(), 10u);
    // The anchors follow the samples: each buffer's host time, less what its index says, stays
    // within 5 ms of the median (the first half second left out: the stream settles its latency).
    std::vector<double> offsets;
    for (const auto& anchor : recording.anchors)
        if (anchor.index >= 24000) offsets.push_back(anchor.macMs - double(anchor.index) * 1000 / 48000);
    ASSERT_FALSE(offsets.empty());
    auto sorted = offsets;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    // Under ThreadSanitizer the sound server's callbacks come late by its slowdown (seen: 9.6 ms),
    // and the blip's host time, read in the player's callback after its latency, with them (seen:
    // 6.1 ms on a busy machine); what the bounds guard against, anchors that drift with the samples
    // or a latency left out or counted twice (some 20 ms here), moves by far more.
#if defined(__SANITIZE_THREAD__)
    constexpr double anchorToleranceMs = 25.0;
    constexpr double onsetToleranceMs = 12.0;
#else
    constexpr double anchorToleranceMs = 5.0;
    constexpr double onsetToleranceMs = 5.0;
#endif
    for (double offset : offsets)
        EXPECT_NEAR(offset, median, anchorToleranceMs);

    const auto window = recording.slice(*expectedMs - 450, 45600);
    ASSERT_TRUE(window) << "the recording covers the blip";
    const auto onset = ChirpLocator(48000).locate(*window);
    ASSERT_TRUE(onset) << "the blip stands out";
    EXPECT_NEAR(*onset - 450, 0.0, onsetToleranceMs) << "heard where the host clock says it was played";
}

} // namespace
} // namespace loftsound::test
