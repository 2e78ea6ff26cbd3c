#include "LoftsoundCore/Capture/AudioCaptureService.h"
#include "LoftsoundCore/Capture/ProcessTapError.h"

#include "LoftsoundCore/Capture/FakeCaptureTaps.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace loftsound;
using namespace std::chrono_literals;

// The capture service's paths that open no device; the table against the real plug-in is in
// AudioCaptureServiceDeviceTests.

namespace {

struct NoPlugIn {
    HAL hal{HAL::Options{{}, nullptr}};
    std::shared_ptr<PCMPipe> pipe = std::make_shared<PCMPipe>(1.0);
    std::shared_ptr<AudioBridge> bridge =
        std::make_shared<AudioBridge>(pipe, std::make_shared<ByteRing>(96000), hal);
    std::shared_ptr<FakeCaptureTaps> taps = std::make_shared<FakeCaptureTaps>();
    std::vector<std::string> logs;
    AudioCaptureService service{pipe, bridge, [this](const std::string& line) { logs.push_back(line); },
                                taps->provider()};
};

AudioCaptureService::StartOptions options(CaptureSource source) {
    AudioCaptureService::StartOptions o;
    o.source = std::move(source);
    o.phoneMicEnabled = true;
    return o;
}

} // namespace

TEST(AudioCaptureService, WithoutThePlugInOnlyTestToneAndSilenceStart) {
    struct Case {
        const char* why;
        CaptureSource source;
        bool tapsAvailable;
        const char* error; // "not found", "no taps", or nullptr for success
    } cases[] = {
        {"whole machine with taps still looks the speaker up", CaptureSource::wholeMachine(), true,
         "not found"},
        {"whole machine without taps", CaptureSource::wholeMachine(), false, "not found"},
        {"apps with taps", CaptureSource::apps({7}), true, "not found"},
        {"apps without taps", CaptureSource::apps({7}), false, "no taps"},
        {"test tone", CaptureSource::testTone(), true, nullptr},
        {"test tone without taps", CaptureSource::testTone(), false, nullptr},
        {"silence", CaptureSource::silence(), false, nullptr},
    };
    for (const auto& c : cases) {
        NoPlugIn f;
        f.taps->available = c.tapsAvailable;
        std::string error;
        try {
            f.service.start(options(c.source));
        } catch (const AudioBridgeError& e) {
            error = e.kind() == AudioBridgeError::Kind::deviceNotFound ? "not found" : "bridge";
        } catch (const CaptureError& e) {
            error = "no taps";
            EXPECT_STREQ(
                e.what(),
                "capturing specific apps needs a running PulseAudio sound server (or pipewire-pulse)");
        }
        EXPECT_EQ(error, c.error ? c.error : "") << c.why;
        // Nothing is made in the tap layer before the speaker was found.
        EXPECT_EQ(f.taps->events(), std::vector<std::string>{}) << c.why;
        EXPECT_EQ(f.service.tap(), nullptr) << c.why;
        EXPECT_TRUE(f.logs.empty()) << c.why;
        EXPECT_EQ(f.service.testTone() != nullptr, c.source == CaptureSource::testTone()) << c.why;
        f.service.stop();
        EXPECT_EQ(f.service.testTone(), nullptr) << c.why;
    }
}

TEST(AudioCaptureService, TestToneFeedsThePipeUntilStopped) {
    NoPlugIn f;
    f.service.start(options(CaptureSource::testTone()));
    auto feed = f.service.testTone();
    ASSERT_NE(feed, nullptr);
    EXPECT_TRUE(f.pipe->signal().wait(10s));
    EXPECT_GT(f.pipe->ring().available(), 0);
    f.service.stop();
    EXPECT_TRUE(feed->isStopped());
    EXPECT_EQ(f.service.testTone(), nullptr);
    f.service.stop();
}

TEST(AudioCaptureService, NeverRestartsAfterItWasStopped) {
    NoPlugIn f;
    f.service.start(options(CaptureSource::testTone()));
    auto first = f.service.testTone();
    // A watchdog restart replaces the feed.
    EXPECT_TRUE(f.service.restart(options(CaptureSource::testTone())));
    auto second = f.service.testTone();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->isStopped());
    // Once the owner stopped the service, a restart queued behind that stop starts nothing.
    f.service.stop();
    EXPECT_FALSE(f.service.restart(options(CaptureSource::testTone())));
    EXPECT_EQ(f.service.testTone(), nullptr);
    EXPECT_TRUE(second->isStopped());
    // A new start by the owner is allowed again.
    f.service.start(options(CaptureSource::silence()));
    EXPECT_TRUE(f.service.restart(options(CaptureSource::silence())));
}

TEST(AudioCaptureService, AppTapsWithoutThePlugIn) {
    NoPlugIn f;
    // startAppTap on its own: an empty list is refused before anything else happens.
    try {
        f.service.startAppTap({}, false);
        ADD_FAILURE();
    } catch (const ProcessTapError& e) {
        EXPECT_EQ(e.kind(), ProcessTapError::Kind::noProcessesSelected);
        EXPECT_STREQ(e.what(), "no app selected to capture");
    }
    EXPECT_EQ(f.service.tap(), nullptr);

    f.service.startAppTap({4, 5}, true);
    CaptureTap* tap = f.service.tap();
    ASSERT_NE(tap, nullptr);
    // A failed app tap leaves the earlier one in place.
    f.taps->failNextStart = ProcessTapError::ioProcFailed(-1);
    EXPECT_THROW(f.service.startAppTap({6}, true), ProcessTapError);
    EXPECT_EQ(f.service.tap(), tap);
    // Retargeting to nothing stops the old tap and leaves none.
    EXPECT_THROW(f.service.retarget({}, false), ProcessTapError);
    EXPECT_EQ(f.service.tap(), nullptr);
    EXPECT_EQ(f.taps->events(),
              (std::vector<std::string>{"make #1", "make #2", "#2 start([4,5], muted)", "make #3",
                                        "#3 start([6], muted)", "#2 stop", "make #4"}));

    f.taps->available = false;
    EXPECT_THROW(f.service.retarget({4}, false), CaptureError);
}
