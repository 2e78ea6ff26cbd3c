/*
 * Exercises the hub's bookkeeping: listeners, latencies per device, settings, and the JSON
 * messages and log lines it produces. A connection joins under an id and names a device; latency
 * is set through the connection but kept under the device, so connections that share a device
 * share the value. Changes leave the hub through an attached store or a callback, and a store is
 * attached before the joins that should find its values. Texts and numbers from pages or files are
 * bounded on their way in, which several tests check with oversized or malformed input.
 */
#include "LoftsoundCore/Sync/SyncHub.h"
#include "LoftsoundCore/Sync/SyncMeasurement.h"

#include "LoftsoundCore/AAC/AACEncoder.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundCore/Runtime/SyncLatencyFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace loftsound;
using nlohmann::json;

namespace {

// The hub's persistence as the runtime plugs it in: the runtime's latency file.
struct FileStore : SyncLatencyStore {
    std::filesystem::path path;
    explicit FileStore(std::filesystem::path p) : path(std::move(p)) {}
    std::optional<Latencies> load() override { return SyncLatencyFile::load(path); }
    bool save(const Latencies& latencies) override { return SyncLatencyFile::save(path, latencies); }
};

// load keeps returning what the test put in, whatever is saved; saves are only recorded, so a test
// can count them and look at each map.
struct MapStore : SyncLatencyStore {
    std::optional<Latencies> stored;
    std::vector<Latencies> saves;
    std::optional<Latencies> load() override { return stored; }
    bool save(const Latencies& latencies) override {
        saves.push_back(latencies);
        return true;
    }
};

// Redirects the log for its own lifetime. The sink points at this object, so the destructor has to
// clear it before the lines go away.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        Log::setSink([this](Log::Level, const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() { Log::setSink({}); }
};

} // namespace

