/*
 * Plays real tones through a private sound server and measures which of them arrive in the capture
 * pipe, at the virtual microphone or at the speakers. PulseFixture supplies the daemon and the
 * tone players; SetUp puts a backend and a hardware layer on top, and a PipeReader empties the
 * pipe on its own thread while the test waits for a tone. Other tests follow the virtual devices
 * as the daemon, the bridge or a whole engine process starts and stops. The server reacts in its
 * own time, so most state is polled with a time limit. The last test runs without the fixture and
 * points at a socket that does not exist.
 */
#include "LoftsoundCore/Capture/ProcessTapCapture.h"

#include "LoftsoundCore/Capture/AudioBridge.h"
#include "LoftsoundCore/Capture/AudioCaptureService.h"
#include "LoftsoundCore/Capture/ProcessTapError.h"
#include "LoftsoundHALPulse/PulseAudioBackend.h"
#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseDeviceBridge.h"
#include "LoftsoundHALPulse/PulseTestSupport.h"
#include "Support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

// The whole chain against a private PulseAudio daemon: the hardware layer with the built plug-in
// and the PulseAudio backend, process taps writing into the capture pipe, the virtual devices for
// other apps. Skipped while the hardware layer cannot load plug-ins or make taps.

namespace loftsound::test {
namespace {

std::filesystem::path builtPlugInFolder() {
    return std::filesystem::path(LOFTSOUND_BINARY_DIR) / "Driver";
}

// Drains the capture pipe on a thread of its own into a Collector (as float stereo).
class PipeReader {
public:
    // The thread starts in the body and not in the initialiser list, when heard, pipe_ and
    // running_ are all built and ready for it to use.
    explicit PipeReader(std::shared_ptr<PCMPipe> pipe) : pipe_(std::move(pipe)) {
        thread_ = std::thread([this] {
            std::vector<int16_t> samples(8192);
            std::vector<float> frames(8192);
            while (running_) {
                // The 50 ms limit lets the loop look at running_ again even when nobody writes to
                // the pipe.
                pipe_->signal().wait(std::chrono::milliseconds(50));
                int64_t bytes;
                // Reads until the ring is empty, since one wake-up can stand for several writes.
                // The 16384 bytes asked for are exactly the 8192 two-byte samples of the buffer.
                while ((bytes = pipe_->ring().read(reinterpret_cast<uint8_t*>(samples.data()), 16384)) > 0) {
                    // A full read of 16384 bytes gives 8192 samples, which are handed on below as
                    // 4096 stereo frames.
                    size_t count = static_cast<size_t>(bytes) / 2;
                    for (size_t i = 0; i < count; ++i)
                        frames[i] = samples[i] / 32768.0f;
                    heard.add(frames.data(), count / 2);
                }
            }
        });
    }
    ~PipeReader() {
        // The flag is cleared before the wake-up, so the woken thread sees it and leaves its loop.
        // The join must come before the members go away, because the thread uses them to the end.
        running_ = false;
        pipe_->wakeReader();
        thread_.join();
    }
    Collector heard;

private:
    std::shared_ptr<PCMPipe> pipe_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class ProcessTapPulseTest : public PulseFixture {
protected:
    void SetUp() override {
        PulseFixture::SetUp();
        backend_ = std::make_shared<PulseAudioBackend>(backendOptions());
        ASSERT_TRUE(backend_->isAvailable());
        hal_ = std::make_unique<HAL>(HAL::Options{{builtPlugInFolder()}, backend_});
        // Without the plug-in its speaker has no device object. A skip in SetUp keeps the test
        // body from running.
        if (hal_->deviceForUID(AudioBridge::speakerUID) == kAudioObjectUnknown)
            GTEST_SKIP() << "the hardware layer does not load the plug-in yet";
    }

    // Starts a tap, skipping the test while the layer makes no taps at all.
    void startOrSkip(const std::function<void()>& start) {
        // One status, the unsupported operation, means skip; a ProcessTapError with another status
        // fails the test with its own text.
        try {
            start();
        } catch (const ProcessTapError& error) {
            if (error.status() == kAudioHardwareUnsupportedOperationError)
                GTEST_SKIP() << "the hardware layer makes no taps yet";
            FAIL() << error.what();
        }
    }

    AudioObjectID processObject(pid_t pid) {
        // The condition stores each lookup in object, so the last answer is what gets returned.
        // After ten seconds without a match that is kAudioObjectUnknown, which callers check for.
        AudioObjectID object = kAudioObjectUnknown;
        waitUntil([&] { return (object = hal_->processObjectForPID(pid)) != kAudioObjectUnknown; },
                  std::chrono::seconds(10));
        return object;
    }

    std::shared_ptr<PulseAudioBackend> backend_;
    std::unique_ptr<HAL> hal_;
    std::shared_ptr<PCMPipe> pipe_ = std::make_shared<PCMPipe>(1.0);
};

TEST_F(ProcessTapPulseTest, WholeMachineTapWritesEveryClientIntoTheCapturePipe) {
    auto a = playTone(440);
    auto b = playTone(1000);
    // Both streams must exist before the tap starts, so that a missing tone points at the tap and
    // not at a slow player.
    ASSERT_TRUE(waitForStreamOf(a->pid()) && waitForStreamOf(b->pid()));
    PipeReader reader(pipe_);
    ProcessTapCapture tap(pipe_, *hal_);
    startOrSkip([&] { tap.startSystemWide(ProcessTapCapture::systemOutputIsLoftsound(*hal_)); });
    auto left = reader.heard.untilTone(440, 0.2);
    ASSERT_FALSE(left.empty());
    // Two tones share this recording, so each is asked for a smaller share (0.2) than the 0.5 used
    // where a single tone is expected.
    EXPECT_GT(toneShare(left, 440), 0.2);
    EXPECT_GT(toneShare(left, 1000), 0.2);
    EXPECT_GT(tap.totalCallbacks(), 0u);
    tap.stop();
    EXPECT_EQ(tap.tapID(), 0u);
}

TEST_F(ProcessTapPulseTest, AppTapWritesOnlyItsAppAndTheListNamesIt) {
    auto a = playTone(440);
    auto b = playTone(1000);
    ASSERT_TRUE(waitForStreamOf(a->pid()) && waitForStreamOf(b->pid()));
    AudioObjectID object = processObject(a->pid());
    ASSERT_NE(object, kAudioObjectUnknown);
    // A stream is listed a moment before the server reports it playing (PipeWire starts it corked).
    std::vector<AudioProcessInfo> processes;
    auto found = processes.end();
    EXPECT_TRUE(waitUntil(
        [&] {
            processes = ProcessTapCapture::availableProcesses(*hal_);
            // Searched again after each refresh, because assigning to processes invalidates the
            // iterator from the round before.
            found = std::find_if(processes.begin(), processes.end(),
                                 [&](const AudioProcessInfo& p) { return p.pid == a->pid(); });
            return found != processes.end() && found->isRunningOutput;
        },
        std::chrono::seconds(10)));
    // Must stop the test here, as the lines below dereference found. A process that is listed but
    // not yet playing gets past this check and is reported by the wait above.
    ASSERT_NE(found, processes.end());
    EXPECT_EQ(found->objectID, object);
    EXPECT_EQ(found->bundleID, "pacat");

    PipeReader reader(pipe_);
    ProcessTapCapture tap(pipe_, *hal_);
    startOrSkip([&] { tap.start({object}, false); });
    auto left = reader.heard.untilTone(440, 0.5);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(toneShare(left, 440), 0.5);
    // The second player is still running, so this near-zero share shows that its sound is kept out
    // of the app tap.
    EXPECT_LT(toneShare(left, 1000), 0.01);
}

TEST_F(ProcessTapPulseTest, AMutedAppTapSilencesTheAppUntilItStops) {
    auto a = playTone(440);
    ASSERT_TRUE(waitForStreamOf(a->pid()));
    AudioObjectID object = processObject(a->pid());
    ASSERT_NE(object, kAudioObjectUnknown);
    // Asks the server anew on each call: it maps sink numbers to names, then finds the player's
    // stream by pid and returns the name of the sink it plays to.
    auto sinkOfPlayer = [&] {
        auto context = backend_->context();
        std::map<uint32_t, std::string> names;
        for (auto& sink : context->sinks())
            names[sink.index] = sink.name;
        for (auto& input : context->sinkInputs())
            if (input.pid == a->pid()) return names[input.sink];
        // An empty name means the player has no stream. It is spelled as a std::string so that
        // both returns give the lambda the same type.
        return std::string();
    };
    PipeReader reader(pipe_);
    ProcessTapCapture tap(pipe_, *hal_);
    startOrSkip([&] { tap.start({object}, true); });
    EXPECT_NE(sinkOfPlayer(), "testsink") << "moved off the speakers while captured";
    auto left = reader.heard.untilTone(440, 0.5);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(toneShare(left, 440), 0.5) << "and still captured";
    // Stopping must also undo the move, so the player has to turn up on "testsink" again within
    // the time limit.
    tap.stop();
    // PipeWire's session manager relinks moved streams a moment after the server answered.
    EXPECT_TRUE(waitUntil([&] { return sinkOfPlayer() == "testsink"; }, std::chrono::seconds(10)));
}

TEST_F(ProcessTapPulseTest, WhatAppsPlayIntoLoftsoundReachesTheCapturePipe) {
    auto devices = PulseDeviceBridge::start(*hal_, backend_->context());
    ASSERT_TRUE(devices);
    AudioBridge bridge(pipe_, std::make_shared<ByteRing>(96000), *hal_);
    // The two flags choose the direction: true, false carries the virtual speaker's sound into the
    // pipe, while the microphone test passes false, true to serve the ring.
    bridge.start(256, true, false);
    PipeReader reader(pipe_);
    // With --raw there is no header to read, so the format, rate and channels given here have to
    // match what toneFile writes.
    ChildProcess player({"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "-d",
                         "Loftsound", toneFile(1000)});
    auto left = reader.heard.untilTone(1000, 0.5);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(toneShare(left, 1000), 0.5);
}

TEST_F(ProcessTapPulseTest, ThePhoneMicrophoneIsRecordedFromLoftsoundMic) {
    auto devices = PulseDeviceBridge::start(*hal_, backend_->context());
    ASSERT_TRUE(devices);
    auto micRing = std::make_shared<ByteRing>(96000);
    AudioBridge bridge(pipe_, micRing, *hal_);
    bridge.start(256, false, true);
    // The phone-microphone path: 16-bit stereo at the real-time pace, 1500 Hz.
    PacedTone phone(1500, [&, chunk = std::vector<int16_t>(512)](const float* frames, size_t count) mutable {
        // chunk has 512 samples, room for 256 stereo frames, so count must not exceed 256. Scaling
        // by 32767 keeps a full-scale 1.0 inside the 16-bit range.
        for (size_t i = 0; i < 2 * count; ++i)
            chunk[i] = static_cast<int16_t>(frames[i] * 32767);
        // A stereo frame is two 2-byte samples, so 256 frames make 1024 bytes.
        micRing->write(reinterpret_cast<const uint8_t*>(chunk.data()), int64_t(count * 4));
    });
    EXPECT_GT(heardToneShare("Loftsound_Mic", 1500), 0.5);
}

TEST_F(ProcessTapPulseTest, TheVirtualSpeakerAsDefaultOutputIsLoftsound) {
    auto devices = PulseDeviceBridge::start(*hal_, backend_->context());
    ASSERT_TRUE(devices);
    EXPECT_FALSE(ProcessTapCapture::systemOutputIsLoftsound(*hal_));
    ASSERT_TRUE(daemon_.setDefaultSink("Loftsound"));
    // The change is made on the daemon's side and reaches the hardware layer later, hence the
    // polling here and for the way back.
    EXPECT_TRUE(waitUntil([&] { return ProcessTapCapture::systemOutputIsLoftsound(*hal_); },
                          std::chrono::seconds(10)));
    ASSERT_TRUE(daemon_.setDefaultSink("testsink"));
    EXPECT_TRUE(waitUntil([&] { return !ProcessTapCapture::systemOutputIsLoftsound(*hal_); },
                          std::chrono::seconds(10)));
}

// Whether the server lists "Loftsound" and "Loftsound Mic".
bool showsVirtualDevices(const PulseTestDaemon& daemon) {
    // The short listing separates its columns with tabs, so a tab on both sides matches the whole
    // name and "Loftsound" cannot be found inside "Loftsound_Mic". Both devices have to be listed
    // for a true answer.
    return daemon.run({"pactl", "list", "short", "sinks"}).find("\tLoftsound\t") != std::string::npos &&
           daemon.run({"pactl", "list", "short", "sources"}).find("\tLoftsound_Mic\t") != std::string::npos;
}

TEST_F(ProcessTapPulseTest, VirtualDevicesComeWhenTheServerDoesAndAgainAfterItCameBack) {
    // Stopped before the backend is made, so that the bridge has to begin without a server.
    daemon_.stop();
    PulseAudioBackend::Options options;
    // A short retry interval keeps the wait for each reconnection well inside the limits below.
    options.retryInterval = std::chrono::milliseconds(100);
    options.muteRecordPath = daemon_.folder() + "/state/muted-inputs.json";
    auto backend = std::make_shared<PulseAudioBackend>(options);
    HAL hal(HAL::Options{{builtPlugInFolder()}, backend});
    auto bridge = PulseDeviceBridge::follow(hal, backend);
    ASSERT_TRUE(bridge) << "made without a server, to wait for one";
    EXPECT_FALSE(bridge->isRunning());
    // The first round shows the devices appearing once a server exists, the second that they
    // return after the server was lost.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(daemon_.start()) << daemon_.log();
        EXPECT_TRUE(waitUntil([&] { return bridge->isRunning() && showsVirtualDevices(daemon_); },
                              std::chrono::seconds(20)))
            << "round " << round << "\n"
            << daemon_.run({"pactl", "list", "source-outputs"});
        daemon_.stop(); // and back again in the next round
    }
    // Started once more because the removal of the devices can be seen just while a server is
    // there to list them.
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    ASSERT_TRUE(waitUntil([&] { return bridge->isRunning(); }, std::chrono::seconds(20)));
    bridge->stop();
    EXPECT_TRUE(waitUntil([&] { return !showsVirtualDevices(daemon_); }, std::chrono::seconds(10)));
    daemon_.stop(); // the bridge raced the start's own setup: the next test starts afresh
}

TEST_F(ProcessTapPulseTest, TheEngineWithSystemAudioShowsBothDevicesByReadyAndRemovesThemAtExit) {
    std::string folder = daemon_.folder() + "/engine";
    std::string output = daemon_.folder() + "/engine.out";
    std::filesystem::create_directories(folder);
    // Runs the engine as a separate process with its own support folder, and with ports picked
    // free at run time so that it does not collide with others on the machine.
    ChildProcess engine({LOFTSOUND_ENGINE, "--support-dir", folder, "--system-audio", "--plugin-folder",
                         builtPlugInFolder().string(), "--http-port", std::to_string(freePort()),
                         "--https-port", std::to_string(freePort()), "--stats-interval-ms", "60000"},
                        output);
    // Reads the whole output file again on each call, so the polling below sees lines the engine
    // has added since.
    auto printed = [&] {
        std::ifstream in(output);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The newlines on both sides ask for a line that is exactly "ready", not the word inside a
    // longer message.
    ASSERT_TRUE(
        waitUntil([&] { return printed().find("\nready\n") != std::string::npos; }, std::chrono::seconds(30)))
        << printed();
    // Made while the engine starts, before it says "ready".
    EXPECT_TRUE(showsVirtualDevices(daemon_)) << printed();
    engine.stop();
    EXPECT_TRUE(waitUntil([&] { return !showsVirtualDevices(daemon_); }, std::chrono::seconds(10)));
}

TEST(ProcessTapWithoutServer, WholeMachineFallsBackToTheVirtualSpeakerWithinASecond) {
    // Set before the backend is made, so that it tries this missing socket and not a server that
    // may be running on the machine.
    setenv("PULSE_SERVER", "unix:/nonexistent/loftsound/native", 1);
    auto backend = std::make_shared<PulseAudioBackend>();
    HAL hal(HAL::Options{{builtPlugInFolder()}, backend});
    if (hal.deviceForUID(AudioBridge::speakerUID) == kAudioObjectUnknown)
        GTEST_SKIP() << "the hardware layer does not load the plug-in yet";
    auto pipe = std::make_shared<PCMPipe>(1.0);
    auto bridge = std::make_shared<AudioBridge>(pipe, std::make_shared<ByteRing>(96000), hal);
    // Declared before the service, whose log callback refers to it, so it is destroyed after the
    // service.
    std::vector<std::string> logs;
    AudioCaptureService service(
        pipe, bridge, [&](const std::string& line) { logs.push_back(line); },
        ProcessTapCapture::provider(hal));
    auto started = std::chrono::steady_clock::now();
    // False reports that the tap was not used. The fallback is then told apart by the single log
    // line checked below.
    EXPECT_FALSE(service.startSystemWideTap(256, false));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // Has to hold before logs[0] is read.
    ASSERT_EQ(logs.size(), 1u);
    // rfind with position 0 can match at the very start alone, so this tests for a prefix; the
    // status number and what follows it are left open.
    EXPECT_EQ(
        logs[0].rfind("whole-Mac tap unavailable (could not create the audio process tap (OSStatus ", 0), 0u)
        << logs[0];
    EXPECT_NE(logs[0].find(") — capturing the Loftsound device instead"), std::string::npos) << logs[0];
    service.stop();
}

} // namespace
} // namespace loftsound::test
