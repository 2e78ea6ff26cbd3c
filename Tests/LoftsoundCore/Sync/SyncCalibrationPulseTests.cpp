// Auto-sync end to end: a live server, two simulated devices joined on "/ws-sync" that sound their
// blips late or early by an error of their own, their blips mixed into a private sound server's
// room, and the room microphone on that server. The calibration has to correct both devices.

#include "PulseRoomFixture.h"

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/Sync/SyncCalibration.h"
#include "LoftsoundCore/Sync/SyncChirp.h"
#include "LoftsoundHALPulse/PulseAudioBackend.h"
#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseStream.h"
#include "Support/LoopbackSocket.h"
#include "Support/SyncTestClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>

namespace loftsound::test {
namespace {

using namespace std::chrono_literals;

// A page in Broadcast mode as far as auto-sync sees it: it follows "sync-hello", "sync-latency" and
// "sync-test", and sounds the blip of host second s, when s mod "slots" is its slot, at
// delay + 1000 s + its latency + its own error.
class SimulatedDevice {
public:
    SimulatedDevice(std::string deviceID, std::string name, double errorMs)
        : deviceID_(std::move(deviceID)), name_(std::move(name)), errorMs_(errorMs) {}
    ~SimulatedDevice() {
        running_ = false;
        if (reader_.joinable()) reader_.join();
    }

    bool join(uint16_t port) {
        if (!client_.connectSynced(port) || !client_.join({"pcm"}, deviceID_, name_)) return false;
        reader_ = std::thread([this] {
            while (running_ && !client_.closedByPeer())
                if (auto message = client_.next(100ms)) take(message->json);
        });
        return true;
    }

    // Adds this device's blips to `count` frames of interleaved stereo, the first heard at `fromMs`.
    void mix(float* frames, size_t count, double fromMs) {
        std::lock_guard guard(lock_);
        if (!testing_ || slots_ <= 0 || slot_ < 0) return;
        const auto& blip = SyncChirp::wireSamples();
        const double offset = delayMs_ + latencyMs_ + errorMs_;
        const auto first = int64_t(std::floor((fromMs - offset) / 1000)) - 1;
        for (int64_t second = first; second <= first + 2; ++second) {
            if (((second % slots_) + slots_) % slots_ != slot_) continue;
            const double startMs = offset + 1000.0 * double(second);
            for (size_t i = 0; i < count; ++i) {
                const double at = (fromMs + double(i) * 1000 / 48000 - startMs) * 48;
                if (at < 0 || at >= double(blip.size())) continue;
                const float sample = 0.4f * blip[size_t(at)];
                frames[2 * i] += sample;
                frames[2 * i + 1] += sample;
            }
        }
    }

    bool testing() {
        std::lock_guard guard(lock_);
        return testing_;
    }
    double errorMs() const { return errorMs_; }
    const std::string& deviceID() const { return deviceID_; }

private:
    void take(const nlohmann::json& message) {
        if (!message.is_object()) return;
        const std::string type = message.value("type", "");
        std::lock_guard guard(lock_);
        if (type == "sync-hello") delayMs_ = message.value("delayMs", 0.0);
        if (type == "sync-latency") latencyMs_ = message.value("ms", 0.0);
        if (type == "sync-test") {
            testing_ = message.value("on", false);
            slots_ = message.value("slots", 0);
            slot_ = message.value("slot", -1);
        }
    }

