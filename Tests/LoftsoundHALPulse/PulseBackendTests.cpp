/*
 * Runs the PulseAudio backend and the virtual devices against a sound server controlled by the
 * fixture: tests load modules, play tones from child processes and check what the backend lists,
 * taps or captures. Audio is judged by the share of a frequency in what was heard, not sample by
 * sample. The server applies changes in its own time, so tests poll with a deadline instead of
 * checking at once. Two cases use a socket path that does not exist and expect quick, quiet
 * failure.
 */
#include "LoftsoundHALPulse/PulseTestSupport.h"

#include "LoftsoundHALPulse/PulseAudioBackend.h"
#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseVirtualDevices.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/RealtimeThread.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace loftsound::test {
namespace {

class PulseBackendTest : public PulseFixture {
protected:
    void SetUp() override {
        PulseFixture::SetUp();
        backend_ = std::make_shared<PulseAudioBackend>(backendOptions());
        ASSERT_TRUE(backend_->isAvailable());
    }

    static bool hasDevice(const std::vector<BackendDevice>& devices, const std::string& uid) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const BackendDevice& d) { return d.uid == uid; });
    }

    std::shared_ptr<PulseAudioBackend> backend_;
};

TEST_F(PulseBackendTest, ListsSinksAndSourcesWithoutMonitorsAndFollowsTheDefaults) {
    auto devices = backend_->devices();
    ASSERT_TRUE(hasDevice(devices, "pulse-sink:testsink"));
    // A PulseAudio sink brings a monitor source with it, which would otherwise look like a
    // microphone.
    EXPECT_FALSE(hasDevice(devices, "pulse-source:testsink.monitor"));
    for (auto& device : devices)
        if (device.uid == "pulse-sink:testsink") {
            EXPECT_EQ(device.outputChannels, 2u);
            EXPECT_EQ(device.inputChannels, 0u);
            EXPECT_EQ(device.sampleRate, 48000.0);
        }
    EXPECT_EQ(backend_->defaultOutputUID(), "pulse-sink:testsink");

    // Atomic because the handler may run on a thread other than the one that polls it.
    std::atomic<int> outputChanges{0};
    backend_->setChangeHandler([&](PulseAudioBackend::Change change) {
        if (change == PulseAudioBackend::Change::defaultOutput) ++outputChanges;
    });
    daemon_.run({"pactl", "load-module", "module-null-sink", "sink_name=other"});
    ASSERT_TRUE(daemon_.setDefaultSink("other"));
    // The query and the notification are checked separately: a backend could report the new
    // default correctly and still never tell its listener.
    EXPECT_TRUE(waitUntil([&] { return backend_->defaultOutputUID() == "pulse-sink:other"; },
                          std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntil([&] { return outputChanges > 0; }, std::chrono::seconds(10)));
}

TEST_F(PulseBackendTest, OurVirtualSpeakerAsDefaultOutputIsThePlugInSpeaker) {
    auto devices = PulseVirtualDevices::start(backend_->context());
    ASSERT_TRUE(devices);
    ASSERT_TRUE(daemon_.setDefaultSink("Loftsound"));
    // The server knows this sink as Loftsound, but the backend must report it under the plug-in
    // device's UID, without the prefix given to other sinks.
    EXPECT_TRUE(waitUntil([&] { return backend_->defaultOutputUID() == "LoftsoundSpeaker"; },
                          std::chrono::seconds(10)));
    auto list = backend_->devices();
    // The virtual devices are the server's side of the plug-in's own speaker and microphone, so
    // listing them too would show each device twice.
    EXPECT_FALSE(hasDevice(list, "pulse-sink:Loftsound"));
    EXPECT_FALSE(hasDevice(list, "pulse-source:Loftsound_Mic"));
    devices->stop();
    // The server unloads modules just after it answered.
    EXPECT_TRUE(
        waitUntil([&] { return !backend_->context()->sinkByName("Loftsound"); }, std::chrono::seconds(10)));
}

TEST_F(PulseBackendTest, ProcessesComeFromPlaybackStreams) {
    auto a = playTone(440);
    ASSERT_TRUE(waitForStreamOf(a->pid()));
    std::optional<BackendProcess> player;
    // PipeWire lists a new stream as corked until it first runs.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (auto& process : backend_->processes())
                if (process.pid == a->pid()) player = process;
            return player && player->isRunningOutput;
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(player);
    // Here the bundle ID is simply the name of the playing program, not a reverse-domain
    // identifier.
    EXPECT_EQ(player->bundleID, "pacat");
}

TEST_F(PulseBackendTest, AppTapDeliversOnItsOwnClockUntilStopped) {
    auto a = playTone(440);
    // Plays alongside the tapped process and is left out of the description, so any 1000 Hz in the
    // capture has leaked past the tap.
    auto b = playTone(1000);
    ASSERT_TRUE(waitForStreamOf(a->pid()) && waitForStreamOf(b->pid()));
    BackendTapDescription description;
    description.pids = {a->pid()};
    uint64_t tap = 0;
    ASSERT_EQ(backend_->createTap(description, tap), kAudioHardwareNoError);
    Collector heard;
    std::atomic<int> calls{0};
    std::atomic<UInt32> lastFrames{0};
    uint64_t stream = 0;
    ASSERT_EQ(backend_->startInput(
                  {"", tap}, 256,
                  [&](const float* frames, UInt32 count, UInt32 channels, UInt64) {
                      // Runs outside the test thread, which is why the counters it shares with the
                      // test are atomic.
                      ++calls;
                      lastFrames = count;
                      if (channels == 2) heard.add(frames, count);
                  },
                  stream),
              kAudioHardwareNoError);
    auto left = heard.untilTone(440, 0.5);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(lastFrames, 256u);
    EXPECT_GT(toneShare(left, 440), 0.5);
    EXPECT_LT(toneShare(left, 1000), 0.01);
    backend_->stopInput(stream);
    // Once stopInput has returned, no callback may follow. At 256 frames one would be due every
    // 5.33 ms, so 50 ms covers about nine of them.
    int after = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, after);
    backend_->destroyTap(tap);
}

