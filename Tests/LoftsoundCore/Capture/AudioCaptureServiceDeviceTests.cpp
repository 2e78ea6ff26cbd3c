/*
 * Starts the capture service for each kind of source and checks which of its parts end up running:
 * the bridge's capture side, its playback side, a tap or the test tone. Most cases use a fake tap
 * layer that records each request as text with the tap's number, so the order of making, starting
 * and stopping can be compared exactly. The last case sends sound through the hardware layer's own
 * taps into the pipe. Across the cases, whole-machine capture falls back to the virtual speaker
 * when its tap fails, while app capture reports the error and leaves nothing running.
 */
#include "LoftsoundCore/Capture/AudioCaptureService.h"
#include "LoftsoundCore/Capture/HALCaptureTap.h"
#include "LoftsoundCore/Capture/ProcessTapError.h"

#include "LoftsoundCore/Capture/DeviceFixture.h"
#include "LoftsoundCore/Capture/FakeCaptureTaps.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace loftsound;
using namespace loftsound::test;
using namespace std::chrono_literals;

// The capture service with the real plug-in: what each source starts, with taps available and not.

namespace {

// The service's log callback captures this and appends to logs, so the fixture must stay where it
// was built. The service is declared last and so is destroyed first, while logs, the taps and the
// bridge still exist.
struct ServiceFixture : DeviceFixture {
    std::shared_ptr<PCMPipe> pipe = std::make_shared<PCMPipe>(1.0);
    std::shared_ptr<AudioBridge> bridge =
        std::make_shared<AudioBridge>(pipe, std::make_shared<ByteRing>(96000), *hal);
    std::shared_ptr<FakeCaptureTaps> taps = std::make_shared<FakeCaptureTaps>();
    std::vector<std::string> logs;
    std::unique_ptr<AudioCaptureService> service;

    // With `throughHAL` the taps are made in the hardware layer (the fake machine serves them);
    // otherwise the recording fake seam serves them.
    explicit ServiceFixture(bool throughHAL = false) {
        // With throughHAL set, the fake taps are left out entirely: their events stay empty and
        // their switches have no effect.
        CaptureTapProvider provider = throughHAL ? HALCaptureTap::provider(*hal, true) : taps->provider();
        service = std::make_unique<AudioCaptureService>(
            pipe, bridge, [this](const std::string& line) { logs.push_back(line); }, std::move(provider));
    }
};

// The tap error's own text goes between these two parts, so the expected log line changes along
// with the error message.
const std::string fallbackPrefix = "whole-Mac tap unavailable (";
const std::string fallbackSuffix = ") — capturing the Loftsound device instead";

} // namespace