    const std::string deviceID_, name_;
    const double errorMs_;
    SyncTestClient client_;
    std::thread reader_;
    std::atomic<bool> running_{true};
    std::mutex lock_;
    double delayMs_ = 0, latencyMs_ = 0;
    bool testing_ = false;
    int slots_ = 0, slot_ = -1;
};

class SyncCalibrationPulseTest : public PulseRoomFixture {
protected:
    void SetUp() override {
        PulseRoomFixture::SetUp();
        if (daemon_.kind() == SoundServer::pipewire)
            GTEST_SKIP() << "the private pipewire-pulse server hands a null sink's monitor over in "
                            "irregular bursts on a loaded machine: its timing says nothing";
        // The devices play into the room; its microphone is also the default input.
        openRoom({{"pactl", "set-default-source", "room_mic"}});
        if (HasFatalFailure()) return;

        folder_ =
            std::filesystem::temp_directory_path() / ("loftsound-autosync-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        auto pairing = std::make_shared<PairingStore>(folder_);
        pairing->setOpenAccess(true);
        const uint16_t httpPort = freePort();
        uint16_t httpsPort = freePort();
        while (httpsPort == httpPort)
            httpsPort = freePort();
        server_ = Server::make(httpPort, httpsPort, TLSIdentity(), std::nullopt, pairing, {});
        server_->standardHTTPPort = std::nullopt;
        server_->standardHTTPSPort = std::nullopt;
        server_->start();
        broadcast().setEnabled(true);
    }

    BroadcastMode& broadcast() { return server_->broadcastMode(); }

    void TearDown() override {
        mixer_.reset();
        if (server_) server_->stop();
        server_.reset();
        hal_.reset();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // One stream into the room that sounds every device's blips where it asks for them.
    //
    // Devices in a room play on clocks of their own: nothing on the computer moves them. This one
    // stream plays for all of them, so it must not run dry: a dry spell moves every device's
    // blips at once, and the server's word on the stream's latency is then off for seconds,
    // settling a step at each of its timing reports. 200 ms of sound in the stream ride out a test
    // thread kept waiting on a loaded machine, where 20 ms ran dry a few times a minute.
    void playRoom(std::vector<SimulatedDevice*> devices) {
        auto context = backend_->context();
        ASSERT_TRUE(context);
        PulsePlaybackStream::Options options;
        options.device = "room";
        options.latencyFrames = 9600;
        options.timed = true;
        mixer_ = PulsePlaybackStream::open(context, options, [this, devices](float* frames, size_t count) {
            std::fill(frames, frames + 2 * count, 0.0f);
            const PulsePlaybackStream* stream = stream_.load();
            if (!stream) return;
            const auto latency = stream->latencyTicksInHandler();
            if (!latency) return;
            const double heardAtMs = HostClock::milliseconds(HostClock::nowTicks() + *latency);
            for (auto* device : devices)
                device->mix(frames, count, heardAtMs);
        });
        ASSERT_TRUE(mixer_);
        stream_ = mixer_.get();
    }

    std::filesystem::path folder_;
    std::shared_ptr<Server> server_;
    std::atomic<const PulsePlaybackStream*> stream_{nullptr};
    std::unique_ptr<PulsePlaybackStream> mixer_;
};

TEST_F(SyncCalibrationPulseTest, CorrectsTwoDevicesHeardThroughTheRoomMicrophone) {
    SimulatedDevice kitchen("device-kitchen", "Kitchen", 37), attic("device-attic", "Attic", -23);
    ASSERT_TRUE(kitchen.join(server_->httpPort()));
    ASSERT_TRUE(attic.join(server_->httpPort()));
    ASSERT_TRUE(waitUntil([&] { return broadcast().hub().snapshot().size() == 2; }, 10s));
    playRoom({&kitchen, &attic});

    std::mutex lock;
    std::vector<std::string> progress;
    std::promise<std::pair<std::vector<SyncMeasurement>, std::exception_ptr>> finished;
    broadcast().calibrate(
        [&](const std::string& text) {
            std::lock_guard guard(lock);
            progress.push_back(text);
        },
        [&](std::vector<SyncMeasurement> result, std::exception_ptr error) {
            finished.set_value({std::move(result), error});
        },
        std::make_shared<HostCalibrationRoom>(*hal_));
    EXPECT_TRUE(broadcast().isCalibrating());
    auto outcome = finished.get_future();
    ASSERT_EQ(outcome.wait_for(90s), std::future_status::ready);
    auto [measurements, error] = outcome.get();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            FAIL() << failure.what();
        }
    }