// Rounding comes before limiting: -1000.5 becomes -1001 and then -1000. Infinities end at the
// limit of their sign, and NaN, which has no order, becomes 0.
TEST(SyncHub, ClampLatencyRoundsHalvesAwayFromZeroThenLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> rows = {
        {2.5, 3},         {-2.5, -3}, {2.4, 2},    {1000.4, 1000}, {1500, 1000}, {-1200, -1000},
        {-1000.5, -1000}, {0.5, 1},   {inf, 1000}, {-inf, -1000},  {nan, 0},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(SyncHub::clampLatency(in), out) << in;
}

TEST(SyncHub, DelayLabels) {
    // Labels cut down to the whole unit and do not round: 59999 ms is still "59 s", and 90000 ms
    // is "1 min".
    const std::vector<std::pair<int64_t, std::string>> rows = {
        {999, "999 ms"},  {1000, "1 s"},    {1500, "1 s"},     {59999, "59 s"},
        {60000, "1 min"}, {90000, "1 min"}, {120000, "2 min"}, {0, "0 ms"},
    };
    for (const auto& [ms, label] : rows)
        EXPECT_EQ(SyncHub::label(ms), label) << ms;
    std::vector<std::string> choices;
    // Walks the choices in the hub's own order, so reordering or adding one needs the expected
    // list changed too.
    for (auto ms : SyncHub::delayChoices)
        choices.push_back(SyncHub::label(ms));
    EXPECT_EQ(choices,
              (std::vector<std::string>{"300 ms", "500 ms", "1 s", "2 s", "5 s", "10 s", "30 s", "1 min"}));
}

// Connections 1 and 3 share the device "known", 2 has a new device and 4 has none, which covers
// the ways a connection can map to a stored value.
TEST(SyncHub, LatencyIsPerDeviceAndSavedWhole) {
    SyncHub hub;
    auto store = std::make_shared<MapStore>();
    store->stored = SyncHub::LatencyMap{{"known", 40}};
    hub.attachLatencyStore(store);
    EXPECT_EQ(hub.join("1", "Phone", "known", false).latencyMs, 40)
        << "a stored device starts with its latency";
    EXPECT_EQ(hub.join("2", "Tablet", "fresh", false).latencyMs, 0);
    hub.join("3", "Phone again", "known", false);
    hub.join("4", "Anonymous", "", false);

    // The result is the id of the device that was changed; it is empty when nothing could be
    // stored, and then no save happens either.
    EXPECT_FALSE(hub.setLatency(25, "4")) << "no device id: nothing stored";
    EXPECT_FALSE(hub.setLatency(25, "nobody"));
    EXPECT_TRUE(store->saves.empty());
    EXPECT_EQ(hub.latency("4"), 0);

    EXPECT_EQ(hub.setLatency(13, "1"), "known");
    EXPECT_EQ(hub.latency("1"), 13);
    EXPECT_EQ(hub.latency("3"), 13) << "every connection of the device";
    EXPECT_EQ(hub.latency("2"), 0);
    // One change makes one save, although two connections took the new value.
    ASSERT_EQ(store->saves.size(), 1u);
    // "fresh" is not in the map: joining alone gives a latency of 0 without storing it.
    EXPECT_EQ(store->saves[0], (SyncHub::LatencyMap{{"known", 13}}));
    EXPECT_EQ(hub.latency("nobody"), 0);

    // Whoever calls, the stored value is a whole millisecond within the limit, and never one that
    // is not finite.
    for (const auto& [in, out] : std::vector<std::pair<double, double>>{{12.5, 13}, {-2000, -1000}}) {
        hub.setLatency(in, "2");
        EXPECT_EQ(hub.latencyByDevice().at("fresh"), out) << in;
    }
    // clampLatency would turn NaN into 0, but here it is refused before that, so a bad value
    // cannot reset a device. The saves stay at three: one for "known" and two for "fresh".
    EXPECT_FALSE(hub.setLatency(std::numeric_limits<double>::quiet_NaN(), "2"));
    EXPECT_EQ(store->saves.size(), 3u);
}

// Four threads change four devices while the callback receives whole maps. If two maps could be
// delivered in the reverse order of their changes, the last one saved would lack the newest value.
TEST(SyncHub, ConcurrentChangesNeverSaveAnOlderMapLast) {
    SyncHub hub;
    std::mutex lock;
    SyncHub::LatencyMap lastSaved;
    hub.setOnLatenciesChanged([&](const SyncHub::LatencyMap& latencies) {
        // The callback runs on whichever thread made the change, so the test guards its own copy.
        std::lock_guard guard(lock);
        lastSaved = latencies;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        const std::string id = std::to_string(t);
        // The device joins before its thread starts, so no setLatency call can meet an unknown
        // connection.
        hub.join(id, "Device " + id, "device-" + id, false);
        threads.emplace_back([&hub, id] {
            for (int i = 0; i < 300; ++i)
                hub.setLatency(i % 50, id);
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Each thread ends with i = 299, and 299 % 50 = 49, so both maps should hold 49 for all four
    // devices.
    EXPECT_EQ(lastSaved, hub.latencyByDevice());
}

TEST(SyncHub, StoredLatenciesPassTheLiveClamp) {
    SyncHub hub;
    auto store = std::make_shared<MapStore>();
    // Finite values are brought into range: 5000 becomes 1000 and -2.5 becomes -3. Entries that
    // are not finite are dropped, unlike in clampLatency, where infinity gives 1000. Entries with
    // an empty or overlong id are dropped as well; cutting a stored id could make it collide with
    // another.
    store->stored = SyncHub::LatencyMap{{"far", 5000},
                                        {"half", -2.5},
                                        {"nan", std::numeric_limits<double>::quiet_NaN()},
                                        {"inf", std::numeric_limits<double>::infinity()},
                                        {"", 10},
                                        {std::string(300, 'x'), 10}};
    hub.attachLatencyStore(store);
    EXPECT_EQ(hub.latencyByDevice(), (SyncHub::LatencyMap{{"far", 1000}, {"half", -3}}));
}

TEST(SyncHub, LatenciesSurviveARestartThroughTheRuntimeFile) {
    // mkdtemp writes the unique name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/loftsound-sync-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    const auto file = dir / SyncLatencyFile::fileName;
    {
        // This hub is gone at the end of the block, so what the next one knows can only have come
        // from the file.
        SyncHub hub;
        hub.attachLatencyStore(std::make_shared<FileStore>(file));
        hub.join("1", "Phone", "ABCDEFGHIJ", false);
        hub.setLatency(SyncHub::clampLatency(-12.5), "1");
    }
    SyncHub next;
    next.attachLatencyStore(std::make_shared<FileStore>(file));
    EXPECT_EQ(next.join("7", "Phone", "ABCDEFGHIJ", false).latencyMs, -13);

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next hub loads it.
    std::ofstream(file) << R"({"ABCDEFGHIJ": 99999, "other": -1e300})"; // edited by hand
    SyncHub edited;
    edited.attachLatencyStore(std::make_shared<FileStore>(file));
    EXPECT_EQ(edited.latencyByDevice(), (SyncHub::LatencyMap{{"ABCDEFGHIJ", 1000}, {"other", -1000}}));
    std::filesystem::remove_all(dir);
}

// The map is full after maxStoredDevices entries, and each further device pushes out the one set
// longest ago unless it is connected.
TEST(SyncHub, StoredDevicesStayBoundedAndConnectedOnesAreKept) {
    SyncHub hub;
    int saves = 0;
    hub.setOnLatenciesChanged([&](const SyncHub::LatencyMap&) { ++saves; });
    hub.join("keep", "Kept", "device-kept", false);
    hub.setLatency(5, "keep");
    for (size_t i = 0; i < SyncHub::maxStoredDevices + 50; ++i) {
        // Joining again under the same connection id moves "page" to the new device. The device
        // before it is then no longer connected and may be dropped.
        hub.join("page", "Page", "device-" + std::to_string(i), false);
        hub.setLatency(1, "page");
    }
    const auto stored = hub.latencyByDevice();
    EXPECT_EQ(stored.size(), SyncHub::maxStoredDevices);
    // This device was set before all the others, so by age alone it would have been the first to
    // go.
    EXPECT_EQ(stored.at("device-kept"), 5) << "a connected device is never let go";
    EXPECT_FALSE(stored.contains("device-0")) << "the one set longest ago goes first";
    EXPECT_TRUE(stored.contains("device-" + std::to_string(SyncHub::maxStoredDevices + 49)));
    // One save for the kept device plus maxStoredDevices + 50 from the loop; dropping an old entry
    // causes no save of its own.
    EXPECT_EQ(saves, int(SyncHub::maxStoredDevices) + 51);
}

// Members of a report differ in what their absence means: latencyMs and name keep the former
// value, errorMs is cleared, and soundRunning goes back to true.
TEST(SyncHub, ReportsUpdateTheListenerKeyByKey) {
    SyncHub hub;
    hub.join("1", "Phone", "D", false);
    // Returns the line to be logged, or nothing when the applied latency did not change.
    const auto apply = [&](const char* text) { return hub.report("1", json::parse(text)); };

    EXPECT_EQ(apply(R"({"latencyMs":0})"), "sync: Phone applies +0.0 ms") << "the first report logs even 0";
    EXPECT_EQ(apply(R"({"latencyMs":0,"errorMs":2,"soundRunning":false})"), std::nullopt)
        << "unchanged: no line";
    auto l = *hub.listener("1");
    EXPECT_EQ(l.errorMs, 2);
    EXPECT_FALSE(l.soundRunning);

    EXPECT_EQ(apply(R"({"soundRunning":"no","name":""})"), std::nullopt);
    l = *hub.listener("1");
    EXPECT_EQ(l.appliedLatencyMs, 0) << "a report without latencyMs keeps the applied latency";
    EXPECT_FALSE(l.errorMs) << "missing errorMs becomes absent";
    EXPECT_TRUE(l.soundRunning) << "not a bool: on";
    EXPECT_EQ(l.name, "Phone") << "an empty name keeps the old one";

    // The line is built with the old name, and the new one shows from the next report on. -12.25
    // lies exactly between two tenths and is printed as -12.2, because the formatting rounds ties
    // to the even digit.
    EXPECT_EQ(apply(R"({"latencyMs":-12.25,"name":"Kitchen\nsync: forged","rttMs":7,"heardBehindMs":512,
                       "outputLatencyMs":20,"decoderShiftMs":1.5})"),
              "sync: Phone applies -12.2 ms")
        << "the name before this report";
    l = *hub.listener("1");
    EXPECT_EQ(l.clockRttMs, 7);
    EXPECT_EQ(l.heardBehindMs, 512);
    EXPECT_EQ(l.outputLatencyMs, 20);
    EXPECT_EQ(l.decoderShiftMs, 1.5);
    EXPECT_EQ(apply(R"({"latencyMs":3})"), "sync: Kitchen\\x0async: forged applies +3.0 ms") << "escaped";
    EXPECT_EQ(hub.report("2", json::parse(R"({"latencyMs":3})")), std::nullopt) << "no such listener";

    // The capture starts only here, so the one line it holds must come from the malformed report.
    LogCapture log;
    EXPECT_EQ(hub.report("1", json::parse("[]")), std::nullopt);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "sync: ignored a malformed sync-report from 1");
}

TEST(SyncHub, TestMessages) {
    SyncHub hub;
    hub.join("1", "A", "dev-a", false);
    hub.join("2", "B", "dev-z", false);
    EXPECT_EQ(hub.testMessage("1"), R"({"type":"sync-test","on":false})");
    hub.setTesting(true);
    EXPECT_EQ(hub.testMessage("1"), R"({"type":"sync-test","on":true})");
    // Three devices have a slot, so slots is 3. dev-z is not among them, and connection 9 does not
    // exist; both get slot -1 and can tell that they have no turn.
    hub.setTesting(true, std::map<std::string, int>{{"dev-a", 2}, {"dev-b", 0}, {"dev-c", 1}});
    EXPECT_EQ(hub.testMessage("1"), R"({"type":"sync-test","on":true,"slots":3,"slot":2})");
    EXPECT_EQ(hub.testMessage("2"), R"({"type":"sync-test","on":true,"slots":3,"slot":-1})");
    EXPECT_EQ(hub.testMessage("9"), R"({"type":"sync-test","on":true,"slots":3,"slot":-1})");
    hub.setTesting(false, std::map<std::string, int>{{"dev-a", 2}});
    EXPECT_EQ(hub.testMessage("1"), R"({"type":"sync-test","on":false})") << "slots only while testing";
}

TEST(SyncHub, HelloAndTighten) {
    SyncHub hub;
    // Compared as text, so the order of the keys is fixed too. Generation 0 is the start; each
    // tighten adds one and a later hello reports the current number.
    EXPECT_EQ(
        hub.hello("pcm"),
        R"({"type":"sync-hello","delayMs":500,"generation":0,"sampleRate":48000,"channels":2,"codec":"pcm"})");
    EXPECT_EQ(hub.tighten(), R"({"type":"sync-tighten","generation":1})");
    EXPECT_EQ(hub.tighten(), R"({"type":"sync-tighten","generation":2})");
    hub.setDelay(2000);
    const auto aac = json::parse(hub.hello("aac"));
    // The six members of the PCM hello plus descriptionBase64, codecString and primingFrames.
    EXPECT_EQ(aac.size(), 9u);
    EXPECT_EQ(aac["delayMs"], 2000);
    EXPECT_EQ(aac["generation"], 2);
    // Base64 of the bytes 0x11 0x90, an AudioSpecificConfig for AAC-LC (type 2), 48 kHz (index 3)
    // and two channels.
    EXPECT_EQ(aac["descriptionBase64"], "EZA=");
    EXPECT_EQ(aac["codecString"], "mp4a.40.2");
    EXPECT_EQ(aac["primingFrames"], AACEncoder(SyncHub::aacBitRate).encoderDelayFrames())
        << "the encoder's real priming";
    // Also pinned as a number: 1024 frames are about 21.3 ms at 48 kHz, and an encoder with
    // another delay would show up here.
    EXPECT_EQ(aac["primingFrames"], 1024);
    EXPECT_EQ(json::parse(hub.hello("opus"))["codec"], "opus") << "a page's own codec is named as it is";
    EXPECT_EQ(hub.hello("\xff"), "{}") << "text that is not UTF-8 cannot be written";
}

TEST(SyncHub, SettingsListenersAndSwitchingOff) {
    SyncHub hub;
    EXPECT_FALSE(hub.enabled());
    EXPECT_EQ(hub.delayMs(), 500);
    EXPECT_EQ(hub.preferredCodec(), "pcm");
    // Only the exact text "aac" selects AAC; anything else gives PCM. "aac" comes a second time so
    // that the empty text has to change the setting back.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"aac", "aac"}, {"AAC", "pcm"}, {"opus", "pcm"}, {"aac", "aac"}, {"", "pcm"}}) {
        hub.setPreferredCodec(in);
        EXPECT_EQ(hub.preferredCodec(), out) << in;
    }
    hub.setEnabled(true);
    hub.join("2", "beta", "", false);
    hub.join("1", "Alpha", "", true);
    hub.join("3", "alpha", "", false);
    EXPECT_TRUE(hub.setListenerCodec("1", "aac"));
    EXPECT_TRUE(hub.setListenerVideo("2", true));
    EXPECT_FALSE(hub.setListenerVideo("9", true));
    std::vector<std::string> order;
    for (const auto& l : hub.snapshot())
        order.push_back(l.name);
    // Capital letters come before small ones in byte order, so "Alpha" precedes "alpha"; a sort
    // that ignores case would leave those two tied.
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "alpha", "beta"})) << "byte order, not the locale's";
    EXPECT_EQ(hub.listener("1")->codec, "aac");
    EXPECT_TRUE(hub.listener("2")->video);
    // remove hands back the listener it took out, and an empty result tells the caller that the id
    // was already gone.
    EXPECT_EQ(hub.remove("3")->name, "alpha");
    EXPECT_FALSE(hub.remove("3"));

    hub.history().remember("pcm", 1, std::make_shared<const std::vector<uint8_t>>(4));
    hub.history().rememberReference(1, std::make_shared<const std::vector<uint8_t>>(4));
    // Switching off drops the listeners and the PCM history, while the reference history stays.
    hub.setEnabled(false);
    EXPECT_TRUE(hub.snapshot().empty());
    EXPECT_EQ(hub.history().counts().pcm, 0u);
    EXPECT_EQ(hub.history().counts().reference, 1u);
}