TEST(AudioCaptureServiceDevice, StartsEachSourceWithItsFallbacks) {
    const auto tapFailure = ProcessTapError::createAggregateFailed(-7);
    struct Case {
        const char* why;
        CaptureSource source;
        bool tapsAvailable;
        // Decides muting for whole-machine capture: a tap is muted only when the default output is
        // the virtual speaker.
        bool outputIsLoftsound;
        bool tapFails;
        bool phoneMic;
        std::vector<std::string> events; // asked of the tap layer, in order
        const char* error;               // expected failure, or nullptr
        // capturing and playing are the two sides of the bridge; tapRunning and tone say whether
        // the service holds a tap or a test tone. A running tap goes with capturing false in every
        // row, so the same sound is not captured twice.
        bool capturing, playing, tapRunning, tone;
        std::string log;
    } cases[] = {
        {"whole machine through an unmuted tap",
         CaptureSource::wholeMachine(),
         true,
         false,
         false,
         true,
         {"make #1", "#1 startSystemWide(unmuted)"},
         nullptr,
         false,
         true,
         true,
         false,
         ""},
        {"whole machine muted while the default output is the virtual speaker",
         CaptureSource::wholeMachine(),
         true,
         true,
         false,
         false,
         {"make #1", "#1 startSystemWide(muted)"},
         nullptr,
         false,
         false,
         true,
         false,
         ""},
        {"whole machine falls back to the speaker when the tap fails",
         CaptureSource::wholeMachine(),
         true,
         false,
         true,
         true,
         {"make #1", "#1 startSystemWide(unmuted)"},
         nullptr,
         true,
         true,
         false,
         false,
         fallbackPrefix + tapFailure.what() + fallbackSuffix},
        {"whole machine without taps captures the speaker silently",
         CaptureSource::wholeMachine(),
         false,
         false,
         false,
         true,
         {},
         nullptr,
         true,
         true,
         false,
         false,
         ""},
        {"apps through a tap, the bridge only playing",
         CaptureSource::apps({3, 4}),
         true,
         false,
         false,
         true,
         {"make #1", "#1 start([3,4], muted)"},
         nullptr,
         false,
         true,
         true,
         false,
         ""},
        {"apps whose tap fails stop the bridge again",
         CaptureSource::apps({3}),
         true,
         false,
         true,
         true,
         {"make #1", "#1 start([3], muted)"},
         "tap",
         false,
         false,
         false,
         false,
         ""},
        {"apps with an empty list",
         CaptureSource::apps({}),
         true,
         false,
         false,
         true,
         {"make #1"},
         "tap",
         false,
         false,
         false,
         false,
         ""},
        {"apps without taps start nothing",
         CaptureSource::apps({3}),
         false,
         false,
         false,
         true,
         {},
         "no taps",
         false,
         false,
         false,
         false,
         ""},
        {"test tone opens no device",
         CaptureSource::testTone(),
         true,
         false,
         false,
         true,
         {},
         nullptr,
         false,
         false,
         false,
         true,
         ""},
        {"silence",
         CaptureSource::silence(),
         true,
         false,
         false,
         true,
         {},
         nullptr,
         false,
         false,
         false,
         false,
         ""},
    };
    // A fresh fixture per row restarts the tap numbering, which is why each row expects #1.
    for (const auto& c : cases) {
        ServiceFixture f;
        // The service already holds the provider by now, so these switches work only because the
        // fake is consulted at start and not when the provider is made.
        f.taps->available = c.tapsAvailable;
        f.taps->outputIsLoftsound = c.outputIsLoftsound;
        if (c.tapFails) f.taps->failNextStart = tapFailure;
        AudioCaptureService::StartOptions options;
        options.source = c.source;
        options.phoneMicEnabled = c.phoneMic;
        // Set for every row but visible only for apps: their taps start muted, while the first
        // whole-machine row still expects an unmuted one.
        options.muteCapturedApps = true;
        // Records which kind of exception start threw and stays empty on success. An exception of
        // another type, such as a bridge error, is not caught here and fails the test.
        std::string error;
        try {
            f.service->start(options);
        } catch (const ProcessTapError&) {
            error = "tap";
        } catch (const CaptureError&) {
            error = "no taps";
        }
        EXPECT_EQ(error, c.error ? c.error : "") << c.why;
        // An empty app list still makes a tap but never starts it, so its row expects "make #1"
        // alone. Without taps, app capture fails before it asks for one.
        EXPECT_EQ(f.taps->events(), c.events) << c.why;
        EXPECT_EQ(f.bridge->isCapturing(), c.capturing) << c.why;
        // Playback follows the phone microphone option only for whole-machine and app capture. The
        // test tone and silence rows enable the option too, yet the bridge stays idle.
        EXPECT_EQ(f.bridge->isPlaying(), c.playing) << c.why;
        EXPECT_EQ(f.service->tap() != nullptr, c.tapRunning) << c.why;
        EXPECT_EQ(f.service->testTone() != nullptr, c.tone) << c.why;
        EXPECT_EQ(f.logs, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
            << c.why;
        // Every start that touched the bridge set the buffer size.
        if (c.capturing || c.playing) {
            // No row sets a buffer size, so 256 is what a start uses when the caller leaves it
            // alone.
            EXPECT_EQ(f.bridge->currentBufferFrames(), 256u) << c.why;
        }

        // Drops the start events so that the comparison after stop sees only what stop asked for.
        f.taps->clear();
        // Also runs for rows whose start threw, so stopping after a failed start has to be
        // harmless.
        f.service->stop();
        EXPECT_FALSE(f.bridge->isCapturing()) << c.why;
        EXPECT_FALSE(f.bridge->isPlaying()) << c.why;
        EXPECT_EQ(f.service->tap(), nullptr) << c.why;
        EXPECT_EQ(f.service->testTone(), nullptr) << c.why;
        // A tap that failed to start is no longer held, so stop asks nothing of it; only rows with
        // a running tap expect "#1 stop".
        EXPECT_EQ(f.taps->events(),
                  c.tapRunning ? std::vector<std::string>{"#1 stop"} : std::vector<std::string>{})
            << c.why;
    }
}

TEST(AudioCaptureServiceDevice, RestartStopsBeforeStartingAgain) {
    ServiceFixture f;
    AudioCaptureService::StartOptions options;
    options.source = CaptureSource::wholeMachine();
    f.taps->callbacksOfNextTap = 0;
    f.service->start(options);
    EXPECT_TRUE(f.service->restart(options));
    // "#1 stop" must come before "make #2": the old tap is gone before the new one is requested,
    // so two taps never overlap.
    EXPECT_EQ(f.taps->events(), (std::vector<std::string>{"make #1", "#1 startSystemWide(unmuted)", "#1 stop",
                                                          "make #2", "#2 startSystemWide(unmuted)"}));
    // Retargeting app capture keeps the bridge.
    options.source = CaptureSource::apps({9});
    options.phoneMicEnabled = true;
    EXPECT_TRUE(f.service->restart(options));
    // Clears the events but not the numbering. The restart with app 9 made tap #3, so the retarget
    // stops #3 and makes #4.
    f.taps->clear();
    f.service->retarget({10, 11}, false);
    EXPECT_EQ(f.taps->events(),
              (std::vector<std::string>{"#3 stop", "make #4", "#4 start([10,11], unmuted)"}));
    // Retargeting swaps only the tap; playback into the microphone goes on through the change.
    EXPECT_TRUE(f.bridge->isPlaying());
    f.service->stop();
    // After stop, restart returns false and starts neither the bridge nor a tap, even though these
    // same options worked before.
    EXPECT_FALSE(f.service->restart(options));
    EXPECT_FALSE(f.bridge->isPlaying());
    EXPECT_EQ(f.service->tap(), nullptr);
}

// Through the hardware layer's taps, served by the fake machine: the tapped sound reaches the pipe,
// and a tap the machine refuses falls back to the virtual speaker with the tap's own error text.
TEST(AudioCaptureServiceDevice, TapsThroughTheHardwareLayer) {
    ServiceFixture f(true);
    AudioCaptureService::StartOptions options;
    options.source = CaptureSource::wholeMachine();
    f.service->start(options);
    ASSERT_NE(f.service->tap(), nullptr);
    EXPECT_FALSE(f.bridge->isCapturing());
    // A copy of the machine's tap table, so the description and id taken from it below stay valid
    // after the tap itself is gone.
    const auto taps = f.backend->taps();
    ASSERT_EQ(taps.size(), 1u);
    const auto& description = taps.begin()->second;
    EXPECT_EQ(description.name, "Loftsound Process Tap");
    EXPECT_TRUE(description.exclusive);
    EXPECT_EQ(description.muteBehavior, TapMuteBehavior::unmuted);

    // Two stereo frames. Delivery is retried until the backend reports a result above zero, and it
    // ends at that first success, so one buffer gets through.
    const float frames[] = {0.5f, -0.5f, 0.25f, -0.25f};
    ASSERT_TRUE(
        eventually([&] { return f.backend->deliverToTap(taps.begin()->first, frames, 2, 2, 0) > 0; }));
    ASSERT_TRUE(f.pipe->signal().wait(10s));
    auto chunk = f.pipe->ring().readData(1024);
    ASSERT_TRUE(chunk);
    // 2 frames * 2 channels * 2 bytes = 8 bytes: the floats arrive in the pipe as 16-bit samples.
    EXPECT_EQ(chunk->size(), 8u);
    EXPECT_GE(f.service->callbackCount(), 1u);
    f.service->stop();
    // Stopping must remove the tap from the machine as well, not just drop the service's pointer
    // to it.
    EXPECT_TRUE(f.backend->taps().empty());

    f.logs.clear();
    // From here the machine refuses to create taps with status -4, which must reappear in the
    // logged error text.
    f.backend->setCreateTapStatus(-4);
    EXPECT_TRUE(f.service->restart(options) == false); // stopped by its owner: nothing happens
    f.service->start(options);
    EXPECT_EQ(f.service->tap(), nullptr);
    EXPECT_TRUE(f.bridge->isCapturing());
    // The logs were cleared before the refused restart, so a single line also shows that the
    // restart logged nothing.
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_EQ(f.logs[0], fallbackPrefix + ProcessTapError::createTapFailed(-4).what() + fallbackSuffix);
    f.service->stop();
}