    // In slot order (Attic before Kitchen by name), both heard, the last pass within a millisecond
    // or so; the room's own timing (playback and capture latencies) is good to a few milliseconds,
    // so each stored latency is held to that, and the two devices against each other more tightly.
    ASSERT_EQ(measurements.size(), 2u);
    EXPECT_EQ(measurements[0].deviceID, "device-attic");
    EXPECT_EQ(measurements[1].deviceID, "device-kitchen");
#if !defined(__SANITIZE_THREAD__)
    for (const auto& m : measurements) {
        ASSERT_TRUE(m.latenessMs) << m.name << " not heard (" << m.blipsHeard << "/4)";
        EXPECT_NEAR(*m.latenessMs, 0.0, 5.0) << m.name;
    }
    auto latencies = broadcast().hub().latencyByDevice();
    EXPECT_NEAR(latencies["device-kitchen"], -kitchen.errorMs(), 5.0);
    EXPECT_NEAR(latencies["device-attic"], -attic.errorMs(), 5.0);
    EXPECT_NEAR(latencies["device-kitchen"] - latencies["device-attic"], attic.errorMs() - kitchen.errorMs(),
                2.5);
#else
    // Not the milliseconds under ThreadSanitizer: it slows the room's mixer callback and both
    // streams' clients some tenfold, and the room's timing scatters with them, past the room's few
    // milliseconds (seen: a last pass 8.9 and 6.1 ms off) and even past the 3 ms within which the
    // calibration takes a device's blips to agree (seen: 4 of 4 heard, none agreeing). The run
    // still takes the calibration's threads through every pass; its accuracy is held in the
    // normal build.
#endif

    EXPECT_FALSE(broadcast().hub().isTesting());
    EXPECT_TRUE(waitUntil([&] { return !kitchen.testing() && !attic.testing(); }, 10s)) << "blips off";
    EXPECT_TRUE(waitUntil([&] { return !broadcast().isCalibrating(); }, 10s));
    std::lock_guard guard(lock);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "Listening…");
}

TEST_F(SyncCalibrationPulseTest, RunsTwiceFromStoredLatenciesAndTheSecondRunMovesNothing) {
    // Stored latencies from earlier runs: Kitchen's with its error taken off twice, Attic's far off
    // the other way. Each device's page plays with its stored latency from its join on.
    broadcast().hub().setLatencyByDevice({{"device-kitchen", -74}, {"device-attic", 60}});
    SimulatedDevice kitchen("device-kitchen", "Kitchen", 37), attic("device-attic", "Attic", -23);
    ASSERT_TRUE(kitchen.join(server_->httpPort()));
    ASSERT_TRUE(attic.join(server_->httpPort()));
    ASSERT_TRUE(waitUntil([&] { return broadcast().hub().snapshot().size() == 2; }, 10s));
    playRoom({&kitchen, &attic});

    auto calibrate = [&]() -> std::vector<SyncMeasurement> {
        std::promise<std::pair<std::vector<SyncMeasurement>, std::exception_ptr>> finished;
        broadcast().calibrate(
            nullptr,
            [&](std::vector<SyncMeasurement> result, std::exception_ptr error) {
                finished.set_value({std::move(result), error});
            },
            std::make_shared<HostCalibrationRoom>(*hal_));
        auto outcome = finished.get_future();
        if (outcome.wait_for(90s) != std::future_status::ready) {
            ADD_FAILURE() << "the calibration did not end";
            return {};
        }
        auto [measurements, error] = outcome.get();
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                ADD_FAILURE() << failure.what();
            }
        }
        EXPECT_TRUE(waitUntil([&] { return !broadcast().isCalibrating(); }, 10s));
        return measurements;
    };

    ASSERT_EQ(calibrate().size(), 2u);
    auto first = broadcast().hub().latencyByDevice();
    // The room's own timing is good to a few milliseconds (see above); the devices against each
    // other more tightly.
    EXPECT_NEAR(first["device-kitchen"], -kitchen.errorMs(), 5.0);
    EXPECT_NEAR(first["device-attic"], -attic.errorMs(), 5.0);
    EXPECT_NEAR(first["device-kitchen"] - first["device-attic"], attic.errorMs() - kitchen.errorMs(), 2.5);

    // The second run finds both in step: what it may still move them by is the room's own jitter
    // from one pass to the next (about a millisecond, on a loaded machine up to two), where a run
    // that took each device's error off again moved them by 37 and 23 ms.
    const auto measurements = calibrate();
    ASSERT_EQ(measurements.size(), 2u);
    auto second = broadcast().hub().latencyByDevice();
    for (const auto& m : measurements) {
        ASSERT_TRUE(m.latenessMs) << m.name << " not heard (" << m.blipsHeard << "/4)";
        EXPECT_LE(std::abs(*m.latenessMs), 2.5) << m.name << ": the first run left it in step";
        EXPECT_LE(std::abs(second[m.deviceID] - first[m.deviceID]), 2.5) << m.name;
    }
    EXPECT_NEAR(second["device-kitchen"] - second["device-attic"], attic.errorMs() - kitchen.errorMs(), 2.5);
}

} // namespace
} // namespace loftsound::test
