#include "LoftsoundCore/Capture/DeviceFixture.h"
#include "LoftsoundCore/Capture/FakeCaptureTaps.h"
#include "LoftsoundCore/Runtime/PrivateNetwork.h"
#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace loftsound {
namespace {

using namespace std::chrono_literals;

// The runtime on the plug-in built in this tree, with process taps served from memory that never
// deliver a callback, so the capture watchdog has something to do.
class RuntimeWatchdog : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::enterPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
        environment.hal = device.hal.get();
        environment.taps = taps->provider();
        environment.standardHTTPPort.reset();
        environment.standardHTTPSPort.reset();
        environment.localAddresses = [] { return std::vector<LocalAddress>{}; };
        runtime = std::make_unique<Runtime>(folder.path(), environment);
        runtime->setOnServerLog([this](const std::string& line) {
            std::lock_guard guard(lock);
            logs.push_back(line);
        });
        runtime->setOnCaptureHealthChanged([this](const CaptureHealthAction& action) {
            std::lock_guard guard(lock);
            actions.push_back(action);
        });
    }
    void TearDown() override {
        if (runtime) runtime->stop();
    }

    Runtime::Options options(CaptureSource source) {
        Runtime::Options result;
        result.httpPort = 17790;
        result.httpsPort = 17791;
        result.disableTLS = true;
        result.announcesOnNetwork = false;
        result.captureSource = std::move(source);
        return result;
    }
    std::vector<CaptureHealthAction> actionsSoFar() {
        std::lock_guard guard(lock);
        return actions;
    }
    bool logged(const std::string& line) {
        std::lock_guard guard(lock);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    size_t tapsMade() {
        const auto events = taps->events();
        return size_t(std::count_if(events.begin(), events.end(),
                                    [](const std::string& e) { return e.rfind("make", 0) == 0; }));
    }

    ::TempFolder folder;
    test::DeviceFixture device;
    std::shared_ptr<FakeCaptureTaps> taps = std::make_shared<FakeCaptureTaps>();
    Runtime::Environment environment;
    std::unique_ptr<Runtime> runtime;
    std::mutex lock;
    std::vector<std::string> logs;
    std::vector<CaptureHealthAction> actions;
};

TEST_F(RuntimeWatchdog, RestartsASilentCaptureThenGivesUp) {
    runtime->start(options(CaptureSource::wholeMachine()));
    ASSERT_TRUE(runtime->isRunning());
    EXPECT_EQ(tapsMade(), 1u);
    EXPECT_GT(runtime->bufferFrames(), 0u) << "read back from the virtual speaker";

    ASSERT_TRUE(test::eventually([&] { return actionsSoFar().size() >= 4; }, 20000ms));
    const auto seen = actionsSoFar();
    EXPECT_EQ(seen[0], CaptureHealthAction::restart(1));
    EXPECT_EQ(seen[1], CaptureHealthAction::restart(2));
    EXPECT_EQ(seen[2], CaptureHealthAction::restart(3));
    EXPECT_EQ(seen[3], CaptureHealthAction::gaveUp());
    EXPECT_TRUE(logged("capture: no callbacks — restarting (2/3)"));
    EXPECT_EQ(tapsMade(), 4u) << "each restart taps afresh";
    EXPECT_TRUE(runtime->isRunning()) << "giving up stops nothing";
}

TEST_F(RuntimeWatchdog, NoRestartAfterStop) {
    runtime->start(options(CaptureSource::wholeMachine()));
    // Stop right around the first restart: the steps run on the lifecycle queue, so a step is
    // either done before the stop or finds the runtime stopped.
    ASSERT_TRUE(test::eventually([&] { return !actionsSoFar().empty(); }, 20000ms));
    runtime->stop();
    const size_t made = tapsMade();
    const size_t acted = actionsSoFar().size();
    std::this_thread::sleep_for(1500ms); // three watchdog periods: nothing may happen any more
    EXPECT_EQ(tapsMade(), made);
    EXPECT_EQ(actionsSoFar().size(), acted);
    const auto events = taps->events();
    EXPECT_EQ(events.back().substr(events.back().size() - 4), "stop") << "the last tap was stopped";
}

TEST_F(RuntimeWatchdog, ReattachUsesTheNewListForLaterRestarts) {
    runtime->start(options(CaptureSource::apps({412, 418})));
    runtime->retargetProcessTap({});
    runtime->retargetProcessTap({500, 501});
    EXPECT_TRUE(logged("capture: re-attached to relaunched app ([500, 501])"));
    ASSERT_TRUE(test::eventually([&] { return !actionsSoFar().empty(); }, 20000ms));
    const auto events = taps->events();
    EXPECT_NE(std::find_if(events.begin(), events.end(),
                           [](const std::string& e) { return e.find("#3 start([500,501]") == 0; }),
              events.end())
        << "the watchdog's restart taps the re-attached processes";
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(
            std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.find("re-attach") != std::string::npos; }),
            1)
            << "an empty list does nothing and logs nothing";
    }
}

TEST_F(RuntimeWatchdog, TestToneHasNoWatchdog) {
    runtime->start(options(CaptureSource::testTone()));
    std::this_thread::sleep_for(1700ms); // past the first two steps a live source would get
    EXPECT_TRUE(actionsSoFar().empty());
    EXPECT_EQ(runtime->bufferFrames(), 0u);
    runtime->retargetProcessTap({1});
    EXPECT_FALSE(logged("capture: re-attached to relaunched app ([1])"));
}

} // namespace
} // namespace loftsound
