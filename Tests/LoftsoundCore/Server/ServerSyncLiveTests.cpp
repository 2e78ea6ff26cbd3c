// Broadcast mode end to end on a live server fed by the test tone, with simulated devices.

#include "LiveServerFixture.h"

#include "Support/Eventually.h"
#include "Support/SyncTestClient.h"

#include "LoftsoundCore/Sync/SyncCalibration.h"

#include <atomic>
#include <cmath>
#include <future>
#include <random>
#include <thread>

namespace loftsound::test {
namespace {

using namespace std::chrono_literals;

// A live server with Broadcast mode on, open to everyone.
class BroadcastServer : public LiveServer {
protected:
    void SetUp() override {
        LiveServer::SetUp();
        pairing_->setOpenAccess(true);
        startServer(false);
        broadcast().setEnabled(true);
    }

    BroadcastMode& broadcast() { return server_->broadcastMode(); }

    // The stamps of the stored PCM packets, with their chunks' lengths in ms.
    std::vector<std::pair<double, double>> storedStamps() {
        std::vector<std::pair<double, double>> out;
        for (const auto& frame : broadcast().hub().history().backlog("pcm", 0)) {
            const size_t head = frame->size() - 2 < 126 ? 2 : 4; // the frame head holds the length
            const auto header = SyncWire::readHeader(frame->data() + head, SyncWire::headerBytes);
            out.emplace_back(header->stampMs, double(frame->size() - head - SyncWire::headerBytes) / 4 / 48);
        }
        return out;
    }
};

class BroadcastLive : public BroadcastServer {
protected:
    void SetUp() override {
        BroadcastServer::SetUp();
        startTone();
    }

