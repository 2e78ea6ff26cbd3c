/*
 * Runs the engine facade over a real runtime in a temporary folder and checks that each call
 * reaches the runtime's own state. Network addresses are supplied by the test and runner tasks
 * execute inline, so results can be compared right after a call. The inner block destroys engine,
 * runner and runtime before the folder is deleted.
 */
#include "LoftsoundMacKit/App/RuntimeRunner.h"
#include "LoftsoundMacKit/Models/FakeEngine.h"
#include "LoftsoundMacKit/Models/ModelEngine.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace loftsound {
namespace {

// The facade over a real runtime that is never started: addresses from the environment.
TEST(RuntimeEngine, LinkAndControlsOverAStoppedRuntime) {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "runtime-engine-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    {
        Runtime::Environment environment;
        environment.localAddresses = [] {
            return std::vector<LocalAddress>{{"eth1", "eth1", "10.1.2.3", 24},
                                             {"wlan0", "wlan0", "192.168.1.20", 24}};
        };
        // The preferred interface wins over list order: eth1 comes first, yet the link below uses
        // wlan0's 192.168.1.20.
        environment.preferredInterface = [] { return std::optional<std::string>("wlan0"); };
        Runtime runtime(folder, environment);
        // The runtime lives on the stack, so the shared pointer gets a deleter that does nothing;
        // a normal one would destroy it twice.
        RuntimeRunner runner(std::shared_ptr<Runtime>(&runtime, [](Runtime*) {}),
                             [](RuntimeRunner::Task task) { task(); });
        RuntimeEngine engine(runtime, runner);

        // The token is made by the runtime, so the expected text is built from its current value.
        EXPECT_EQ(pairingLink(engine), "http://192.168.1.20:7788/?p=" + runtime.pairing().currentLinkToken());
        engine.setOpenAccess(true);
        EXPECT_TRUE(runtime.pairing().openAccess());
        EXPECT_EQ(pairingLink(engine), "http://192.168.1.20:7788/");
        EXPECT_FALSE(engine.stats());
        const std::string renewed = engine.renewCode().code;
        EXPECT_EQ(runtime.pairing().currentCode().code, renewed);

        engine.setMicGain(1.5f);
        EXPECT_FLOAT_EQ(runtime.micGain(), 1.5f);
        engine.setVideoQuality(VideoQuality::p1440);
        ModelEngine::AutoSyncResult result;
        // The callback writes to a local by reference, which works because it is called before the
        // next line. If the result held the other alternative, std::get would throw and fail the
        // test.
        engine.calibrateSync({}, [&](const ModelEngine::AutoSyncResult& r) { result = r; });
        EXPECT_EQ(std::get<std::string>(result), "No device is playing synced sound");
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace loftsound
