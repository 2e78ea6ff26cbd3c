// Broadcast mode through the runtime: the options at start and live, the synced devices, and the
// latency file on disk.

#include "LoftsoundCore/Runtime/PrivateNetwork.h"
#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundCore/Runtime/SyncLatencyFile.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include "Support/Eventually.h"
#include "Support/SyncTestClient.h"

#include <gtest/gtest.h>

#include <fstream>

namespace loftsound {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::SyncTestClient;

// Differs from the port 17788 of the other runtime tests; HTTPS would take 17889.
constexpr uint16_t port = 17888;

// Gives the test a private network, a temporary folder and an environment without standard ports
// or local addresses.
class RuntimeSync : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::enterPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
        environment.standardHTTPPort.reset();
        environment.standardHTTPSPort.reset();
        environment.localAddresses = [] { return std::vector<LocalAddress>{}; };
    }

    // Sync fields are left at their defaults, which the test relies on: its first upgrade must be
    // refused.
    Runtime::Options options() {
        Runtime::Options result;
        result.httpPort = port;
        result.httpsPort = port + 1;
        result.captureSource = CaptureSource::testTone();
        result.announcesOnNetwork = false;
        result.openAccess = true;
        result.disableTLS = true;
        return result;
    }

    // Reports a failed connection as text, so a comparison with a status line fails with a
    // readable reason.
    static std::string statusOf(SyncTestClient& client) {
        return client.connect(port) ? client.upgrade() : "no connection";
    }

    ::TempFolder folder;
    Runtime::Environment environment;
};

// Follows one device id through two runs of the same Runtime: sync is off, switched on live,
// switched off again, and finally on from the start. The latency file links the runs, going from
// -40 to 13.
TEST_F(RuntimeSync, SwitchesLiveRefusesOnlyWhileOffAndKeepsLatenciesOnDisk) {
    std::ofstream(folder.path() / SyncLatencyFile::fileName) << R"({"kitchen":-40})";
    Runtime runtime(folder.path(), environment);
    runtime.start(options());
    {
        SyncTestClient refused;
        EXPECT_EQ(statusOf(refused), "HTTP/1.1 409 Conflict");
    }
    runtime.setSync(true);
    runtime.setSyncCodec("AAC"); // only exactly "aac" gives AAC
    SyncTestClient kitchen;
    ASSERT_EQ(statusOf(kitchen), "HTTP/1.1 101 Switching Protocols");
    // Offering both codecs shows that the setting decides: "AAC" in capitals leaves the stream at
    // pcm.
    kitchen.join({"pcm", "aac"}, "kitchen", "Kitchen");
    const auto hello = kitchen.nextText("sync-hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json["codec"], "pcm");
    const auto stored = kitchen.nextText("sync-latency");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->json["ms"], -40) << "the file's latency reaches the device at its join";

    // The page's command reaches the file on disk; the interface lists the device with it.
    kitchen.send({{"type", "sync-set-latency"}, {"ms", 12.5}});
    // The fractional 12.5 is stored as 13. The file is polled because the command is handled after
    // send returns.
    EXPECT_TRUE(eventually([&] {
        return SyncLatencyFile::load(folder.path() / SyncLatencyFile::fileName) ==
               SyncLatencyFile::Latencies{{"kitchen", 13}};
    }));
    const auto listeners = runtime.syncListeners();
    // The list is indexed next, so a wrong size has to end the test here.
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].name, "Kitchen");
    EXPECT_EQ(listeners[0].deviceID, "kitchen");
    EXPECT_EQ(listeners[0].latencyMs, 13);

    // The connected device is told of the new delay by a second hello.
    runtime.setSyncDelay(1000);
    const auto rewelcome = kitchen.nextText("sync-hello");
    ASSERT_TRUE(rewelcome);
    EXPECT_EQ(rewelcome->json["delayMs"], 1000);
    runtime.setSyncTest(true);
    const auto test = kitchen.nextText("sync-test");
    ASSERT_TRUE(test);
    EXPECT_EQ(test->json["on"], true);

    runtime.setSync(false);
    // Empties the queue first, so that the close can be told apart from messages still waiting.
    while (kitchen.next(2s)) {
    }
    EXPECT_TRUE(kitchen.closedByPeer());
    EXPECT_TRUE(runtime.syncListeners().empty());
    {
        SyncTestClient refused;
        EXPECT_EQ(statusOf(refused), "HTTP/1.1 409 Conflict");
    }

    // A new run takes its sync options at start, and the file's latest map.
    EXPECT_TRUE(runtime.isSyncTesting());
    runtime.stop();
    // Delay and sync now come from the options alone; the live setters are not called for this
    // run.
    Runtime::Options synced = options();
    synced.syncEnabled = true;
    synced.syncDelayMs = 1000;
    runtime.start(synced);
    SyncTestClient again;
    ASSERT_EQ(statusOf(again), "HTTP/1.1 101 Switching Protocols");
    // Joins under the same id but with no name and only pcm; the id is enough to find the saved
    // latency.
    again.join({"pcm"}, "kitchen");
    const auto helloAgain = again.nextText("sync-hello");
    ASSERT_TRUE(helloAgain);
    EXPECT_EQ(helloAgain->json["delayMs"], 1000);
    const auto latency = again.nextText("sync-latency");
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->json["ms"], 13);
    runtime.stop();
}

} // namespace
} // namespace loftsound