    // Enough stamped sound for a whole backlog (delay 500 ms + 300 ms).
    void waitForHistory(double ms = 1000) {
        ASSERT_TRUE(eventually([&] {
            const auto backlog = broadcast().hub().history().backlog("pcm", HostClock::nowMs() - ms);
            return !backlog.empty() && SyncWire::readHeader(backlog.front()->data() + 4, 16)->stampMs <
                                           HostClock::nowMs() - ms + 50;
        }));
    }
};

// What one device saw after its join: the hello, then its packets up to the "sync-latency" text,
// then the "sync-test" text, then live packets for `liveFor`.
struct Joined {
    std::string problem; // empty when the order was right
    nlohmann::json hello, latency, test;
    std::vector<SyncTestClient::Message> packets;
    double joinSentAtMs = 0, helloAtMs = 0;
    size_t backlogCount = 0;
};

Joined joinAndListen(SyncTestClient& client, std::chrono::milliseconds liveFor,
                     const std::vector<std::string>& codecs = {"pcm"}, const std::string& device = "") {
    Joined out;
    out.joinSentAtMs = HostClock::nowMs();
    client.join(codecs, device);
    enum { hello, backlog, test, live } stage = hello;
    const auto end = std::chrono::steady_clock::now() + liveFor + 10s;
    std::optional<std::chrono::steady_clock::time_point> liveUntil;
    while (!liveUntil || std::chrono::steady_clock::now() < *liveUntil) {
        if (std::chrono::steady_clock::now() > end) {
            out.problem = "timed out";
            break;
        }
        auto message = client.next(2s);
        if (!message) {
            out.problem = "no message";
            break;
        }
        if (message->opcode == WebSocketOpcode::ping) continue;
        const std::string type = message->type();
        if (stage == hello) {
            if (type != "sync-hello") return out.problem = "first message " + type, out;
            out.hello = message->json;
            out.helloAtMs = HostClock::nowMs();
            stage = backlog;
        } else if (message->sync) {
            out.packets.push_back(std::move(*message));
            if (stage == backlog) out.backlogCount = out.packets.size();
        } else if (stage == backlog && type == "sync-latency") {
            out.latency = message->json;
            stage = test;
        } else if (stage == test && type == "sync-test") {
            out.test = message->json;
            stage = live;
            liveUntil = std::chrono::steady_clock::now() + liveFor;
        } else {
            return out.problem = "unexpected " + type, out;
        }
    }
    return out;
}

// Every type-1 stamp follows the previous one by the previous chunk's duration: nothing missed,
// nothing twice (the stamp clock smooths jitter by well under a millisecond per chunk).
std::string contiguity(const std::vector<SyncTestClient::Message>& packets) {
    for (size_t i = 1; i < packets.size(); ++i) {
        const double expected = packets[i - 1].stamp() + double(packets[i - 1].pcmFrames()) / 48.0;
        if (std::abs(packets[i].stamp() - expected) > 1.0)
            return "packet " + std::to_string(i) + " stamped " + std::to_string(packets[i].stamp()) +
                   ", expected " + std::to_string(expected);
    }
    return "";
}

// A start on a busy machine: the capture runs, but the sender thread gets to it only later, and
// then drains what has waited in one burst of large chunks.
class BroadcastBusyStart : public BroadcastServer {};

TEST_F(BroadcastBusyStart, CaptureHeldAtTheStartMakesNoJumpAndARestartStillDoes) {
    pipe_ = std::make_shared<PCMPipe>(2.0);
    sender_ = std::make_unique<AudioSender>(pipe_, std::vector<std::shared_ptr<PCMProcessor>>{},
                                            std::vector<std::shared_ptr<PCMConsumer>>{server_});
    tone_ = std::make_unique<TestToneFeed>(pipe_);
    tone_->start();
    // The capture's first 1.2 s wait for the sender, as on a busy machine.
    ASSERT_TRUE(eventually([&] { return pipe_->ring().available() >= int64_t(1.2 * 48000 * 4); }));
    sender_->start(256 / 48.0);
    ASSERT_TRUE(eventually([&] {
        const auto stamps = storedStamps();
        return !stamps.empty() && stamps.back().first - stamps.front().first > 1500;
    }));
    auto stamps = storedStamps();
    for (size_t i = 1; i < stamps.size(); ++i) {
        const double step = stamps[i].first - stamps[i - 1].first;
        ASSERT_NEAR(step, stamps[i - 1].second, 1.0) << "packet " << i << " of " << stamps.size();
    }
    {
        std::lock_guard guard(lock_);
        for (const auto& line : logs_)
            EXPECT_EQ(line.find("timeline jumped"), std::string::npos) << line;
    }

    // A real restart: nothing captured for a second, then the tone again. Once the late chunks
    // have run out their count, the time line jumps, and says so.
    tone_->stop();
    std::this_thread::sleep_for(1s); // the capture's own gap
    tone_->start();
    EXPECT_TRUE(waitForLog("sync: timeline jumped +", 40s));
    std::lock_guard guard(lock_);
    for (const auto& line : logs_)
        if (line.find("timeline jumped") != std::string::npos) {
            EXPECT_NE(line.find(" ms (capture restarted)"), std::string::npos) << line;
        }
}

TEST_F(BroadcastLive, FirstJoinGetsHelloBacklogLatencyAndTestInOrder) {
    waitForHistory();
    SyncTestClient device;
    ASSERT_TRUE(device.connectSynced(httpPort_));
    const Joined joined = joinAndListen(device, 300ms);
    ASSERT_EQ(joined.problem, "");
    EXPECT_EQ(joined.hello, nlohmann::json::parse(R"({"type":"sync-hello","delayMs":500,"generation":0,
        "sampleRate":48000,"channels":2,"codec":"pcm"})"));
    EXPECT_EQ(joined.latency, nlohmann::json::parse(R"({"type":"sync-latency","ms":0})"));
    EXPECT_EQ(joined.test, nlohmann::json::parse(R"({"type":"sync-test","on":false})"));
    ASSERT_GT(joined.backlogCount, 100u);
    // The backlog starts with the first chunk stamped at or after now − 500 − 300 at the welcome.
    const double first = joined.packets.front().stamp();
    EXPECT_GE(first, joined.joinSentAtMs - 800);
    // The chunk before it in the history was stamped before then (a loaded machine's sender
    // drains in larger chunks than 256 frames, so the first one may begin well after then).
    const auto stamps = storedStamps();
    const auto at =
        std::find_if(stamps.begin(), stamps.end(), [&](const auto& s) { return s.first >= first; });
    ASSERT_NE(at, stamps.end());
    ASSERT_NE(at, stamps.begin()) << "the history still holds the chunk before the backlog";
    EXPECT_LT(std::prev(at)->first, joined.helloAtMs - 800);
    EXPECT_EQ(contiguity(joined.packets), "");
    for (const auto& packet : joined.packets)
        EXPECT_EQ(packet.sync->type, SyncPacketType::pcm);
    EXPECT_TRUE(waitForLog("sync: ::ffff:127.0.0.1 joined (pcm)"));
    const auto listeners = broadcast().hub().snapshot();
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].name, "::ffff:127.0.0.1");
    EXPECT_EQ(listeners[0].deviceID, "");
}