TEST_F(PulseBackendTest, DeviceInputDeliversTheSourceAndStopsWhenTheServerGoes) {
    // A 44.1 kHz source that is not a monitor: a remap of a slow null sink's monitor, fed a tone.
    daemon_.run({"pactl", "load-module", "module-null-sink", "sink_name=slow", "rate=44100", "channels=2"});
    daemon_.run({"pactl", "load-module", "module-remap-source", "master=slow.monitor", "source_name=sine"});
    auto player = playTone(600, "slow");
    ASSERT_TRUE(waitForStreamOf(player->pid()));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto devices = backend_->devices();
            return hasDevice(devices, "pulse-source:sine");
        },
        std::chrono::seconds(10)));
    Collector heard;
    std::atomic<int> calls{0};
    uint64_t stream = 0;
    // The source is picked by its device UID this time, and the tap handle is 0.
    ASSERT_EQ(backend_->startInput(
                  {"pulse-source:sine", 0}, 512,
                  [&](const float* frames, UInt32 count, UInt32, UInt64) {
                      ++calls;
                      heard.add(frames, count);
                  },
                  stream),
              kAudioHardwareNoError);
    auto left = heard.untilTone(600, 0.5);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(toneShare(left, 600), 0.5) << "the 44.1 kHz source arrives resampled to 48 kHz";

    daemon_.stop();
    // No more callbacks once the server is gone (the capture watchdog relies on that).
    EXPECT_TRUE(waitUntil(
        [&] {
            // One pass finds silence if the count stands still for 300 ms, about 28 periods of 512
            // frames. Failed passes are repeated, since callbacks may go on for a moment after the
            // server stops.
            int before = calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return calls == before;
        },
        std::chrono::seconds(10)));
    // Stopping must still work with the server gone, and it comes before the collector and counter
    // used by the callback go out of scope.
    backend_->stopInput(stream);
}

TEST_F(PulseBackendTest, SpeakerReceivesWhatAppsPlayIntoLoftsound) {
    auto devices = PulseVirtualDevices::start(backend_->context());
    ASSERT_TRUE(devices);
    Collector heard;
    std::atomic<bool> running{true};
    // Stands in for the plug-in speaker's clock: 256 frames every 5.33 ms.
    std::thread reader([&] {
        makeCurrentThreadRealtime(5.333, 1);
        std::vector<float> buffer(512);
        auto deadline = std::chrono::steady_clock::now();
        while (running) {
            // The deadline moves by a fixed step from the previous deadline, not from the time of
            // waking, so a late wake-up is caught up and does not slow the reader for good.
            deadline += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(deadline);
            devices->readSpeaker(buffer.data(), 256);
            heard.add(buffer.data(), 256);
        }
    });
    // Raw audio has no header, so format, rate and channels are spelled out; -d sends the stream
    // to the virtual speaker whatever the default sink is.
    ChildProcess player({"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "-d",
                         "Loftsound", toneFile(1000)});
    auto left = heard.untilTone(1000, 0.5);
    // The reader is joined before the assertions, because an early return with the thread still
    // joinable would terminate the program.
    running = false;
    reader.join();
    ASSERT_FALSE(left.empty());
    EXPECT_GT(toneShare(left, 1000), 0.5);
}

