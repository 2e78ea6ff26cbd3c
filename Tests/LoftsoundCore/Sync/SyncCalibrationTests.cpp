/*
 * Checks a microphone-based latency calibration from its arithmetic up to its own thread. The
 * first group builds listening plans by hand and compares their seconds, expected times and search
 * windows with worked figures. The rest let simulated pages with known timing errors join a room,
 * run the calibration against that room, and expect the hub to end up holding the negative of each
 * error. The simulated server is the shared state: the room is built on it, the run stores
 * latencies in its hub, and the assertions read them back. Pages must have joined before the run
 * if they are to be measured.
 */
#include "Sync/SimulatedRoom.h"

#include "LoftsoundCore/Sync/SyncCalibration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

using namespace loftsound;
using namespace loftsound::test;

namespace {

SyncListeningPlan::Device device(const std::string& id, const std::string& name, double latency, int slot) {
    return {id, name, latency, slot};
}

// A calibration in a simulated room, with the progress texts it reported.
struct Calibration {
    // The server must stay declared before the room: members are initialised in declaration order,
    // and the room takes a reference to the server.
    SimulatedServer server;
    SimulatedRoom room{server};
    std::vector<std::string> progress;

    // Each call builds a new SyncCalibration, so whatever carries over from one run to the next
    // lives in the server and the room. The progress texts of repeated runs pile up in one list.
    // The default stop token has no source behind it and so can never ask for a stop.
    std::vector<SyncMeasurement> run(const std::stop_token& stop = {}) {
        SyncCalibration calibration(server, room);
        return calibration.run([&](const std::string& text) { progress.push_back(text); }, stop);
    }
    // A device with no entry reads as 0, the same as a stored latency of 0.
    double storedLatency(const std::string& deviceID) {
        auto map = server.hub.latencyByDevice();
        return map.count(deviceID) ? map[deviceID] : 0;
    }
};

} // namespace

TEST(SyncListeningPlan, TwoDevicesOnAlternateSecondsWithTheirWindows) {
    // Started 345.6 ms after second N - 1, N odd; A has slot 0 (latency 0), B slot 1 (latency 20).
    const int64_t n = 7001;
    SyncListeningPlan plan;
    plan.devices = {device("a", "A", 0, 0), device("b", "B", 20, 1)};
    plan.slots = 2;
    plan.delayMs = 500;
    // With n = 7001 this is ceil(7000745.6 / 1000) = ceil(7000.7456) = 7001: the first whole
    // second at least 400 ms after the start.
    plan.firstSecond = int64_t(std::ceil((1000.0 * double(n - 1) + 345.6 + 400) / 1000));
    ASSERT_EQ(plan.firstSecond, n);
    const auto seconds = plan.seconds();
    // Two slots with four blips each make eight seconds, 7001 to 7008. 7001 % 2 = 1, so slot 1, B,
    // comes first.
    ASSERT_EQ(seconds.size(), 8u);
    for (int64_t s : seconds)
        EXPECT_EQ(plan.deviceFor(s)->name, (s - n) % 2 == 0 ? "B" : "A") << s;
    // The second itself, plus the 500 ms delay, plus the device's own latency: 20 for B here, 0
    // for A on the next line.
    EXPECT_DOUBLE_EQ(plan.expectedMs(n), 1000.0 * double(n) + 520);
    EXPECT_DOUBLE_EQ(plan.expectedMs(n + 1), 1000.0 * double(n + 1) + 500);
    // B's first blip is due at +520 and its search starts 450 ms earlier, at +70; the microphone
    // starts another 300 ms before that, which gives -230.
    EXPECT_DOUBLE_EQ(plan.listenFromMs(), 1000.0 * double(n) - 230);
    // The last second, n + 7, is A's: its blip is due at +500, its search ends 500 ms later at
    // +1000, and listening goes on for 300 ms more.
    EXPECT_DOUBLE_EQ(plan.listenUntilMs(), 1000.0 * double(n + 7) + 1300);
    EXPECT_DOUBLE_EQ(plan.expectedMs(n) - SyncListeningPlan::searchBeforeMs, 1000.0 * double(n) + 70);
}

