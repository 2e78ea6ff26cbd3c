/*
 * Drives a real Runtime through start, serving, failure, stop and restart, and checks both what it
 * reports and what a client sees at its ports. The fixture supplies a temporary folder, an
 * environment whose hooks stand in for the machine, and plain HTTP options; a test changes the
 * environment first and then builds its Runtime from it. Clients connect over loopback, so results
 * that arrive through the network or another thread are polled, while results that start or stop
 * must have settled on return are checked once. Several tests depend on the order of their steps,
 * because a later run reuses the folder, the port or the Runtime of an earlier one.
 */
#include "LoftsoundCore/Server/ServerError.h"
#include "LoftsoundCore/Presence/PresenceSystem.h"
#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/Runtime/EngineClient.h"
#include "LoftsoundCore/Security/TempFolder.h"
#include "LoftsoundCore/Runtime/SyncLatencyFile.h"
#include "Support/LoopbackSocket.h"
#include "Support/SyncTestClient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

namespace loftsound {
namespace {

using namespace std::chrono_literals;
using test::EngineClient;
using test::eventually;

// The base of the ports used here: HTTPS takes the next one, and second runs use +10 or +20 so
// that a connection shows which run is listening. A fixed number works because the namespace holds
// no other servers.
constexpr uint16_t port = 17788;

// Every case runs in its own process, inside a network namespace of its own.
class RuntimeLifecycle : public ::testing::Test {
protected:
    // Without the right to make a namespace the test is skipped, not failed. The cleared ports and
    // the empty address list keep the machine's own setup out of the results.
    void SetUp() override {
        if (!test::enterPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
        environment.standardHTTPPort.reset();
        environment.standardHTTPSPort.reset();
        environment.localAddresses = [] { return std::vector<LocalAddress>{}; };
    }

    // Plain HTTP with open access and no announcing; a test overrides single fields on the
    // returned copy. HTTPS gets the port after HTTP, so 17788 gives 17789, and the cast is there
    // because the sum is an int.
    Runtime::Options options(CaptureSource source = CaptureSource::testTone(), uint16_t http = port) {
        Runtime::Options result;
        result.httpPort = http;
        result.httpsPort = uint16_t(http + 1);
        result.captureSource = std::move(source);
        result.announcesOnNetwork = false;
        result.openAccess = true;
        result.disableTLS = true; // keeps the user's certificate folder out of the tests
        return result;
    }

    ::TempFolder folder;
    // Passed to the constructor of Runtime, so hooks have to be set before that point in a test.
    Runtime::Environment environment;
};

// Walks one Runtime through two runs, with a redundant start and a redundant stop in between, to
// show that both calls are harmless in the state where they have nothing to do.
TEST_F(RuntimeLifecycle, StartsServesStopsAndRestarts) {
    Runtime runtime(folder.path(), environment);
    runtime.start(options());
    EXPECT_TRUE(runtime.isRunning());
    EXPECT_EQ(runtime.bufferFrames(), 0u) << "the test tone opens no device";
    EXPECT_FALSE(runtime.hasIdentity()) << "no certificates here: HTTP only";
    EXPECT_TRUE(runtime.pairing().openAccess());
    EXPECT_EQ(runtime.linkPortSuffix(false), ":17788");
    {
        // A full request proves more than an open port. Searching backwards from position 0 can
        // match only at the start, so a result of 0 means the reply begins with this status line.
        EngineClient client(port);
        EXPECT_EQ(client.head("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").rfind("HTTP/1.1 200", 0),
                  0u);
    }

    // A start while running keeps the record in force.
    runtime.start(options(CaptureSource::silence(), port + 10));
    EXPECT_EQ(runtime.httpPort(), port);
    // The refused options named port 17798, so a listener there would mean that the second start
    // had taken partial effect.
    EXPECT_FALSE(EngineClient::canConnect(port + 10));

    // Started only so that the stop below has a running monitor to turn off.
    runtime.startMicMonitor();
    runtime.stop();
    EXPECT_FALSE(runtime.isRunning());
    EXPECT_FALSE(runtime.isMicMonitorRunning()) << "every stop turns the monitor off";
    EXPECT_FALSE(runtime.currentStats().has_value());
    EXPECT_FALSE(EngineClient::canConnect(port));
    runtime.stop();
    EXPECT_FALSE(runtime.isRunning());

    // Restart with a new record; the pairing code survives.
    const std::string code = runtime.pairing().currentCode().code;
    // These are the same options that were ignored during the first run; now that the runtime is
    // stopped they take effect.
    runtime.start(options(CaptureSource::silence(), port + 10));
    EXPECT_TRUE(runtime.isRunning());
    EXPECT_TRUE(EngineClient::canConnect(port + 10));
    EXPECT_EQ(runtime.pairing().currentCode().code, code);
    runtime.stop();
}

// Covers two runs: one makes real certificates in the temporary folder, the other has a
// certificate step that throws. The second must still serve HTTP, so the exception may not leave
// start.
TEST_F(RuntimeLifecycle, CertificatesGiveHTTPSAndTheirFailureLeavesHTTPOnly) {
    {
        environment.certificateDirectory = folder.path() / "certificates";
        Runtime runtime(folder.path(), environment);
        auto withTLS = options();
        // The shared options switch TLS off, so it has to be allowed again here; otherwise neither
        // run would reach the certificate step.
        withTLS.disableTLS = false;
        runtime.start(withTLS);
        EXPECT_TRUE(runtime.hasIdentity());
        // Stops the test when there is no value, since the next line dereferences it.
        ASSERT_TRUE(runtime.caDER());
        EXPECT_FALSE(runtime.caDER()->empty());
        EXPECT_TRUE(runtime.certRegenerated()) << "a fresh folder gets new certificates";
        // Polled, so the HTTPS listener may come up shortly after start returns.
        EXPECT_TRUE(eventually([&] { return EngineClient::canConnect(port + 1); }));
        runtime.stop();
    }
    // Replaces the making of certificates with a failure. It also checks the host names it is
    // given, of which the local name must come last.
    environment.prepareTLS = [](const std::vector<std::string>&, const std::vector<std::string>& hostNames,
                                bool) -> Runtime::TLSMaterial {
        EXPECT_EQ(hostNames.back(), "loftsound.local");
        throw std::runtime_error("no openssl");
    };
    Runtime runtime(folder.path(), environment);
    auto withTLS = options();
    withTLS.disableTLS = false;
    runtime.start(withTLS);
    EXPECT_TRUE(runtime.isRunning());
    EXPECT_FALSE(runtime.hasIdentity());
    EXPECT_FALSE(runtime.caDER());
    EXPECT_FALSE(runtime.certRegenerated());
    EXPECT_TRUE(EngineClient::canConnect(port));
    EXPECT_FALSE(EngineClient::canConnect(port + 1)) << "no HTTPS listener without an identity";
    runtime.stop();
}

// Holds a start halfway with a hook that blocks, calls stop from a second thread, and checks that
// stop returns only after the start was let go. The lock and flags are declared before the
// runtime, so they outlive it and the hook that refers to them.
TEST_F(RuntimeLifecycle, StopWhileStartingWaitsForTheStartAndThenStops) {
    std::mutex lock;
    std::condition_variable changed;
    bool startReached = false;
    bool release = false;
    // The start lists the addresses on the lifecycle queue; holding it there keeps the start going.
    environment.localAddresses = [&] {
        std::unique_lock guard(lock);
        startReached = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test thread take it to read startReached and
        // set release. Once release is true, further calls of the hook pass straight through.
        changed.wait(guard, [&] { return release; });
        return std::vector<LocalAddress>{};
    };
    Runtime runtime(folder.path(), environment);
    auto starting = std::async(std::launch::async, [&] { runtime.start(options()); });
    {
        std::unique_lock guard(lock);
        // The predicate covers the case where the hook has already signalled before this wait
        // begins.
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return startReached; }));
    }
    auto stopping = std::async(std::launch::async, [&] { runtime.stop(); });
    // Here the timeout is the expected result: after 300 ms the stop must still be pending.
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout) << "stop waits for the start";
    {
        // Setting the flag under the mutex keeps the hook from missing the notification between
        // testing the flag and going to sleep.
        std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    // Getting the result joins each call and rethrows what it threw, so both are finished before
    // the final state is checked.
    starting.get();
    stopping.get();
    EXPECT_FALSE(runtime.isRunning());
    EXPECT_FALSE(EngineClient::canConnect(port));
}

