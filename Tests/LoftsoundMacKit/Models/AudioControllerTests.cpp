/*
 * Checks how an audio controller turns settings and buttons into stored preferences, engine calls,
 * log lines and Qt signals. Each case builds a fixture with a preference file in a temporary
 * folder, a fake engine that records its calls and a list of capturable apps that the test can
 * edit. A test changes the fake's state, calls a setter or refresh(), and then reads the recorded
 * calls, the options and the controller's properties. Starts, stops and calibration are completed
 * by the test through the fake, so the state in between can be checked too.
 */
#include "LoftsoundMacKit/App/AppTestSupport.h"
#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundMacKit/Models/AudioController.h"
#include "LoftsoundMacKit/Models/FakeEngine.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>

namespace loftsound {
namespace {

using test::FakeEngine;

// The controller works on the members beside it, and its app-list callback captures this, so a
// fixture must stay where it was built and not be copied or moved.
struct Fixture {
    // Declared first, so removed last: the preferences below write their file as they go.
    TempFolder temp;
    // Set from temp, and used in turn by preferences, so these three must keep their order.
    std::filesystem::path folder = temp.path();
    PreferenceStore preferences{folder / "Loftsound.conf"};
    FakeEngine engine;
    // Returned by the controller's app-list callback. Edits made by a test show up in the
    // controller at its next refresh().
    std::vector<CaptureApp> apps;
    std::unique_ptr<AudioController> controller;