TEST_F(BroadcastLive, DevicesJoiningAtRandomMomentsUnderLoadGetContiguousStamps) {
    waitForHistory();
    // Load: a thread per core spinning beside the sender while the devices join.
    std::atomic<bool> spinning{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back([&] {
            volatile uint64_t x = 0;
            while (spinning)
                x = x + 1;
        });
    constexpr int devices = 8;
    std::vector<Joined> results(devices);
    std::vector<double> clockErrors(devices);
    std::vector<std::thread> threads;
    std::mt19937 random(42);
    for (int i = 0; i < devices; ++i) {
        const auto wait = std::chrono::milliseconds(random() % 600);
        threads.emplace_back([&, i, wait] {
            // Device clocks far from the host's, some fast and some slow.
            SyncTestClient device(1e6 * (i + 1), (i % 2 ? 80.0 : -120.0));
            if (!device.connectSynced(httpPort_)) {
                results[i].problem = "no upgrade";
                return;
            }
            std::this_thread::sleep_for(wait);
            device.estimateHostClock();
            clockErrors[i] = device.hostFromDevice(device.deviceNowMs()) - HostClock::nowMs();
            results[i] = joinAndListen(device, 700ms);
            // At least 50 live packets after the backlog, however long the loaded machine takes to
            // send them (700 ms hold some 130 on a quiet one; fewer than 50 were seen at load 27).
            auto& joined = results[i];
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (joined.problem.empty() && joined.packets.size() <= joined.backlogCount + 50 &&
                   std::chrono::steady_clock::now() < deadline)
                if (auto message = device.next(2s); message && message->sync)
                    joined.packets.push_back(std::move(*message));
        });
    }
    for (auto& thread : threads)
        thread.join();
    spinning = false;
    for (auto& thread : load)
        thread.join();
    for (int i = 0; i < devices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        ASSERT_EQ(results[i].problem, "");
        EXPECT_GT(results[i].packets.size(), results[i].backlogCount + 50);
        EXPECT_EQ(contiguity(results[i].packets), "");
        EXPECT_LT(std::abs(clockErrors[i]), 20.0) << "the probes place the device clock on the host's";
    }
}

TEST_F(BroadcastLive, DelayAndCodecChangesWelcomeEveryMemberAgain) {
    waitForHistory(2500);
    SyncTestClient pcmOnly, both;
    ASSERT_TRUE(pcmOnly.connectSynced(httpPort_));
    ASSERT_TRUE(both.connectSynced(httpPort_));
    ASSERT_EQ(joinAndListen(pcmOnly, 50ms).problem, "");
    ASSERT_EQ(joinAndListen(both, 50ms, {"pcm", "aac"}).problem, "");

    const double changedAt = HostClock::nowMs();
    broadcast().setDelay(2000);
    for (SyncTestClient* device : {&pcmOnly, &both}) {
        const auto hello = device->nextText("sync-hello");
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->json["delayMs"], 2000);
        // The new backlog reaches 2300 ms back, and live packets follow it without a gap.
        std::vector<SyncTestClient::Message> packets;
        while (packets.size() < 500) {
            auto message = device->next();
            ASSERT_TRUE(message);
            if (message->sync) packets.push_back(std::move(*message));
        }
        EXPECT_GE(packets.front().stamp(), changedAt - 2300);
        EXPECT_LT(packets.front().stamp(), changedAt - 2200);
        EXPECT_EQ(contiguity(packets), "");
    }

    broadcast().setCodec("aac");
    const auto pcmHello = pcmOnly.nextText("sync-hello");
    const auto aacHello = both.nextText("sync-hello");
    ASSERT_TRUE(pcmHello && aacHello);
    EXPECT_EQ(pcmHello->json["codec"], "pcm");
    EXPECT_EQ(aacHello->json["codec"], "aac");
    EXPECT_EQ(aacHello->json["codecString"], "mp4a.40.2");
    EXPECT_TRUE(aacHello->json["descriptionBase64"].is_string());
    for (int i = 0; i < 100; ++i) {
        auto message = both.next();
        ASSERT_TRUE(message);
        if (message->opcode == WebSocketOpcode::binary) {
            EXPECT_EQ(message->sync->type, SyncPacketType::aac);
        }
    }
}