TEST_F(PulseBackendTest, LoftsoundMicCarriesWhatTheMicrophoneIsGiven) {
    auto devices = PulseVirtualDevices::start(backend_->context());
    ASSERT_TRUE(devices);
    // Stands in for the plug-in microphone: a 1500 Hz tone at the real-time pace.
    PacedTone writer(
        1500, [&](const float* frames, size_t count) { devices->writeMic(frames, count); }, true);
    // Records from the server's source by name, as an application using the microphone would, so
    // the tone has to pass through the feed sink and the remapped source.
    EXPECT_GT(heardToneShare("Loftsound_Mic", 1500), 0.5);
}

TEST(PulseBackendWithoutServer, ReportsNothingAndTapsUnavailableWithoutHanging) {
    // The client library takes its server address from this variable, so the test cannot reach a
    // server that happens to run on the machine.
    setenv("PULSE_SERVER", "unix:/nonexistent/loftsound/native", 1);
    auto started = std::chrono::steady_clock::now();
    PulseAudioBackend backend;
    EXPECT_FALSE(backend.isAvailable());
    EXPECT_TRUE(backend.devices().empty());
    EXPECT_TRUE(backend.processes().empty());
    EXPECT_FALSE(backend.defaultOutputUID());
    BackendTapDescription description;
    description.exclusive = true;
    uint64_t tap = 0;
    // The failure has to come back as an error code, not as a tap that never delivers.
    EXPECT_EQ(backend.createTap(description, tap), kAudioHardwareNotRunningError);
    // One limit covers the constructor and all the calls above, so none of them may sit through a
    // long connection timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(PulseBackendWithoutServer, SaysSoOnceNotAtEveryRetry) {
    setenv("PULSE_SERVER", "unix:/nonexistent/loftsound/native", 1);
    std::vector<std::string> lines;
    Log::setSink([&](Log::Level, const std::string& line) { lines.push_back(line); });
    PulseAudioBackend::Options options;
    // With no pause between retries, each devices() call below may try to connect again, which
    // gives the message several chances to repeat.
    options.retryInterval = std::chrono::milliseconds(0);
    PulseAudioBackend backend(options);
    for (int i = 0; i < 5; ++i)
        backend.devices();
    // The sink refers to the local vector, so it is removed before that goes away, and ahead of
    // the assertion that could return early.
    Log::setSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no sound server"), std::string::npos) << lines[0];
}

} // namespace
} // namespace loftsound::test

namespace loftsound::test {
namespace {

TEST_F(PulseBackendTest, VirtualDevicesLeftByADeadRunAreReplaced) {
    // A run that died: its modules stay loaded on the server.
    auto context = backend_->context();
    // A module stays loaded on the server until it is unloaded, so these three calls leave what a
    // killed process would.
    ASSERT_TRUE(context->loadModule("module-null-sink", "sink_name=Loftsound"));
    ASSERT_TRUE(context->loadModule("module-null-sink", "sink_name=Loftsound_Mic_Feed"));
    // Loaded last, because its master is the monitor of the feed sink, which has to exist first.
    ASSERT_TRUE(context->loadModule("module-remap-source",
                                    "master=Loftsound_Mic_Feed.monitor source_name=Loftsound_Mic"));
    // Long since listed, as a dead run's devices are (PipeWire lists them a moment after the load).
    ASSERT_TRUE(waitUntil(
        [&] {
            auto sources = context->sources();
            return std::any_of(sources.begin(), sources.end(),
                               [](const PulseDevice& s) { return s.name == "Loftsound_Mic"; });
        },
        std::chrono::seconds(10)));
    // The names are already taken at this point; start has to remove the old modules before its
    // own can have them.
    auto second = PulseVirtualDevices::start(backend_->context());
    ASSERT_TRUE(second);
    int speakers = 0;
    // Matches by prefix, so a leftover or a duplicate given a suffixed name is counted too. Each
    // match adds 1.
    for (auto& sink : backend_->context()->sinks())
        speakers += sink.name.rfind("Loftsound", 0) == 0;
    EXPECT_EQ(speakers, 2); // "Loftsound" and the microphone's feed, once each
    int microphones = 0;
    for (auto& source : backend_->context()->sources())
        microphones += source.name == "Loftsound_Mic";
    EXPECT_EQ(microphones, 1);
}

} // namespace
} // namespace loftsound::test