TEST(SyncHub, LatencyLogLineIsEscapedAndShort) {
    EXPECT_EQ(SyncHub::latencySetLine("ABCDEFGHIJ", 13), "sync: latency of ABCDEFGH set to +13.0 ms");
    EXPECT_EQ(SyncHub::latencySetLine("AB", -1000), "sync: latency of AB set to -1000.0 ms");
    // Nine two-byte characters go in and eight come out, so the id is cut after 16 bytes and never
    // inside a character.
    EXPECT_EQ(
        SyncHub::latencySetLine("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                                1),
        "sync: latency of \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 set to +1.0 ms")
        << "eight characters, not eight bytes";
    EXPECT_EQ(SyncHub::latencySetLine("a\nb", 1), "sync: latency of a\\x0ab set to +1.0 ms");
}

// Whatever a page sends, the hub keeps no more than the fixed bounds of a listener.
TEST(SyncHub, PageTextsCannotGrowTheHub) {
    SyncHub hub;
    const std::string huge(1 << 20, 'n');
    // The first way in: the reader cuts the texts before the hub sees them.
    const auto join = SyncWire::readJoin(json{{"name", huge}, {"deviceId", huge}, {"codecs", {huge, "pcm"}}});
    ASSERT_TRUE(join);
    hub.join("1", join->name.value_or("peer"), join->deviceID, join->video);
    hub.join("2", huge, huge, false); // a caller that skipped the reader
    // The first three values are not objects at all; the others are objects whose members have the
    // wrong type or size. None of them may throw out of report.
    for (const json& odd :
         {json(nullptr), json::array(), json(huge), json{{"name", huge}, {"latencyMs", huge}},
          json{{"name", json::object()}, {"rttMs", json::array()}}})
        EXPECT_NO_THROW(hub.report("1", odd)) << odd.dump().substr(0, 60);
    for (const auto& listener : hub.snapshot()) {
        EXPECT_LE(listener.name.size(), SyncWire::maxNameBytes);
        EXPECT_LE(listener.deviceID.size(), SyncWire::maxDeviceIDBytes);
    }
    // An overlong codec name is left out of the list, not cut, since a shortened name would be a
    // different codec.
    EXPECT_EQ(join->codecs, std::vector<std::string>{"pcm"});
    EXPECT_TRUE(hub.setLatency(5, "2"));
    // The latency is filed under the shortened id, so the cut happens before the id is used as a
    // key.
    EXPECT_EQ(hub.latencyByDevice().begin()->first.size(), SyncWire::maxDeviceIDBytes);
}