TEST_F(BroadcastLive, SwitchingOffRemovesDevicesAndAReEnabledHubServesNoStaleStamps) {
    waitForHistory();
    SyncTestClient joined, connected;
    ASSERT_TRUE(joined.connectSynced(httpPort_));
    ASSERT_TRUE(connected.connectSynced(httpPort_));
    ASSERT_EQ(joinAndListen(joined, 50ms).problem, "");
    broadcast().setEnabled(false);
    for (SyncTestClient* device : {&joined, &connected}) {
        while (device->next(2s)) {
        }
        EXPECT_TRUE(device->closedByPeer());
    }
    EXPECT_TRUE(waitForLog("sync: ::ffff:127.0.0.1 left"));
    SyncTestClient refused;
    ASSERT_TRUE(refused.connect(httpPort_));
    EXPECT_EQ(refused.upgrade(), "HTTP/1.1 409 Conflict");

    std::this_thread::sleep_for(600ms);
    const double onAt = HostClock::nowMs();
    broadcast().setEnabled(true);
    std::this_thread::sleep_for(300ms);
    SyncTestClient late;
    ASSERT_TRUE(late.connectSynced(httpPort_));
    const Joined again = joinAndListen(late, 100ms);
    ASSERT_EQ(again.problem, "");
    ASSERT_FALSE(again.packets.empty());
    // Everything served was captured after the switch (less one chunk's hand-over slack).
    EXPECT_GE(again.packets.front().stamp(), onAt - 30);
    EXPECT_EQ(contiguity(again.packets), "");
}

// A room on the host clock whose waits last until they end or the calibration is cancelled, with a
// microphone that hears nothing.
class QuietRoom : public SyncCalibrationRoom {
public:
    double nowMs() override { return HostClock::nowMs(); }
    bool sleepUntil(double macMs, const std::stop_token& stop) override {
        waits++;
        std::mutex lock;
        std::condition_variable_any wake;
        std::unique_lock guard(lock);
        wake.wait_for(guard, stop, std::chrono::milliseconds(int64_t(std::max(macMs - nowMs(), 0.0))),
                      [] { return false; });
        return !stop.stop_requested();
    }
    std::unique_ptr<SyncRoomRecorder> microphone() override {
        struct Deaf : SyncRoomRecorder {
            void start() override {}
            void stop() override {}
            RoomMicrophone::Recording recording() override { return {}; }
        };
        return std::make_unique<Deaf>();
    }
    std::atomic<int> waits{0};
};

std::string errorText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

TEST_F(BroadcastLive, AutoSyncRunsOneAtATimeAndAStopCancelsIt) {
    using Outcome = std::pair<std::vector<SyncMeasurement>, std::exception_ptr>;
    auto calibrate = [&](std::promise<Outcome>& outcome, std::shared_ptr<SyncCalibrationRoom> room) {
        broadcast().calibrate(
            {},
            [&outcome](std::vector<SyncMeasurement> result, std::exception_ptr error) {
                outcome.set_value({std::move(result), std::move(error)});
            },
            std::move(room));
    };
    // Nobody plays synced sound yet.
    std::promise<Outcome> empty;
    calibrate(empty, std::make_shared<QuietRoom>());
    EXPECT_EQ(errorText(empty.get_future().get().second), "No device is playing synced sound");

    SyncTestClient device;
    ASSERT_TRUE(device.connectSynced(httpPort_));
    ASSERT_TRUE(device.join({"pcm"}, "device-1", std::string("Kitchen")));
    ASSERT_TRUE(eventually([&] { return broadcast().hub().snapshot().size() == 1; }));

    auto room = std::make_shared<QuietRoom>();
    std::promise<Outcome> first, second;
    calibrate(first, room);
    ASSERT_TRUE(eventually([&] { return room->waits > 0; })) << "listening";
    EXPECT_TRUE(broadcast().hub().isTesting());
    auto test = device.nextText("sync-test"); // the welcome's, blips off
    if (test && !test->json.value("on", false)) test = device.nextText("sync-test");
    ASSERT_TRUE(test);
    EXPECT_EQ(test->json, nlohmann::json::parse(R"({"type":"sync-test","on":true,"slots":1,"slot":0})"));
    calibrate(second, std::make_shared<QuietRoom>());
    EXPECT_EQ(errorText(second.get_future().get().second), "Auto-sync is already running");

    server_->stop();
    auto ended = first.get_future();
    ASSERT_EQ(ended.wait_for(0s), std::future_status::ready) << "the stop waits for the calibration";
    EXPECT_EQ(errorText(ended.get().second), "Auto-sync was stopped");
    EXPECT_FALSE(broadcast().hub().isTesting()) << "blips off";
    EXPECT_FALSE(broadcast().isCalibrating());
}

} // namespace
} // namespace loftsound::test