    explicit Fixture(bool running = true, Runtime::Options options = {}) {
        test::qtApp();
        // Set before the controller is built, so the constructor already sees the intended state.
        engine.running = running;
        controller = std::make_unique<AudioController>(engine, preferences, options, [this] { return apps; });
        // Drops the calls made during construction, so each test sees only those it caused.
        engine.calls.clear();
    }
    // The controller goes first, while the engine, the preferences and the app list it uses are
    // still there.
    ~Fixture() { controller.reset(); }
    // Asks whether a value is stored, not what it is: a saved false still counts as written. All
    // three types are tried because the setter table mixes booleans, numbers and text.
    bool written(std::string_view key) const {
        return preferences.boolValue(key) || preferences.intValue(key) || preferences.textValue(key);
    }
    std::vector<std::string> logSince(size_t from) const {
        std::vector<std::string> messages;
        for (const auto& line : test::logLinesSince(from))
            messages.push_back(test::messageOf(line));
        return messages;
    }
};

// Every setting: the preference it writes, the engine call (live) or a restart, its log line, and
// whether it is skipped when the value is already in the options.
TEST(AudioController, SetterTable) {
    // One setter with its expected effects. Each row runs twice, with a new value and with the one
    // the default options already hold.
    struct Row {
        const char* key;
        // With changed set, applies a value that differs from the default options, otherwise the
        // default itself: the delay setter gets 1000 or 500.
        std::function<void(AudioController&, bool changed)> set;
        std::string changedCall; // the engine's call for the changed value ("restart" when restarting)
        std::string log;         // the log line for the changed value ("" for none)
        // True when setting the present value must do nothing at all. False when it must still
        // write the preference, notify and call the engine.
        bool skipsUnchanged;
    };
    // The host label row also covers clean-up of the input: " \tStudio-2 " loses its outer blanks
    // and capitals and is logged as studio-2.local.
    const std::vector<Row> rows = {
        {"syncEnabled", [](AudioController& c, bool x) { c.setSyncEnabled(x); }, "setSync(true)",
         "synced playback -> true", false},
        {"syncDelayMs", [](AudioController& c, bool x) { c.setSyncDelay(x ? 1000 : 500); },
         "setSyncDelay(1000)", "", false},
        {"syncCodec", [](AudioController& c, bool x) { c.setSyncCodec(std::string(x ? "aac" : "pcm")); },
         "setSyncCodec(aac)", "", false},
        {"openAccess", [](AudioController& c, bool x) { c.setOpenAccess(x); }, "setOpenAccess(true)",
         "open access -> true", false},
        {"videoQuality",
         [](AudioController& c, bool x) { c.setVideoQuality(x ? VideoQuality::p1080 : VideoQuality::p720); },
         "setVideoQuality(1080)", "video quality -> " + VideoQuality::p1080.label(), false},
        {"lowDataMode", [](AudioController& c, bool x) { c.setLowDataMode(x); }, "setLowDataMode(true)",
         "low data mode -> true", true},
        {"tvScreen", [](AudioController& c, bool x) { c.setTVScreen(x); }, "restart", "", true},
        {"hevcVideo", [](AudioController& c, bool x) { c.setHEVCVideo(x); }, "restart", "", true},
        {"videoPerDevice", [](AudioController& c, bool x) { c.setVideoPerDevice(x); }, "restart",
         "video: each device's maximum -> true", true},
        {"hostLabel",
         [](AudioController& c, bool x) { c.setHostLabel(std::string(x ? " \tStudio-2 " : "loftsound")); },
         "restart", "address -> studio-2.local", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        for (const bool changed : {true, false}) {
            SCOPED_TRACE(changed ? "changed" : "unchanged");
            // A new fixture for each run, so the value set by the changed run cannot affect what
            // counts as unchanged in the next.
            Fixture f;
            const size_t logFrom = test::logLineCount();
            QSignalSpy options(f.controller.get(), &AudioController::optionsChanged);
            row.set(*f.controller, changed);
            // For the unchanged run of tvScreen this gives false || !true, so no write, signal or
            // call is expected. For syncEnabled it gives false || !false, so all three are.
            const bool acts = changed || !row.skipsUnchanged;
            EXPECT_EQ(f.written(row.key), acts);
            EXPECT_EQ(options.count() > 0, acts);
            EXPECT_EQ(f.engine.calls.empty(), !acts);
            if (changed) {
                // Compares the whole list, so a live change must not restart as well, and a
                // restarting one must not also make a live call.
                EXPECT_EQ(f.engine.calls, std::vector<std::string>{row.changedCall});
                if (!row.log.empty()) {
                    EXPECT_EQ(f.logSince(logFrom), std::vector<std::string>{row.log});
                }
            }
            // Silence is expected when the setter skipped its work, and for rows that have no log
            // line even when they act.
            if (!acts || row.log.empty()) {
                EXPECT_TRUE(f.logSince(logFrom).empty());
            }
        }
    }
}

// With no engine running there is nothing to restart, but the options and the preference must
// still take the new values for the next start.
TEST(AudioController, SettingsWhileStoppedOnlyChangeTheOptions) {
    Fixture f(false);
    f.controller->setTVScreen(true);
    f.controller->setHostLabel(std::string("kitchen"));
    EXPECT_TRUE(f.engine.calls.empty());
    EXPECT_TRUE(f.controller->options().tvScreen);
    EXPECT_EQ(f.controller->options().hostLabel, "kitchen");
    EXPECT_EQ(f.preferences.textValue("hostLabel"), "kitchen");
}

TEST(AudioController, HostLabelsTheNameRefuses) {
    Fixture f;
    for (const char* label : {"-studio", "studio-", "my studio", "", std::string(64, 'a').c_str()}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(f.controller->setHostLabel(std::string(label)));
    }
    // 63 characters is the longest label DNS allows, so this one must be accepted.
    EXPECT_TRUE(f.controller->setHostLabel(std::string(63, 'a')));
    // A single restart, from the accepted label, shows that the refused ones never got as far as
    // the engine.
    EXPECT_EQ(f.engine.count("restart"), 1u);
}

// With "each device's maximum" on, a preset turns it off and the one restart carries the new size.
TEST(AudioController, VideoPresetWithPerDeviceOnRestartsOnceWithTheNewSize) {
    Runtime::Options options;
    options.videoPerDevice = true;
    Fixture f(true, options);
    f.controller->chooseVideoPreset(1440);
    // The exact list matters: a separate setVideoQuality call or a second restart would fail here.
    ASSERT_EQ(f.engine.calls, std::vector<std::string>{"restart"});
    // The fake keeps the options of each start, and the last entry shows that the new size and the
    // switched-off flag travelled together.
    EXPECT_EQ(f.engine.started.back().videoQuality.maxHeight, 1440);
    EXPECT_FALSE(f.engine.started.back().videoPerDevice);
    EXPECT_EQ(f.preferences.intValue("videoQuality"), 1440);
    EXPECT_EQ(f.preferences.boolValue("videoPerDevice"), false);
    // Without it the preset is a live change.
    f.controller->chooseVideoPreset(720);
    EXPECT_EQ(f.engine.calls.back(), "setVideoQuality(720)");
}

TEST(AudioController, StatusText) {
    struct Row {
        bool running;
        std::optional<std::string> failure;
        bool broadcast;
        int pcm, aac, talk, video, synced;
        const char* expected;
    };
    // The row with 3 video and 2 synced devices still reads "ready to pair", because Communicator
    // adds only pcm, aac and talk: 0 + 1 + 1 gives 2 devices listening. Broadcast counts only
    // synced devices, so 4 pcm listeners there change nothing. A failure text replaces the whole
    // status, even with the engine marked as running.
    const Row rows[] = {
        {false, {}, false, 0, 0, 0, 0, 0, "Stopped"},
        {true, "Failed to start: port in use", false, 0, 0, 0, 0, 0, "Failed to start: port in use"},
        {true, {}, false, 0, 0, 0, 3, 2, "Communicator \u00b7 ready to pair"},
        {true, {}, false, 1, 0, 0, 0, 0, "Communicator \u00b7 1 device listening"},
        {true, {}, false, 0, 1, 1, 0, 0, "Communicator \u00b7 2 devices listening"},
        {true, {}, true, 4, 0, 0, 0, 0, "Broadcast \u00b7 ready to pair"},
        {true, {}, true, 0, 0, 0, 0, 1, "Broadcast \u00b7 1 device"},
        {true, {}, true, 0, 0, 0, 0, 2, "Broadcast \u00b7 2 devices in sync"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        Runtime::Options options;
        options.syncEnabled = row.broadcast;
        Fixture f(false, options);
        RuntimeStats stats;
        stats.listeners = row.pcm;
        stats.aacListeners = row.aac;
        stats.talkListeners = row.talk;
        stats.videoListeners = row.video;
        f.engine.figures = stats;
        for (int i = 0; i < row.synced; ++i)
            f.engine.sync.push_back({"s" + std::to_string(i), "Phone", {}, 0, {}, "pcm", false});
        f.engine.running = row.running;
        f.controller->start();
        f.engine.finishStarts(row.failure);
        // Set again so that the row's value holds for the refresh, whatever completing the start
        // did to it.
        f.engine.running = row.running;
        f.controller->refresh();
        EXPECT_EQ(f.controller->statusText(), row.expected);
    }
}

TEST(AudioController, StartFailureShowsUntilAStartSucceedsAndStopKeepsIt) {
    Fixture f(false);
    // toggleRun goes by the present state. The first two calls both start, because the failed
    // start leaves the engine stopped, and the third one stops.
    f.controller->toggleRun();
    f.engine.finishStarts("Failed to start: no sound server");
    EXPECT_EQ(f.controller->errorMessage(), "Failed to start: no sound server");
    f.controller->toggleRun();
    f.engine.finishStarts();
    // A successful start clears the message left by the failed one.
    EXPECT_FALSE(f.controller->errorMessage());
    EXPECT_TRUE(f.controller->isRunning());
    f.controller->toggleRun();
    EXPECT_EQ(f.engine.calls.back(), "stop");
    // The stop is only requested by the toggle; the status is read after the fake has reported it
    // done.
    f.engine.finishStops();
    EXPECT_EQ(f.controller->statusText(), "Stopped");
}

TEST(AudioController, StatisticsAreReadOnlyWhileRunning) {
    Fixture f(false);
    // Figures are available even while stopped, so zero reads means that the controller did not
    // ask, not that it had nothing to get.
    f.engine.figures = RuntimeStats{};
    f.controller->refresh();
    EXPECT_EQ(f.engine.statsReads, 0);
    f.engine.running = true;
    f.engine.figures->pings = {{"Phone", 12.0}};
    f.controller->refresh();
    EXPECT_EQ(f.engine.statsReads, 1);
    ASSERT_EQ(f.controller->receivers().size(), 1u);
    EXPECT_EQ(f.controller->receivers()[0].label, "Phone");
}

TEST(AudioController, MicToggle) {
    Fixture f;
    size_t logFrom = test::logLineCount();
    f.controller->toggleMic();
    EXPECT_TRUE(f.controller->options().enablePhoneMic);
    // The default options have the phone microphone off, so the first switch-on has to restart the
    // engine with it enabled.
    EXPECT_EQ(f.engine.calls, std::vector<std::string>{"restart"});
    EXPECT_TRUE(f.controller->isMicLive());
    EXPECT_EQ(f.logSince(logFrom), std::vector<std::string>{"mic live -> true"});
    logFrom = test::logLineCount();
    f.controller->toggleMic();
    // The fake's mic is the mute flag: true once the microphone is no longer live, false again
    // after the last toggle.
    EXPECT_TRUE(f.engine.mic);
    EXPECT_FALSE(f.controller->isMicLive());
    // Muting leaves the option on, which is why the later toggles need no further restart.
    EXPECT_TRUE(f.controller->options().enablePhoneMic);
    EXPECT_EQ(f.engine.count("restart"), 1u);
    EXPECT_EQ(f.logSince(logFrom), std::vector<std::string>{"mic live -> false"});
    // Switched on: unmuting needs no restart.
    f.controller->toggleMic();
    EXPECT_FALSE(f.engine.mic);
    EXPECT_EQ(f.engine.count("restart"), 1u);
}

TEST(AudioController, GainsAndMutes) {
    Fixture f;
    f.controller->setMicGainPercent(150);
    f.controller->setOutputGainPercent(25);
    // Percentages become factors for the engine: 150 / 100 = 1.5 and 25 / 100 = 0.25.
    EXPECT_FLOAT_EQ(f.engine.micGain, 1.5f);
    EXPECT_FLOAT_EQ(f.engine.outputGain, 0.25f);
    const size_t logFrom = test::logLineCount();
    f.controller->toggleSound();
    EXPECT_TRUE(f.controller->isSoundMuted());
    EXPECT_EQ(f.logSince(logFrom), std::vector<std::string>{"sound muted -> true"});
    f.controller->toggleMicTest();
    EXPECT_TRUE(f.controller->isMicTestRunning());
    f.controller->toggleMicTest();
    EXPECT_FALSE(f.controller->isMicTestRunning());
}

TEST(AudioController, CaptureSelectionFollowsAndRetargetsRelaunchedApps) {
    Fixture f;
    f.apps = {{"firefox", "Firefox", {40, 41}}, {"mpv", "mpv", {50}}};
    f.controller->refresh();
    // mpv is picked before firefox, yet the expected app list has firefox first, so the order of
    // picking does not show in the result.
    f.controller->setCapture(f.apps[1], true);
    f.controller->setCapture(f.apps[0], true);
    EXPECT_EQ(f.controller->options().captureSource, CaptureSource::apps({40, 41, 50}));
    EXPECT_EQ(f.controller->options().videoAppBundleIDs, (std::vector<std::string>{"firefox", "mpv"}));
    // Each pick restarts the engine once.
    EXPECT_EQ(f.engine.count("restart"), 2u);
    // The same selection again still restarts, and so does "whole machine" with nothing picked.
    f.controller->setCapture(f.apps[0], true);
    EXPECT_EQ(f.engine.count("restart"), 3u);

    // With one pick: mpv quits and the source keeps its old objects; it comes back with new ones
    // and one refresh retargets the capture, without a restart.
    f.controller->setCapture(f.apps[0], false);
    // Cleared so that the list checked below holds only what the refreshes cause.
    f.engine.calls.clear();
    f.apps = {{"firefox", "Firefox", {40, 41}}};
    f.controller->refresh();
    // A picked app without objects would leave nothing to capture, so the source keeps the old
    // object 50 until new ones appear.
    EXPECT_EQ(f.controller->options().captureSource, CaptureSource::apps({50}));
    f.apps = {{"firefox", "Firefox", {40, 41}}, {"mpv", "mpv", {77}}};
    f.controller->refresh();
    // The second refresh finds the source already at 77 and must not retarget again; the exact
    // list below would show a second call.
    f.controller->refresh();
    EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"retarget(77)"}));
    EXPECT_EQ(f.controller->options().captureSource, CaptureSource::apps({77}));
    // With two picks, one quitting leaves the other's objects.
    f.controller->setCapture(f.apps[0], true);
    f.apps = {{"firefox", "Firefox", {40, 41}}};
    f.controller->refresh();
    // Before this refresh the picks covered 40, 41 and 77. With mpv gone, the objects of firefox
    // remain and the capture narrows to them.
    EXPECT_EQ(f.engine.calls.back(), "retarget(40,41)");