TEST(SyncListeningPlan, AWindowNeverReachesAnotherSlotsBlip) {
    // Two slots, second 100 is slot 0's. The window runs from 450 ms before to 500 ms after the
    // expected blip unless another blip (of any second, inside the pass or not) lies nearer: then it
    // ends or starts halfway between that blip's end and this one's start.
    struct Case {
        double latencyA, latencyB; // slot 0, slot 1
        double fromMs, untilMs;    // second 100's window, from its time on the shared line
        const char* why;
    };
    // A blip lasts 50 ms. In the second row this blip sounds from 300 to 350 and the next at 1000
    // - 300 = 700, so the window ends at (350 + 700) / 2 = 525 instead of 800. In the third the
    // last blip ends at -1000 + 300 + 50 = -650, so the window starts at (-650 - 300) / 2 = -475
    // instead of -750. In the fourth the next second's blip comes first, from 100 to 150, and
    // moves the start from 450 to 525: neighbours have to be found by when they sound, not by the
    // order of their seconds.
    const Case cases[] = {
        {0, 0, -450, 500, "in step: a second apart, nothing nearer"},
        {300, -300, 300 - 450, (300 + 50 + 700) / 2.0, "the next second's blip is 400 ms later"},
        {-300, 300, (-700 + 50 - 300) / 2.0, -300 + 500, "the last second's blip is 400 ms earlier"},
        {900, -900, (100 + 50 + 900) / 2.0, 900 + 500,
         "the next second's blip is heard 800 ms before this one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SyncListeningPlan plan;
        plan.devices = {device("a", "A", c.latencyA, 0), device("b", "B", c.latencyB, 1)};
        plan.slots = 2;
        plan.delayMs = 500;
        plan.firstSecond = 100;
        // The time at which second 100's blip would sound with a latency of 0. Taking it off
        // leaves offsets that do not depend on the delay or the second.
        const double line = plan.inStepMs(100);
        const auto window = plan.window(100);
        EXPECT_DOUBLE_EQ(window.fromMs - line, c.fromMs);
        EXPECT_DOUBLE_EQ(window.untilMs - line, c.untilMs);
        EXPECT_LE(window.fromMs, plan.expectedMs(100));
        // However far a neighbour pushes the edges in, the window must still hold the whole 50 ms
        // blip.
        EXPECT_GE(window.untilMs, plan.expectedMs(100) + 50);
    }
}

TEST(SyncListeningPlan, SecondsFollowTheFirstSlotMapWhenADeviceHasLeft) {
    // Three slots were handed out; slot 1 left. Its seconds are not measured, nobody else's move.
    SyncListeningPlan plan;
    plan.devices = {device("a", "A", 0, 0), device("c", "C", 0, 2)};
    plan.slots = 3;
    // 100 % 3 = 1 is the missing device's slot, so the first second measured is 101, which is C's
    // (slot 2), and then 102, which is A's (slot 0).
    plan.firstSecond = 100;
    std::map<std::string, int> blips;
    for (int64_t s : plan.seconds()) {
        EXPECT_NE(s % 3, 1) << s;
        ++blips[plan.deviceFor(s)->deviceID];
        EXPECT_EQ(plan.deviceFor(s)->slot, s % 3);
    }
    // The gap costs the others nothing: each remaining device still gets its full four blips.
    EXPECT_EQ(blips, (std::map<std::string, int>{{"a", 4}, {"c", 4}}));
}

TEST(SyncListeningPlan, AgreementTakesTheMeanNearTheMedian) {
    struct Case {
        std::vector<double> heard;
        std::optional<double> agreed;
        const char* why;
    };
    // In the first row the median of four values is the third, 13.1; 12.0 and 12.5 lie within 3 ms
    // of it and 40.0 does not, so the mean is taken over three. In the second the median is 20 and
    // 5 is 15 ms away, which leaves one value, and at least two must agree. In the last the median
    // is -1, with -3 and 0 both near it.
    const Case cases[] = {
        {{12.0, 12.5, 13.1, 40.0}, (12.0 + 12.5 + 13.1) / 3, "the outlier is left out"},
        {{5, 20}, std::nullopt, "the upper middle value is the median; only it is near itself"},
        {{7}, std::nullopt, "one blip is not enough"},
        {{}, std::nullopt, "nothing heard"},
        {{-3, -1, 0}, -4.0 / 3, "all within 3 ms of the median"},
    };
    for (const auto& c : cases) {
        const auto got = SyncListeningPlan::agreed(c.heard);
        // This must be an ASSERT: it guarantees that c.agreed holds a value where it is
        // dereferenced below.
        ASSERT_EQ(got.has_value(), c.agreed.has_value()) << c.why;
        if (got) {
            EXPECT_NEAR(*got, *c.agreed, 1e-9) << c.why;
        }
    }
}

TEST(SyncCalibration, CorrectsEveryDeviceToWithinAMillisecondInTwoPasses) {
    Calibration c;
    const auto pages = SimulatedRoom::pages(6, 3);
    for (const auto& page : pages)
        c.room.join(page);
    const auto measurements = c.run();
    ASSERT_EQ(measurements.size(), pages.size());
    // One text per pass, so this allows two passes at most.
    EXPECT_LE(c.progress.size(), 2u);
    EXPECT_EQ(c.progress.front(), "Listening…");
    for (const auto& page : pages) {
        // A latency is added to the time a blip is due, so a page heard 30 ms late is put right by
        // a latency of -30.
        EXPECT_NEAR(c.storedLatency(page.deviceID), -page.errorMs, 1.0) << page.name;
    }
    for (const auto& m : measurements) {
        EXPECT_EQ(m.blipsHeard, 4) << m.name;
        ASSERT_TRUE(m.latenessMs) << m.name;
        // The last pass measures what the first one left over, not the error once more.
        EXPECT_LE(std::abs(*m.latenessMs), 1.0) << m.name;
    }
    EXPECT_FALSE(c.server.hub.isTesting());
    // The blips are switched on once and off once for the whole run, not around each pass.
    EXPECT_EQ(c.server.testSwitches, (std::vector<bool>{true, false}));
    // rfind with position 0 can only match at the very start, so this tests the beginning of the
    // line and leaves the rest open.
    EXPECT_EQ(c.server.lines.front().rfind("sync: auto-sync measuring Device 00, Device 01", 0), 0u);
}

TEST(SyncCalibration, RunsAgainWithoutMovingDevicesThatAreInStepWhateverTheyStartedFrom) {
    // The latencies persist, so a run starts from whatever the last one (or the user) left; four
    // devices with errors of both signs, started from a table of stored latencies, run three times.
    const auto pages = SimulatedRoom::pages(4, 11);
    struct Case {
        const char* what;
        std::function<double(const SimulatedRoom::Page&)> startMs;
    };
    // For a page with an error of +40 the four rows start from 0, -40, -80 and 250 (before any
    // clamping), and each has to end near -40.
    const Case cases[] = {
        {"from nothing stored", [](const SimulatedRoom::Page&) { return 0.0; }},
        {"from latencies that are already right",
         [](const SimulatedRoom::Page& page) { return SyncHub::clampLatency(-page.errorMs); }},
        {"from the error taken off twice, as runs measured against the stored latency left it",
         [](const SimulatedRoom::Page& page) { return SyncHub::clampLatency(-2 * page.errorMs); }},
        {"from latencies far off on both sides",
         [](const SimulatedRoom::Page& page) { return page.errorMs > 0 ? 250.0 : -300.0; }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        Calibration c;
        SyncHub::LatencyMap stored;
        for (const auto& page : pages)
            stored[page.deviceID] = test.startMs(page);
        c.server.hub.setLatencyByDevice(stored);
        for (const auto& page : pages)
            c.room.join(page);
        std::map<std::string, double> before;
        for (int run = 1; run <= 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const auto measurements = c.run();
            for (const auto& page : pages) {
                const double latency = c.storedLatency(page.deviceID);
                EXPECT_NEAR(latency, -page.errorMs, 1.0) << page.name;
                if (run > 1) {
                    // Being within 1 ms of the right value would still let two runs lie up to 2 ms
                    // apart; this holds the movement itself to 1 ms. The first run has nothing to
                    // compare with.
                    EXPECT_LE(std::abs(latency - before[page.deviceID]), 1.0) << page.name;
                }
                before[page.deviceID] = latency;
            }
            ASSERT_EQ(measurements.size(), pages.size());
            for (const auto& m : measurements) {
                ASSERT_TRUE(m.latenessMs) << m.name;
                EXPECT_LE(std::abs(*m.latenessMs), 1.0) << m.name;
            }
        }
    }
}

TEST(SyncCalibration, FindsEveryDeviceInOneRunFromLatenciesFarApartBothWays) {
    // Stored latencies of +300 and -300 ms by turns put each blip 400 ms from its neighbours', well
    // inside the other's search window as it was once placed; the stronger of the two was taken,
    // which in most of these rooms left a device hundreds of ms off until a second run. Rooms of
    // two to six devices, each with errors of its own and noise of its own.
    for (unsigned room = 1; room <= 12; ++room) {
        // Room 1 has three devices, room 4 has six and room 5 has two, so the twelve rooms cover
        // each size from two to six.
        const int count = 2 + int(room % 5);
        SCOPED_TRACE("room " + std::to_string(room) + ", " + std::to_string(count) + " devices");
        Calibration c;
        SimulatedRoom::Options options;
        options.seed = room;
        // The options are given when a room is built, so this test uses a room of its own on the
        // same server. c.room stays empty, and c.run() would listen there, which is why the
        // calibration is built directly below.
        SimulatedRoom simulated(c.server, options);
        const auto pages = SimulatedRoom::pages(count, 100 + room);
        SyncHub::LatencyMap stored;
        for (size_t i = 0; i < pages.size(); ++i)
            stored[pages[i].deviceID] = i % 2 ? -300.0 : 300.0;
        c.server.hub.setLatencyByDevice(stored);
        for (const auto& page : pages)
            simulated.join(page);
        // The progress callback is empty here, and run has to accept that.
        const auto measurements = SyncCalibration(c.server, simulated).run({});
        for (const auto& page : pages) {
            EXPECT_NEAR(c.storedLatency(page.deviceID), -page.errorMs, 1.0) << page.name;
        }
        for (const auto& m : measurements) {
            ASSERT_TRUE(m.latenessMs) << m.name;
            EXPECT_LE(std::abs(*m.latenessMs), 1.0) << m.name;
        }
    }
}

TEST(SyncCalibration, AMicrophoneSlowToStartMissesNoBlip) {
    // The first sound 0.9 s after the start (a device woken from its sleep, a busy machine), where
    // a pass starts its microphone 0.3 s before its first window.
    Calibration c;
    SimulatedRoom::Options options;
    // With a lead of 300 ms and a search that starts at most 450 ms before the blip, the first
    // blip would be due no later than 750 ms after the start, before there is any sound. Hearing
    // all four depends on the late start being allowed for.
    options.firstSoundMs = 900;
    SimulatedRoom slow(c.server, options);
    const auto pages = SimulatedRoom::pages(3, 21);
    for (const auto& page : pages)
        slow.join(page);
    const auto measurements = SyncCalibration(c.server, slow).run({});
    ASSERT_EQ(measurements.size(), pages.size());
    for (const auto& m : measurements) {
        EXPECT_EQ(m.blipsHeard, 4) << m.name;
        ASSERT_TRUE(m.latenessMs) << m.name;
        EXPECT_LE(std::abs(*m.latenessMs), 1.0) << m.name;
    }
    for (const auto& page : pages) {
        EXPECT_NEAR(c.storedLatency(page.deviceID), -page.errorMs, 1.0) << page.name;
    }
}

TEST(SyncCalibration, APageThatJoinsDuringACalibrationChangesNoResult) {
    // The same room twice; in the second, a page of a new device with an error of its own joins
    // as the first pass is about to listen, and another as the second pass is about to listen.
    // Their devices have no slot ("slot" -1): they sound no blip, and nothing they do shows.
    struct Outcome {
        std::vector<SyncMeasurement> measurements;
        SyncHub::LatencyMap latencies;
    };
    const auto pages = SimulatedRoom::pages(3, 5);
    auto calibrate = [&](bool lateJoiners) {
        Calibration c;
        for (const auto& page : pages)
            c.room.join(page);
        int sleeps = 0;
        // The first wait is the one before the first pass listens. A wait of at least settleMs
        // occurs only between passes, which is how the second joiner is timed. Waits are counted
        // before the early return, so that the check on their number holds for both runs.
        c.room.onSleep = [&](double from, double to) {
            ++sleeps;
            if (!lateJoiners) return;
            if (sleeps == 1) c.room.join({"late1", "dev-late1", "A late page", 35});
            if (to - from >= SyncCalibration::settleMs) c.room.join({"late2", "dev-late2", "B late page", -45});
        };
        // Braced initialisers are evaluated from left to right, so the run is over before the
        // latencies are read.
        Outcome outcome{c.run(), c.server.hub.latencyByDevice()};
        // A single pass waits twice, until it starts and until it ends, so more than two waits
        // mean a second pass.
        EXPECT_GT(sleeps, 2) << "two passes, so that the second joiner is there for one";
        if (lateJoiners) {
            EXPECT_TRUE(c.server.hub.listener("late2")) << "joined and still there";
        }
        return outcome;
    };
    const auto alone = calibrate(false), joined = calibrate(true);
    // Compared exactly, without a tolerance: both rooms simulate the same thing, so any trace of
    // the late pages would show. An added measurement or stored latency for one of them would fail
    // here too.
    EXPECT_EQ(joined.measurements, alone.measurements);
    EXPECT_EQ(joined.latencies, alone.latencies);
    for (const auto& page : pages) {
        EXPECT_NEAR(joined.latencies.at(page.deviceID), -page.errorMs, 1.0) << page.name;
    }
}

TEST(SyncCalibration, PagesThatAreInStepNeedOnePassAndNoWait) {
    Calibration c;
    c.room.join({"c1", "dev-a", "A", 0.2});
    c.room.join({"c2", "dev-b", "B", -0.3});
    std::vector<double> waits;
    c.room.onSleep = [&](double from, double to) { waits.push_back(to - from); };
    const auto measurements = c.run();
    EXPECT_EQ(c.progress, (std::vector<std::string>{"Listening…"}));
    EXPECT_EQ(waits.size(), 2u) << "until the pass starts and until it ends, no settling";
    // Exactly 0, not nearly: an error as small as 0.2 ms is left alone rather than corrected.
    EXPECT_EQ(c.storedLatency("dev-a"), 0);
    EXPECT_FALSE(c.server.hub.isTesting());
    ASSERT_EQ(measurements.size(), 2u);
    EXPECT_EQ(c.server.lines[1].substr(0, 30), "sync: auto-sync pass 1: A +0.2");
}

TEST(SyncCalibration, ADeviceThatLeavesBetweenPassesIsNotMisCredited) {
    Calibration c;
    c.room.join({"c1", "dev-a", "A", 30});
    c.room.join({"c2", "dev-b", "B", -60});
    c.room.join({"c3", "dev-c", "C", 12});
    bool left = false;
    c.room.onSleep = [&](double from, double to) {
        // The device leaves in the settling wait, after the first pass has measured it and before
        // the second listens. Its slot has to stay empty in the second pass: if the slots were
        // dealt out again, A or C could be credited with another device's blips.
        if (!left && to - from >= SyncCalibration::settleMs) {
            c.room.leave("c2");
            left = true;
        }
    };
    const auto measurements = c.run();
    ASSERT_TRUE(left);
    // The result covers the devices present in the last pass, so B is missing from it although it
    // was measured once.
    ASSERT_EQ(measurements.size(), 2u);
    for (const auto& m : measurements) {
        EXPECT_EQ(m.blipsHeard, 4) << m.name;
        ASSERT_TRUE(m.latenessMs) << m.name;
        EXPECT_LE(std::abs(*m.latenessMs), 1.0) << m.name;
    }
    EXPECT_NEAR(c.storedLatency("dev-a"), -30, 1.0);
    EXPECT_NEAR(c.storedLatency("dev-c"), -12, 1.0);
}

TEST(SyncCalibration, ChoosesOneListenerPerPlayingDevice) {
    Calibration c;
    c.room.join({"c1", "dev-a", "Kitchen", 20});
    c.room.join({"c2", "dev-a", "Attic", 20}); // the same device again: Attic comes first by name
    c.room.join({"c3", "", "No id", 0});
    c.room.join({"c4", "dev-m", "Muted", 0});
    c.server.hub.report("c4", nlohmann::json::parse(R"({"type": "sync-report", "soundRunning": false})"));
    SyncCalibration calibration(c.server, c.room);
    // Of the four pages only one is left: c1 and c2 share a device, c3 has no device ID, and c4
    // has reported that its sound is not running.
    const auto devices = calibration.syncDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Attic");
    calibration.correctLatency("dev-a", -7);
    EXPECT_EQ(c.server.hub.latency("c1"), -7) << "the correction reaches every connection of the device";
    EXPECT_EQ(c.server.hub.latency("c2"), -7);
}

TEST(SyncCalibration, EndsWithTheBlipsOffWhateverHappens) {
    struct Case {
        const char* what;
        std::function<void(Calibration&, std::stop_source&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"no listener at all", [](Calibration&, std::stop_source&) {}, "No device is playing synced sound"},
        {"every slotted device gone by the second pass",
         [](Calibration& c, std::stop_source&) {
             c.room.join({"c1", "dev-a", "A", 40});
             c.room.onSleep = [&c](double from, double to) {
                 if (to - from >= SyncCalibration::settleMs) c.room.leave("c1");
             };
         },
         "No device is playing synced sound"},
        {"no microphone",
         [](Calibration& c, std::stop_source&) {
             c.room.join({"c1", "dev-a", "A", 40});
             c.room.microphoneFailure = RoomMicrophone::Failure::noMicrophone();
         },
         "No microphone found"},
        {"the microphone does not start",
         [](Calibration& c, std::stop_source&) {
             c.room.join({"c1", "dev-a", "A", 40});
             c.room.microphoneFailure = RoomMicrophone::Failure::coreAudio("Starting the microphone", -3);
         },
         "Starting the microphone failed (-3)"},
        {"cancelled while listening",
         [](Calibration& c, std::stop_source& stop) {
             c.room.join({"c1", "dev-a", "A", 40});
             // The stop is requested during the first wait, so the run has to notice it when the
             // wait returns.
             c.room.onSleep = [&stop](double, double) { stop.request_stop(); };
         },
         "Auto-sync was stopped"},
        {"no microphone access",
         [](Calibration& c, std::stop_source&) {
             c.room.join({"c1", "dev-a", "A", 40});
             c.room.access = false;
         },
         "Microphone access is off for Loftsound (Sound settings → Input)"},
    };
    for (const auto& test : cases) {
        Calibration c;
        std::stop_source stop;
        c.server.hub.setTesting(true); // switched on by hand before: off afterwards all the same
        test.arrange(c, stop);
        try {
            // The run is expected to throw; the next line is reached only if it did not.
            c.run(stop.get_token());
            ADD_FAILURE() << test.what << ": no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), test.error) << test.what;
        }
        // A run that fails before it touches the blips, for instance with nobody to measure, may
        // leave them as they were. Once it has switched them at all, its last switch must be off.
        const bool changedNothing = c.server.testSwitches.empty();
        EXPECT_TRUE(changedNothing || !c.server.hub.isTesting()) << test.what;
        if (!changedNothing) {
            EXPECT_FALSE(c.server.testSwitches.back()) << test.what;
        }
    }
}

TEST(SyncCalibrationTask, RunsOnItsOwnThreadAndCanBeStopped) {
    // Written by the callbacks on the task's thread and read by the test's, so everything except
    // the lock and the condition is touched under the lock until the outcome is in. The callbacks
    // share ownership of it, so it lasts as long as they do.
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        std::optional<std::vector<SyncMeasurement>> measurements;
        std::string error;
        std::thread::id progressThread;
    };
    auto runTask = [](bool cancel) {
        auto server = std::make_shared<SimulatedServer>();
        auto room = std::make_shared<SimulatedRoom>(*server);
        room->join({"c1", "dev-a", "A", 25});
        // When cancelling, this holds the calibration in its first wait until cancel() has been
        // called, so the run cannot finish first. The hook gives up after 1000 waits of 10 ms,
        // about 10 s, so that a failure does not hang the test.
        std::atomic<bool> mayGoOn{!cancel};
        room->onSleep = [&](double, double) {
            for (int i = 0; i < 1000 && !mayGoOn; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        auto outcome = std::make_shared<Outcome>();
        auto task = SyncCalibrationTask::start(
            server, room,
            [outcome](const std::string&) {
                std::lock_guard guard(outcome->lock);
                outcome->progressThread = std::this_thread::get_id();
            },
            [outcome](std::vector<SyncMeasurement> result, std::exception_ptr error) {
                std::lock_guard guard(outcome->lock);
                try {
                    // The result arrives either as measurements or as an exception; rethrowing is
                    // the way to get at the exception's text.
                    if (error) std::rethrow_exception(error);
                    outcome->measurements = std::move(result);
                } catch (const std::exception& e) {
                    outcome->error = e.what();
                }
                outcome->done.notify_all();
            });
        if (cancel) {
            task->cancel();
            mayGoOn = true;
        }
        std::unique_lock guard(outcome->lock);
        // The predicate looks at the stored outcome, so a task that finished before this wait
        // began is not missed.
        EXPECT_TRUE(outcome->done.wait_for(guard, std::chrono::seconds(60),
                                           [&] { return outcome->measurements || !outcome->error.empty(); }));
        EXPECT_NE(outcome->progressThread, std::this_thread::get_id());
        // Read right after the outcome arrives, so the blips must be off before the completion
        // callback is called, not some time later.
        EXPECT_FALSE(server->hub.isTesting());
        // Released before the task is let go, so that a callback needing the lock is not blocked
        // by this thread while the task is torn down.
        guard.unlock();
        task.reset();
        return outcome;
    };
    const auto finished = runTask(false);
    ASSERT_TRUE(finished->measurements);
    EXPECT_EQ(finished->measurements->size(), 1u);
    const auto stopped = runTask(true);
    EXPECT_EQ(stopped->error, "Auto-sync was stopped");
}
