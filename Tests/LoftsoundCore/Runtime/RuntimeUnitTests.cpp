#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundCore/Runtime/RuntimeStats.h"
#include "LoftsoundCore/Runtime/SyncLatencyFile.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace loftsound {
namespace {

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(SyncLatencyFile, DecodesOnlyAnObjectOfNumbers) {
    struct Case {
        const char* text;
        std::optional<SyncLatencyFile::Latencies> expected;
        const char* why;
    };
    const Case cases[] = {
        {R"({"kitchen":12.5,"attic":-40})", SyncLatencyFile::Latencies{{"kitchen", 12.5}, {"attic", -40}},
         "two devices"},
        {"{}", SyncLatencyFile::Latencies{}, "an empty object is valid"},
        {R"({"kitchen":12.5,"attic":"-40"})", std::nullopt, "one value that is not a number spoils the file"},
        {R"({"kitchen":null})", std::nullopt, "null is not a number"},
        {"[12.5, -40]", std::nullopt, "a list is not an object"},
        {R"({"kitchen":12.5)", std::nullopt, "truncated"},
        {"", std::nullopt, "empty file"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(SyncLatencyFile::decode(row.text), row.expected) << row.why;
}

TEST(SyncLatencyFile, RoundTripsThroughTheSupportFolder) {
    ::TempFolder folder;
    Runtime runtime(folder.path());
    const auto file = runtime.syncLatencyFile();
    EXPECT_EQ(file, folder.path() / "sync-latencies.json");
    EXPECT_EQ(SyncLatencyFile::load(file), std::nullopt) << "no file yet";

    const SyncLatencyFile::Latencies latencies{{"A1B2", 12.5}, {"phone-7", -40}, {"tv", 0.25}};
    ASSERT_TRUE(SyncLatencyFile::save(file, latencies));
    EXPECT_EQ(SyncLatencyFile::load(file), latencies);

    // Written whole: a smaller map replaces the old file entirely.
    ASSERT_TRUE(SyncLatencyFile::save(file, {{"tv", 3}}));
    EXPECT_EQ(SyncLatencyFile::load(file), (SyncLatencyFile::Latencies{{"tv", 3}}));

    // A value that has no JSON form is left out instead of spoiling the file.
    ASSERT_TRUE(SyncLatencyFile::save(file, {{"tv", 3}, {"bad", std::numeric_limits<double>::quiet_NaN()}}));
    EXPECT_EQ(SyncLatencyFile::load(file), (SyncLatencyFile::Latencies{{"tv", 3}}));

    writeFile(file, "[1,2]");
    EXPECT_EQ(SyncLatencyFile::load(file), std::nullopt);
    EXPECT_FALSE(SyncLatencyFile::save(folder.path() / "missing" / "x.json", latencies));
}

TEST(RuntimeStatsWindows, EachReaderSeesEverythingSinceItsOwnLastReading) {
    RuntimeStatsWindows windows;
    const auto models = windows.addReader();  // every 2 s
    const auto logLine = windows.addReader(); // every 5 s

    auto reading = [](uint64_t callbacks, double gapMs, int64_t dropped, int64_t pending) {
        RuntimeStatsFigures figures;
        figures.ioCallbacks = callbacks;
        figures.ioMaxGapMs = gapMs;
        figures.senderMaxGapMs = gapMs;
        figures.dropped = dropped;
        figures.clientPeakPendingBytes = pending;
        figures.ioPeakLevel = float(gapMs / 100);
        return figures;
    };
    // The sources reset on every reading, whoever reads them.
    const auto first = windows.take(models, reading(375, 12, 2, 1000));
    EXPECT_EQ(first.ioCallbacks, 375u);
    const auto second = windows.take(models, reading(375, 30, 0, 4000));
    EXPECT_EQ(second.ioCallbacks, 375u);
    EXPECT_EQ(second.dropped, 0);
    EXPECT_DOUBLE_EQ(second.ioMaxGapMs, 30);

    const auto log = windows.take(logLine, reading(190, 8, 1, 500));
    EXPECT_EQ(log.ioCallbacks, 375u + 375u + 190u) << "the log line covers all three source readings";
    EXPECT_DOUBLE_EQ(log.ioMaxGapMs, 30) << "peaks keep the largest";
    EXPECT_DOUBLE_EQ(log.senderMaxGapMs, 30);
    EXPECT_EQ(log.dropped, 3);
    EXPECT_EQ(log.clientPeakPendingBytes, 4000);
    EXPECT_FLOAT_EQ(log.ioPeakLevel, 0.3f);

    const auto third = windows.take(models, {});
    EXPECT_EQ(third.ioCallbacks, 190u) << "the reading the log line took is the models' too";
    EXPECT_EQ(third.dropped, 1);

    const auto again = windows.take(logLine, {});
    EXPECT_EQ(again.ioCallbacks, 0u);
    EXPECT_EQ(again.ioMaxGapMs, 0);

    windows.take(RuntimeStatsWindows::defaultReader, reading(10, 1, 1, 1));
    windows.clear();
    EXPECT_EQ(windows.take(models, {}).ioCallbacks, 0u) << "a new run starts with empty windows";
}

TEST(RuntimeStats, TotalListenersLeavesVideoOut) {
    RuntimeStats stats;
    stats.listeners = 2;
    stats.aacListeners = 1;
    stats.talkListeners = 1;
    stats.videoListeners = 3;
    EXPECT_EQ(stats.totalListeners(), 4);
}

TEST(Runtime, PairingSetupFailureCarriesItsText) {
    ::TempFolder folder;
    const auto notAFolder = folder.path() / "file";
    writeFile(notAFolder, "x");
    try {
        Runtime runtime(notAFolder / "inside");
        FAIL() << "expected a pairing setup failure";
    } catch (const Runtime::Error& error) {
        EXPECT_EQ(error.kind(), Runtime::Error::Kind::pairingSetupFailed);
        EXPECT_EQ(std::string(error.what()).rfind("could not set up pairing: ", 0), 0u) << error.what();
    }
}

TEST(Runtime, ControlsWorkWhileStopped) {
    ::TempFolder folder;
    Runtime runtime(folder.path());
    EXPECT_FALSE(runtime.isRunning());
    EXPECT_EQ(runtime.outputGain(), 1.0f);
    EXPECT_FALSE(runtime.outputMuted());
    EXPECT_EQ(runtime.micGain(), 1.0f);

    runtime.setOutputGain(0.5f);
    runtime.setOutputMuted(true);
    runtime.setMicGain(2.0f);
    runtime.setMicMuted(true);
    EXPECT_EQ(runtime.outputGain(), 0.5f);
    EXPECT_TRUE(runtime.outputMuted());
    EXPECT_EQ(runtime.micGain(), 2.0f);
    EXPECT_TRUE(runtime.micMuted());

    // Gains that the sample conversion cannot take are refused; the previous gain stays.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        runtime.setOutputGain(bad);
        runtime.setMicGain(bad);
        EXPECT_EQ(runtime.outputGain(), 0.5f) << bad;
        EXPECT_EQ(runtime.micGain(), 2.0f) << bad;
    }

    runtime.startMicMonitor();
    EXPECT_TRUE(runtime.isMicMonitorRunning());
    runtime.stopMicMonitor();
    EXPECT_FALSE(runtime.isMicMonitorRunning());

    runtime.playTestTone(); // nothing to play into
    runtime.setSyncTest(true);
    EXPECT_TRUE(runtime.isSyncTesting());
    runtime.setSyncDelay(250);
    runtime.setLowDataMode(true);
    runtime.syncTighten();
    runtime.setSyncLatency(20, "1");
    EXPECT_TRUE(runtime.syncListeners().empty());

    EXPECT_FALSE(runtime.currentStats().has_value());
    EXPECT_EQ(runtime.linkPortSuffix(false), ":7788");
    EXPECT_EQ(runtime.linkPortSuffix(true), ":7789");
    EXPECT_EQ(runtime.httpPort(), 7788);
    EXPECT_EQ(runtime.bufferFrames(), 0u);
    runtime.stop(); // stopping a stopped runtime does nothing
    EXPECT_FALSE(runtime.isRunning());
}

TEST(Runtime, CurrentIPPrefersTheDefaultRouteInterface) {
    ::TempFolder folder;
    std::vector<LocalAddress> addresses;
    Runtime::Environment environment;
    environment.localAddresses = [&] { return addresses; };
    environment.preferredInterface = [] { return std::optional<std::string>("en0"); };
    Runtime runtime(folder.path(), environment);

    addresses = {{"en1", "en1", "192.168.1.20", 24}, {"en0", "en0", "10.0.0.5", 8}};
    EXPECT_EQ(runtime.currentIP(), "10.0.0.5");
    addresses = {{"en1", "en1", "192.168.1.20", 24}};
    EXPECT_EQ(runtime.currentIP(), "192.168.1.20");
    addresses.clear();
    EXPECT_EQ(runtime.currentIP(), std::nullopt);
}

TEST(Runtime, SyncListenersSortByNameKeepingTiesInOrder) {
    std::vector<Runtime::SyncListener> listeners{
        {"1", "Kitchen", {}, 0}, {"2", "Bedroom", {}, 0}, {"3", "Attic", {}, 0}, {"4", "Bedroom", {}, 5}};
    Runtime::sortByName(listeners);
    std::vector<std::string> order;
    for (const auto& listener : listeners)
        order.push_back(listener.id);
    EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "4", "1"}));
}

} // namespace
} // namespace loftsound