    // All picks gone when applied: the whole machine, picks kept, and no following afterwards.
    f.apps = {};
    f.controller->refresh();
    // vlc was never picked, so removing it changes no pick but applies the selection again.
    // Neither firefox nor mpv is in the list now, so no objects are found and the source falls
    // back to the whole machine.
    f.controller->setCapture(CaptureApp{"vlc", "VLC", {}}, false);
    EXPECT_EQ(f.controller->options().captureSource, CaptureSource::wholeMachine());
    // The picks themselves survive the fallback: firefox and mpv are still remembered.
    EXPECT_EQ(f.controller->capturedAppIDs().size(), 2u);
    f.engine.calls.clear();
    f.apps = {{"mpv", "mpv", {90}}};
    f.controller->refresh();
    // mpv is picked and back with object 90, but a source that covers the whole machine is not
    // narrowed by a refresh.
    EXPECT_EQ(f.engine.count("retarget(90)"), 0u);
    f.controller->captureWholeMachine();
    EXPECT_TRUE(f.controller->capturedAppIDs().empty());
    // Counted since the clear above, so the one restart belongs to captureWholeMachine and the
    // refresh caused none.
    EXPECT_EQ(f.engine.count("restart"), 1u);
}

// Lists are assigned only when they differ, so views do not rebuild them at every refresh.
TEST(AudioController, UnchangedListsDoNotNotify) {
    Fixture f;
    f.apps = {{"mpv", "mpv", {50}}};
    f.engine.sync = {{"a", "Phone", {}, 0, {}, "pcm", false}};
    f.engine.figures = RuntimeStats{};
    f.engine.figures->pings = {{"Phone", 10.0}};
    // Fills the lists before the spies are attached, so the next refresh sees identical data.
    f.controller->refresh();
    QSignalSpy apps(f.controller.get(), &AudioController::captureAppsChanged);
    QSignalSpy sync(f.controller.get(), &AudioController::syncListenersChanged);
    QSignalSpy receivers(f.controller.get(), &AudioController::receiversChanged);
    QSignalSpy running(f.controller.get(), &AudioController::isRunningChanged);
    f.controller->refresh();
    EXPECT_EQ(apps.count() + sync.count() + receivers.count(), 0);
    // Unlike the lists, the running state is announced at a refresh even when it has not changed.
    EXPECT_EQ(running.count(), 1);
    // The app keeps its id and name, and the ping its label. A new object id or round-trip time
    // inside an entry is enough to make the lists differ.
    f.apps[0].objectIDs = {51};
    f.engine.figures->pings[0].rttMs = 11.0;
    f.controller->refresh();
    EXPECT_EQ(apps.count(), 1);
    EXPECT_EQ(receivers.count(), 1);
}

TEST(AudioController, SyncSpreadAndLoad) {
    Runtime::Options options;
    options.syncDelayMs = 500;
    options.videoQuality = VideoQuality::p720;
    Fixture f(true, options);
    // There is no spread without listeners, nor with a listener that has not yet reported how far
    // behind it hears the sound.
    EXPECT_FALSE(f.controller->syncSpreadMs());
    f.engine.sync = {{"a", "A", {}, 0, {}, "pcm", false}};
    f.controller->refresh();
    EXPECT_FALSE(f.controller->syncSpreadMs());
    f.engine.sync = {{"a", "A", {}, 0, 520.0, "pcm", false},
                     {"b", "B", {}, 0, 470.0, "pcm", false},
                     {"c", "C", {}, 0, {}, "aac", true}};
    f.controller->refresh();
    ASSERT_TRUE(f.controller->syncSpreadMs());
    // The spread is the largest distance from the 500 ms delay: A is 20 over, B is 30 under, so
    // 30. C has no reading and is left out.
    EXPECT_DOUBLE_EQ(*f.controller->syncSpreadMs(), 30);
    // Two pcm listeners count 1.6 each, the aac one 0.2, and the video that C also receives adds 6
    // at 720p, which makes 9.4 in all.
    EXPECT_NEAR(f.controller->syncLoadMbps(), 1.6 + 1.6 + 0.2 + 6, 1e-9);
    // A listener's own latency is taken off.
    f.controller->setSyncLatency(20, std::string("a"));
    // A now stands at 520 - 20 = 500, exactly on the delay, and B with its 30 still sets the
    // result.
    EXPECT_DOUBLE_EQ(*f.controller->syncSpreadMs(), 30);
    // The new latency shows in the list without a refresh() from the test.
    EXPECT_DOUBLE_EQ(f.controller->syncListeners()[0].latencyMs, 20);
}

TEST(AudioController, AutoSyncStates) {
    Fixture f;
    QSignalSpy spy(f.controller.get(), &AudioController::autoSyncChanged);
    f.controller->toggleSyncTest();
    EXPECT_TRUE(f.controller->isSyncTesting());
    // Starting a calibration first ends the running sync test; the expected calls show the test
    // switched off before calibrateSync.
    f.controller->runAutoSync();
    EXPECT_FALSE(f.controller->isSyncTesting());
    EXPECT_EQ(f.engine.calls,
              (std::vector<std::string>{"setSyncTest(true)", "setSyncTest(false)", "calibrateSync"}));
    EXPECT_EQ(f.controller->autoSync(),
              (AudioController::AutoSync{AudioController::AutoSync::Kind::running, "Starting…", {}}));
    f.controller->runAutoSync(); // ignored while running
    EXPECT_EQ(f.engine.count("calibrateSync"), 1u);
    f.engine.progress("Listening…");
    EXPECT_EQ(f.controller->autoSync().text, "Listening…");
    const std::vector<SyncMeasurement> measured = {{"d1", "Phone", 12.5, 5, 6}};
    f.engine.sync = {{"a", "A", {}, 0, {}, "pcm", false}};
    f.engine.done(measured);
    EXPECT_EQ(f.controller->autoSync().kind, AudioController::AutoSync::Kind::finished);
    EXPECT_EQ(f.controller->autoSync().measurements, measured);
    // The listener was added to the fake just before done() and the test calls no refresh(), so
    // finishing a run has to read the list again.
    EXPECT_EQ(f.controller->syncListeners().size(), 1u);
    // A failure, then a new run may start at once.
    f.controller->runAutoSync();
    // done() takes either measurements or a text: measurements end the run as finished, a text
    // ends it as failed.
    f.engine.done(std::string("No device is playing synced sound"));
    EXPECT_EQ(f.controller->autoSync(),
              (AudioController::AutoSync{
                  AudioController::AutoSync::Kind::failed, "No device is playing synced sound", {}}));
    f.controller->runAutoSync();
    EXPECT_EQ(f.controller->autoSync().kind, AudioController::AutoSync::Kind::running);
    // Three signals come from the first run (starting, progress, finished), two from the second
    // (starting, failed) and one from the third. The run that was ignored sends none.
    EXPECT_EQ(spy.count(), 6);
}

// The views get every reported value of a synced device and of a measurement, absent ones empty.
TEST(AudioController, SyncViewValues) {
    Fixture f;
    f.engine.sync = {{"a", "Kitchen", "k", 12, 530.0, "aac", true, -2.5, 41.0, 9.5, 10.0, false},
                     {"b", "Pixel", {}, 0, {}, "pcm", false}};
    f.controller->refresh();
    const QVariantList listeners = f.controller->qSyncListeners();
    ASSERT_EQ(listeners.size(), 2);
    const QVariantMap kitchen = listeners[0].toMap();
    EXPECT_EQ(kitchen["codec"].toString(), "aac");
    EXPECT_TRUE(kitchen["video"].toBool());
    EXPECT_EQ(kitchen["errorMs"].toDouble(), -2.5);
    EXPECT_EQ(kitchen["outputLatencyMs"].toDouble(), 41);
    EXPECT_EQ(kitchen["clockRttMs"].toDouble(), 9.5);
    EXPECT_EQ(kitchen["appliedLatencyMs"].toDouble(), 10);
    EXPECT_FALSE(kitchen["soundRunning"].toBool());
    const QVariantMap pixel = listeners[1].toMap();
    // An absent reading arrives as an invalid QVariant, which a view can tell apart from a
    // measured 0.
    for (const char* absent :
         {"heardBehindMs", "errorMs", "outputLatencyMs", "clockRttMs", "appliedLatencyMs"})
        EXPECT_FALSE(pixel[absent].isValid()) << absent;
    // The second device's entry leaves this field out, and its default is true.
    EXPECT_TRUE(pixel["soundRunning"].toBool());

    f.controller->runAutoSync();
    f.engine.done(std::vector<SyncMeasurement>{{"k", "Kitchen", -1.5, 6, 6}, {"p", "Pixel", {}, 1, 6}});
    const QVariantList results = f.controller->qAutoSyncResults();
    ASSERT_EQ(results.size(), 2);
    // The whole map is compared, so the device id, which is not among the expected keys, must not
    // be passed on to the views.
    EXPECT_EQ(
        results[0].toMap(),
        (QVariantMap{{"name", "Kitchen"}, {"latenessMs", -1.5}, {"blipsHeard", 6}, {"blipsPlayed", 6}}));
    // A device with too little to give a lateness is still listed, with an empty value and the
    // count of blips it did hear, here 1 of 6.
    EXPECT_FALSE(results[1].toMap()["latenessMs"].isValid());
    EXPECT_EQ(results[1].toMap()["blipsHeard"].toInt(), 1);
}

TEST(AudioController, CaptureHealthAndAddress) {
    Fixture f;
    // The health actions are handed straight to the controller, and each one replaces the state
    // before it, so a recovery also leads back from unavailable.
    f.controller->captureHealthChanged(CaptureHealthAction::restart(1));
    EXPECT_EQ(f.controller->captureHealth(), AudioController::CaptureHealth::recovering);
    f.controller->captureHealthChanged(CaptureHealthAction::gaveUp());
    EXPECT_EQ(f.controller->captureHealth(), AudioController::CaptureHealth::unavailable);
    f.controller->captureHealthChanged(CaptureHealthAction::recovered());
    EXPECT_EQ(f.controller->captureHealth(), AudioController::CaptureHealth::healthy);
    f.engine.ip = "192.168.1.20";
    f.controller->refresh();
    EXPECT_EQ(f.controller->ipAddress(), "http://192.168.1.20:7788");
    // With an identity the address changes both its scheme and its port, from http on 7788 to
    // https on 7789, at the next refresh.
    f.engine.identity = true;
    f.controller->refresh();
    EXPECT_EQ(f.controller->ipAddress(), "https://192.168.1.20:7789");
    // Without an IP address there is no address to show, rather than one with an empty host.
    f.engine.ip.reset();
    f.controller->refresh();
    EXPECT_FALSE(f.controller->ipAddress());
}

} // namespace
} // namespace loftsound