// Occupies the port first, then compares thread and socket counts around the failed start to show
// that it cleaned up after itself.
TEST_F(RuntimeLifecycle, BusyPortFailsWithThePortTextAndLeavesNothingRunning) {
    Runtime runtime(folder.path(), environment);
    // Warm up once so that process-wide objects made on first use are part of the baseline.
    runtime.start(options(CaptureSource::testTone(), port + 20));
    runtime.stop();
    ASSERT_TRUE(eventually([&] { return !EngineClient::canConnect(port + 20); }));

    // A backlog large enough for the server's connect probes: a full backlog would stall them.
    const int blocker = test::listenLoopback(port, 128);
    ASSERT_GE(blocker, 0);

    // Threads of the warm-up run may still be ending, so the baseline is accepted only when two
    // counts 50 ms apart agree. Counts of 9 and then 8, for example, cause another try.
    int threadsBefore = 0;
    ASSERT_TRUE(eventually([&] {
        threadsBefore = test::threadCount();
        std::this_thread::sleep_for(50ms);
        return test::threadCount() == threadsBefore;
    }));
    // Taken while the blocker is open and compared again before it is closed, so its socket is in
    // both counts.
    const int socketsBefore = test::socketCount();

    try {
        runtime.start(options());
        FAIL() << "the start should fail";
    } catch (const ServerError& error) {
        // An exception of another type is not caught here and fails the test. The text must
        // contain the port number.
        EXPECT_EQ(error.kind(), ServerError::Kind::portBusy);
        EXPECT_NE(std::string(error.what()).find("17788"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(runtime.isRunning());
    EXPECT_FALSE(runtime.currentStats().has_value());
    EXPECT_EQ(runtime.server(), nullptr);
    // The test tone's thread and the server's threads end; no socket stays open.
    EXPECT_TRUE(eventually([&] { return test::threadCount() <= threadsBefore; }, 5000ms))
        << test::threadCount() << " threads, " << threadsBefore << " before";
    // Checked once and for equality, unlike the threads, which get five seconds to end.
    EXPECT_EQ(test::socketCount(), socketsBefore);
    ::close(blocker);

    // The failed start kept its record: a start on the freed port works.
    runtime.start(options());
    EXPECT_TRUE(runtime.isRunning());
    runtime.stop();
}

// Lets the start get as far as the virtual devices, whose hook throws, and checks that what came
// up earlier is taken down again. The presence system gets fixed answers and no mDNS client, so
// nothing depends on the machine's name or network.
TEST_F(RuntimeLifecycle, AFailureLateInTheStartLeavesNothingAnnouncedOrListening) {
    auto presence = std::make_shared<PresenceSystem>();
    presence->localAddresses = [] { return std::vector<LocalAddress>{}; };
    presence->computerName = [] { return std::optional<std::string>("Test Machine"); };
    presence->bonjourHostName = [] { return std::optional<std::string>(); };
    presence->hostName = [] { return std::string("test-machine"); };
    presence->interfaceIndex = [](const std::string&) { return 0u; };
    presence->makeClient = [](MDNSClient::StateHandler, int& error) -> std::shared_ptr<MDNSClient> {
        error = -1;
        return nullptr;
    };
    environment.presence = presence;
    environment.virtualDevices = []() -> std::shared_ptr<void> { throw std::runtime_error("no devices"); };
    Runtime runtime(folder.path(), environment);
    Runtime::Options announcing = options();
    // The shared options turn announcing off, which would leave the presence part of this cleanup
    // untested.
    announcing.announcesOnNetwork = true;
    EXPECT_THROW(runtime.start(announcing), std::runtime_error);
    EXPECT_FALSE(runtime.isRunning());
    EXPECT_EQ(runtime.hostAlias(), nullptr) << "the failed start left its presence announcing";
    EXPECT_TRUE(eventually([&] { return !EngineClient::canConnect(port); }));
}

// Changes mute and gain while a listener is connected and judges them by the peaks of the PCM
// frames it receives.
TEST_F(RuntimeLifecycle, OutputGainAndMuteApplyLive) {
    Runtime runtime(folder.path(), environment);
    runtime.start(options());
    EngineClient listener(port);
    ASSERT_TRUE(listener.upgrade("/ws"));

    // Keeps reading PCM frames until `done` says so for one frame's peak.
    auto until = [&](auto done) {
        // The deadline is tested between frames, and a failed read ends the loop early with false.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            auto frame = listener.readFrame();
            if (!frame) return false;
            // Opcode 2 is a binary WebSocket frame. Text frames are passed over, so they neither
            // count towards a run of frames nor break one.
            if (frame->opcode != 2) continue;
            if (done(test::peakOfPCMFrame(frame->payload))) return true;
        }
        return false;
    };
    // The test tone peaks at 3000.
    EXPECT_TRUE(until([](int peak) { return peak > 2500; }));

    runtime.setOutputMuted(true);
    // Frames from before the mute may still arrive, so 20 silent ones in a row are required. Peaks
    // of 0, 3000, 0, 0 give counts of 1, 0, 1, 2.
    int silentFrames = 0;
    EXPECT_TRUE(until([&](int peak) { return (silentFrames = peak == 0 ? silentFrames + 1 : 0) >= 20; }));

    runtime.setOutputMuted(false);
    runtime.setOutputGain(0.5f);
    // Half of the tone's 3000 is 1500, the upper limit. The lower limit of 1000 rejects leftover
    // silence, and full volume is above the range, so either one restarts the count.
    int halfFrames = 0;
    EXPECT_TRUE(until([&](int peak) {
        halfFrames = (peak > 1000 && peak <= 1500) ? halfFrames + 1 : 0;
        return halfFrames >= 20;
    }));
    runtime.stop();
}

TEST_F(RuntimeLifecycle, PhoneMicrophoneGoesThroughTheMicGainIntoTheRing) {
    Runtime runtime(folder.path(), environment);
    runtime.start(options(CaptureSource::silence()));
    EngineClient phone(port);
    ASSERT_TRUE(phone.upgrade("/ws-mic"));

    std::vector<uint8_t> mono(960 * 2); // 20 ms of mono at a constant 8000
    for (size_t i = 0; i < mono.size(); i += 2) {
        // Low byte first: 8000 is 0x1F40, so each sample is sent as 0x40, 0x1F.
        mono[i] = uint8_t(8000 & 0xFF);
        mono[i + 1] = uint8_t(8000 >> 8);
    }
    runtime.setMicMuted(true);
    phone.sendBinary(mono);
    // Each mono sample becomes two 16-bit samples, so 960 samples give 3840 bytes. Waiting for
    // this count proves that the frame went through; a peak of 0 alone could mean that it had not
    // arrived yet.
    ASSERT_TRUE(eventually([&] { return runtime.phoneMicFigures().bytes == 960u * 4; }));
    EXPECT_EQ(runtime.phoneMicFigures().peak, 0) << "muted";

    runtime.setMicMuted(false);
    runtime.setMicGain(0.5f);
    phone.sendBinary(mono);
    // The byte count adds up over the run, so the second frame brings it to 7680. The peak is then
    // 8000 times 0.5, which is 4000.
    ASSERT_TRUE(eventually([&] { return runtime.phoneMicFigures().bytes == 2u * 960 * 4; }));
    EXPECT_EQ(runtime.phoneMicFigures().peak, 4000);
    runtime.stop();
    EXPECT_EQ(runtime.phoneMicFigures().bytes, 0u) << "the ring belongs to the run";
}

TEST_F(RuntimeLifecycle, StatisticsCountListenersAndResetPerReader) {
    Runtime runtime(folder.path(), environment);
    runtime.start(options(CaptureSource::silence()));
    EngineClient first(port), second(port), aac(port);
    ASSERT_TRUE(first.upgrade("/ws"));
    ASSERT_TRUE(second.upgrade("/ws"));
    EXPECT_EQ(aac.head("GET /stream.aac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);

    std::optional<Runtime::Stats> stats;
    // Every poll is itself a reading and starts a new window; the one that satisfies the condition
    // stays in stats for the checks below.
    ASSERT_TRUE(eventually([&] {
        stats = runtime.currentStats();
        return stats && stats->listeners == 2 && stats->aacListeners == 1;
    }));
    EXPECT_EQ(stats->totalListeners(), 3);
    EXPECT_EQ(stats->videoListeners, 0);
    // With silence the sender never wakes: a second reading right away has nothing to report.
    stats = runtime.currentStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->ioCallbacks, 0u);
    EXPECT_EQ(stats->dropped, 0);
    EXPECT_EQ(stats->senderMaxGapMs, 0);
    EXPECT_EQ(stats->senderPeakBurstMs, 0);
    EXPECT_EQ(stats->pings.size(), 1u) << "one row per peer label: both listeners share 127.0.0.1";
    runtime.stop();
}

TEST_F(RuntimeLifecycle, EachStatisticsReaderCoversItsOwnWindow) {
    Runtime runtime(folder.path(), environment);
    // A second reader, added before the run starts, that is left unread while the default one is
    // polled.
    const auto logLine = runtime.addStatsReader();
    runtime.start(options(CaptureSource::testTone()));
    // Let the sender run for a while: the test tone wakes it every 5.3 ms.
    std::optional<Runtime::Stats> models;
    // Each poll closes the default reader's window, so models ends up with the last short window
    // only, while the other reader keeps collecting.
    ASSERT_TRUE(eventually([&] {
        models = runtime.currentStats();
        return models && models->senderPeakBurstMs > 0;
    }));
    // The log line's reader was not read yet: its window holds what the models' reading took.
    const auto log = runtime.currentStats(logLine);
    ASSERT_TRUE(log);
    // The longer window includes the shorter one, so its maxima can be equal or larger but not
    // smaller.
    EXPECT_GE(log->senderMaxGapMs, models->senderMaxGapMs);
    EXPECT_GE(log->senderPeakBurstMs, models->senderPeakBurstMs);
    runtime.stop();
}

// The status line of an upgrade to "/ws-sync" on the engine's port.
std::string syncUpgrade(test::SyncTestClient& client) {
    // A failed connection yields a text that equals no status line, so the comparison fails and
    // shows the reason.
    return client.connect(port) ? client.upgrade() : "no connection";
}

// Broadcast mode through the runtime: the options at start and live, the synced devices, and the
// latency file on disk.
TEST_F(RuntimeLifecycle, SwitchesLiveRefusesOnlyWhileOffAndKeepsLatenciesOnDisk) {
    // Written before the Runtime exists. The temporary stream closes at the end of the statement,
    // so the content is on disk by then.
    std::ofstream(folder.path() / SyncLatencyFile::fileName) << R"({"kitchen":-40})";
    Runtime runtime(folder.path(), environment);
    runtime.start(options());
    {
        test::SyncTestClient refused;
        EXPECT_EQ(syncUpgrade(refused), "HTTP/1.1 409 Conflict");
    }
    runtime.setSync(true);
    runtime.setSyncCodec("AAC"); // only exactly "aac" gives AAC
    test::SyncTestClient kitchen;
    ASSERT_EQ(syncUpgrade(kitchen), "HTTP/1.1 101 Switching Protocols");
    // The device offers both codecs, so the pcm in the reply comes from the setting and not from a
    // lack of AAC support.
    kitchen.join({"pcm", "aac"}, "kitchen", "Kitchen");
    const auto hello = kitchen.nextText("sync-hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json["codec"], "pcm");
    const auto stored = kitchen.nextText("sync-latency");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->json["ms"], -40) << "the file's latency reaches the device at its join";

    // The page's command reaches the file on disk; the interface lists the device with it.
    kitchen.send({{"type", "sync-set-latency"}, {"ms", 12.5}});
    // The 12.5 sent is kept as the whole number 13. Polling allows for the time between the
    // message and the write.
    EXPECT_TRUE(eventually([&] {
        return SyncLatencyFile::load(folder.path() / SyncLatencyFile::fileName) ==
               SyncLatencyFile::Latencies{{"kitchen", 13}};
    }));
    const auto listeners = runtime.syncListeners();
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].name, "Kitchen");
    EXPECT_EQ(listeners[0].deviceID, "kitchen");
    EXPECT_EQ(listeners[0].latencyMs, 13);
    // What the page reports reaches the interface's list.
    kitchen.send({{"type", "sync-report"},
                  {"errorMs", -3.5},
                  {"heardBehindMs", 512.0},
                  {"rttMs", 9.0},
                  {"outputLatencyMs", 40.0},
                  {"latencyMs", 10.0},
                  {"soundRunning", false}});
    // The error has no value until a report is in, so its presence marks the moment when the other
    // fields can be checked.
    ASSERT_TRUE(eventually([&] { return runtime.syncListeners().at(0).errorMs.has_value(); }));
    const auto reported = runtime.syncListeners().at(0);
    EXPECT_EQ(reported.errorMs, -3.5);
    EXPECT_EQ(reported.heardBehindMs, 512.0);
    EXPECT_EQ(reported.clockRttMs, 9.0);
    EXPECT_EQ(reported.outputLatencyMs, 40.0);
    // This is the latency the page says it applies, 10, and is separate from the 13 stored for the
    // device.
    EXPECT_EQ(reported.appliedLatencyMs, 10.0);
    EXPECT_FALSE(reported.soundRunning);
    EXPECT_EQ(reported.codec, "pcm");

    // A new delay reaches a connected device as another hello, without a new join.
    runtime.setSyncDelay(1000);
    const auto rewelcome = kitchen.nextText("sync-hello");
    ASSERT_TRUE(rewelcome);
    EXPECT_EQ(rewelcome->json["delayMs"], 1000);
    runtime.setSyncTest(true);
    const auto test = kitchen.nextText("sync-test");
    ASSERT_TRUE(test);
    EXPECT_EQ(test->json["on"], true);

    runtime.setSync(false);
    // Reads off what is still queued until nothing more comes; the next check then tells a closed
    // connection from mere silence.
    while (kitchen.next(2s)) {
    }
    EXPECT_TRUE(kitchen.closedByPeer());
    EXPECT_TRUE(runtime.syncListeners().empty());
    {
        test::SyncTestClient refused;
        EXPECT_EQ(syncUpgrade(refused), "HTTP/1.1 409 Conflict");
    }

    // A new run takes its sync options at start, and the file's latest map.
    EXPECT_TRUE(runtime.isSyncTesting());
    runtime.stop();
    // This time sync is set in the options and not by the live setters, so the values seen below
    // must come from start.
    Runtime::Options synced = options();
    synced.syncEnabled = true;
    synced.syncDelayMs = 1000;
    runtime.start(synced);
    test::SyncTestClient again;
    ASSERT_EQ(syncUpgrade(again), "HTTP/1.1 101 Switching Protocols");
    again.join({"pcm"}, "kitchen");
    const auto helloAgain = again.nextText("sync-hello");
    ASSERT_TRUE(helloAgain);
    EXPECT_EQ(helloAgain->json["delayMs"], 1000);
    const auto latency = again.nextText("sync-latency");
    ASSERT_TRUE(latency);
    // The new connection is recognised by its device id and gets the 13 saved during the first
    // run, not the -40 the file began with.
    EXPECT_EQ(latency->json["ms"], 13);
    runtime.stop();
}

} // namespace
} // namespace loftsound
