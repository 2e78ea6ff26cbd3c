// Screen video on a live server, fed by the test pattern: viewers on "/ws-video", keyframe gating
// under backpressure, per-device tiers and synced video in Broadcast mode.

#include "LiveServerFixture.h"

#include "LoftsoundCore/Video/TestDecoder.h"
#include "LoftsoundCore/Video/TestPatternSource.h"
#include "LoftsoundCore/Video/VideoQuality.h"
#include "LoftsoundCore/Viewers/VideoViewers.h"
#include "Support/Eventually.h"
#include "Support/SyncTestClient.h"

#include <cstdio>
#include <cstring>

namespace loftsound::test {
namespace {

using namespace std::chrono_literals;
using Message = SyncTestClient::Message;

std::vector<uint8_t> fromBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos) break;
        bits = (bits << 6) | uint32_t(at);
        if ((count += 6) >= 8) out.push_back(uint8_t(bits >> (count -= 8)));
    }
    return out;
}

// A "/ws-video" binary frame: the keyframe flag, seven zero bytes, the capture time, the NAL units.
struct VideoFrame {
    bool keyframe = false;
    bool zeroPadding = false;
    double captureMs = 0;
    std::vector<uint8_t> units;
};

std::optional<VideoFrame> readVideoFrame(const Message& message) {
    if (message.opcode != WebSocketOpcode::binary || message.payload.size() < 16) return std::nullopt;
    VideoFrame frame;
    frame.keyframe = message.payload[0] == 1;
    frame.zeroPadding = std::all_of(message.payload.begin() + 1, message.payload.begin() + 8,
                                    [](uint8_t b) { return b == 0; });
    std::memcpy(&frame.captureMs, message.payload.data() + 8, 8);
    frame.units.assign(message.payload.begin() + 16, message.payload.end());
    return frame;
}

// The pattern's size: small, so that several tiers encode at once on a loaded machine.
const VideoQuality smallQuality = VideoQuality::box(640, 360, false);

class VideoLive : public LiveServer {
protected:
    void SetUp() override {
        ::setenv("LOFTSOUND_VIDEO_TEST_PATTERN", "1", 1);
        LiveServer::SetUp();
        pairing_->setOpenAccess(true);
        server_ = makeServer(false);
        configure(*features_.video);
        server_->start();
        features_.video->setQuality(smallQuality);
    }
    void TearDown() override {
        LiveServer::TearDown();
        ::unsetenv("LOFTSOUND_VIDEO_TEST_PATTERN");
    }
    virtual void configure(VideoViewers&) {}

    std::unique_ptr<SyncTestClient> viewer(int receiveBuffer = 0) {
        auto client = std::make_unique<SyncTestClient>();
        EXPECT_TRUE(client->connect(httpPort_, receiveBuffer));
        EXPECT_NE(client->upgrade("/ws-video").find(" 101 "), std::string::npos);
        return client;
    }

    // Frames until the first keyframe, which is returned; texts before it are collected.
    static std::optional<VideoFrame> firstKeyframe(SyncTestClient& client,
                                                   std::vector<nlohmann::json>& texts) {
        while (auto message = client.next(20s)) {
            if (message->opcode == WebSocketOpcode::text && message->type() != "alive")
                texts.push_back(message->json);
            if (auto frame = readVideoFrame(*message); frame && frame->keyframe) return frame;
        }
        return std::nullopt;
    }
};

TEST(VideoLimits, GrowWithTheTierBitRateAboveTheFloor) {
    struct Case {
        int64_t bitRate, high, low;
    } cases[] = {{2'000'000, 196'608, 32'768},
                 {6'000'000, 196'608, 32'768},
                 {12'000'000, 375'000, 62'500},
                 {35'000'000, 1'093'750, 182'291}};
    for (const auto& c : cases) {
        const Backpressure limits = VideoViewers::limitsFor(c.bitRate);
        EXPECT_EQ(limits.highWaterBytes, c.high) << c.bitRate;
        EXPECT_EQ(limits.lowWaterBytes, c.low) << c.bitRate;
        EXPECT_EQ(limits.evictAfterSeconds, 10) << c.bitRate;
    }
}

TEST_F(VideoLive, ViewerGetsTheConfigThenAKeyframeThatDecodesToThePattern) {
    auto client = viewer();
    std::vector<nlohmann::json> texts;
    const double before = HostClock::nowMs();
    const auto keyframe = firstKeyframe(*client, texts);
    ASSERT_TRUE(keyframe);
    // The test pattern publishes no source, so the config is the only text.
    ASSERT_EQ(texts.size(), 1u);
    const auto& config = texts.front();
    EXPECT_EQ(config["type"], "video-config");
    EXPECT_EQ(config["width"], 640);
    EXPECT_EQ(config["height"], 360);
    EXPECT_EQ(config["codec"].get<std::string>().rfind("avc1.", 0), 0u);
    EXPECT_TRUE(keyframe->zeroPadding);
    EXPECT_NEAR(keyframe->captureMs, before, 20'000);

    TestDecoder decoder(false, fromBase64(config["descriptionBase64"]));
    auto pictures = decoder.decode(keyframe->units);
    if (pictures.empty()) pictures = decoder.flush();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(pictures[0].width, 640);
    EXPECT_EQ(pictures[0].height, 360);
    // Mostly the warm background (BT.709 limited range: Y 224, blue below and red above neutral).
    EXPECT_NEAR(pictures[0].y, 210, 15);
    EXPECT_LT(pictures[0].cb, 124);
    EXPECT_GT(pictures[0].cr, 130);
    EXPECT_TRUE(waitForLog("video: default viewer \u2014 starting screen capture"));

    client->close();
    EXPECT_TRUE(waitForLog("video: no default viewers \u2014 stopping screen capture"));
}

// A viewer that never reads is dropped and then evicted after about 10 s; meanwhile the healthy
// viewer keeps a clean stream and is not flooded with keyframes.
TEST_F(VideoLive, StalledViewerIsEvictedWithoutAKeyframeStorm) {
    auto healthy = viewer();
    std::vector<nlohmann::json> texts;
    auto first = firstKeyframe(*healthy, texts);
    ASSERT_TRUE(first);
    TestDecoder decoder(false, fromBase64(texts.back()["descriptionBase64"]));
    decoder.decode(first->units);

    auto stalled = viewer(4096);
    ASSERT_TRUE(eventually([&] { return features_.video->viewerCount() == 2; }));
    int frames = 0, keyframes = 0;
    double lastCapture = first->captureMs, largestGapMs = 0;
    // The test pattern's pictures are small, so filling the stalled socket takes a while, longer on
    // a loaded machine that encodes fewer of them.
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    bool evicted = false;
    while (std::chrono::steady_clock::now() < deadline && !(evicted && frames > 0)) {
        if (auto message = healthy->next(1s)) {
            if (auto frame = readVideoFrame(*message)) {
                ++frames;
                keyframes += frame->keyframe;
                largestGapMs = std::max(largestGapMs, frame->captureMs - lastCapture);
                lastCapture = frame->captureMs;
                decoder.decode(frame->units);
            }
        }
        evicted = evicted || waitForLog("evicted: not draining its socket", 0s);
    }
    EXPECT_TRUE(evicted);
    EXPECT_GT(frames, 100);
    // The start, the stalled viewer's welcome, and at most a few repeats; a storm gives dozens.
    EXPECT_LE(keyframes, 4);
    // The healthy viewer never waits for the stalled one, which would hold it up until the stalled
    // one's eviction (10 s). Shorter gaps are the machine's: a loaded one encodes fewer pictures.
    EXPECT_LT(largestGapMs, VideoViewers::limits.evictAfterSeconds * 1000 / 2) << largestGapMs << " ms";
    EXPECT_EQ(decoder.errors(), 0);
}

// A page's own requests, sent as fast as it can for 2 s: served at most once per 250 ms however
// many come, and the one held back last is served too. The bound is counted from the time the test
// saw pass, which a loaded machine stretches (the frames then wait in the socket, and the reading
// goes on past the 2 s).
TEST_F(VideoLive, PageKeyframeRequestsAreRateLimited) {
    const auto begun = std::chrono::steady_clock::now();
    auto client = viewer();
    std::vector<nlohmann::json> texts;
    ASSERT_TRUE(firstKeyframe(*client, texts));
    const auto end = std::chrono::steady_clock::now() + 2s;
    int keyframes = 0;
    while (std::chrono::steady_clock::now() < end) {
        client->send({{"type", "video-keyframe"}});
        while (auto message = client->next(5ms))
            if (auto frame = readVideoFrame(*message)) keyframes += frame->keyframe;
    }
    client->send({{"type", "video-keyframe"}});
    bool served = false;
    while (!served) {
        auto message = client->next(20s);
        ASSERT_TRUE(message) << "the last request was not served";
        if (auto frame = readVideoFrame(*message)) served = frame->keyframe;
    }
    ++keyframes;
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    // Besides the welcome's keyframe (not counted), the page's requests bring one per 250 ms at most;
    // a flood gives one for nearly every picture. A viewer that reads this slowly may also fall
    // behind and lose pictures (seen under ThreadSanitizer), and then asks for its own keyframe as
    // any viewer does, which the tier passes on as often as every 100 ms: the bound is that one.
    EXPECT_GE(keyframes, 2) << "requests are served again and again";
    EXPECT_LE(keyframes, 1 + int(elapsedMs / 100)) << "in " << elapsedMs << " ms";
    std::printf("%d keyframes in %.0f ms\n", keyframes, elapsedMs);
}

class PerDeviceVideoLive : public VideoLive {
protected:
    void configure(VideoViewers& video) override { video.perDevice = true; }
};

// One device announcing size after size: tiers stay bounded, the last size is served, and the
// tier is freed when the device leaves.
TEST_F(PerDeviceVideoLive, AFloodOfSizesLeavesTheTierCountBoundedAndFreedOnLeaving) {
    auto client = viewer();
    std::vector<nlohmann::json> texts;
    ASSERT_TRUE(firstKeyframe(*client, texts));
    for (int i = 0; i < 40; ++i)
        client->send({{"type", "video-caps"}, {"maxWidth", 400 + 16 * i}, {"maxHeight", 300 + 8 * i}});
    const std::string last = "gets 1024\u00D7612 (its maximum)";
    ASSERT_TRUE(waitForLog(last, 30s));
    EXPECT_LE(features_.video->extraTierCount(), VideoViewers::maxExtraTiers);
    // Frames of the earlier sizes may still be on their way; then the last size's config and keyframe.
    bool served = false;
    while (!served) {
        texts.clear();
        auto keyframe = firstKeyframe(*client, texts);
        ASSERT_TRUE(keyframe);
        served = !texts.empty() && texts.back()["width"] == 1024 && texts.back()["height"] == 612;
    }

    // A device whose box is the default quality shares the default tier.
    client->send({{"type", "video-caps"}, {"maxWidth", 640}, {"maxHeight", 360}});
    EXPECT_TRUE(waitForLog("video: no 1024\u00D7612 viewers \u2014 stopping screen capture", 30s));
    EXPECT_TRUE(eventually([&] { return features_.video->extraTierCount() == 0; }));
}

// Past the bound of per-device tiers, a device in use by others shares the nearest tier that is not
// larger than its box. Synced devices that do not want video are assigned tiers without starting them.
TEST_F(PerDeviceVideoLive, PastTheBoundADeviceSharesTheNearestTier) {
    server_->broadcastMode().setEnabled(true);
    std::vector<std::unique_ptr<SyncTestClient>> devices;
    auto join = [&](int width, int height, const std::string& gets) {
        devices.push_back(std::make_unique<SyncTestClient>());
        ASSERT_TRUE(devices.back()->connectSynced(httpPort_));
        // One more such line than before.
        const std::string line = "gets " + gets;
        auto count = [&] {
            std::lock_guard guard(lock_);
            return std::count_if(logs_.begin(), logs_.end(),
                                 [&](const std::string& l) { return l.find(line) != std::string::npos; });
        };
        const auto before = count();
        devices.back()->send({{"type", "sync-join"},
                              {"codecs", {"pcm"}},
                              {"videoCaps", {{"maxWidth", width}, {"maxHeight", height}}}});
        ASSERT_TRUE(eventually([&] { return count() > before; }));
    };
    for (int i = 0; i < int(VideoViewers::maxExtraTiers); ++i)
        join(400 + 16 * i, 300 + 8 * i, VideoQuality::box(400 + 16 * i, 300 + 8 * i, false).label() + " (its maximum)");
    EXPECT_EQ(features_.video->extraTierCount(), VideoViewers::maxExtraTiers);
    // 520 × 358: the 512 × 356 tier, not the larger default (640 × 360), and the log says so.
    join(520, 358, "512\u00D7356, the nearest tier in use (its maximum: 520\u00D7358)");
    EXPECT_EQ(features_.video->extraTierCount(), VideoViewers::maxExtraTiers);
    EXPECT_FALSE(waitForLog("starting screen capture", 0s));
}

// Broadcast mode: a device that asks for video gets the config and a type-3 keyframe on the shared
// time line, then a keyframe at least every 2 s.
TEST_F(VideoLive, SyncedListenerGetsVideoOnTheSharedTimeLine) {
    server_->broadcastMode().setEnabled(true);
    SyncTestClient device;
    ASSERT_TRUE(device.connectSynced(httpPort_));
    ASSERT_TRUE(device.send({{"type", "sync-join"}, {"codecs", {"pcm"}}, {"video", true}}));
    ASSERT_TRUE(waitForLog("joined (pcm + video)"));
    bool config = false;
    std::vector<double> keyStamps;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (keyStamps.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        auto message = device.next(5s);
        if (!message) break;
        if (message->type() == "video-config") config = true;
        if (message->sync && message->sync->type == SyncPacketType::video) {
            if (!config) ADD_FAILURE() << "video before its config";
            if (message->sync->keyframe)
                keyStamps.push_back(message->stamp());
            else if (keyStamps.empty())
                ADD_FAILURE() << "a delta frame before the first keyframe";
        }
    }
    ASSERT_EQ(keyStamps.size(), 3u);
    EXPECT_NEAR(keyStamps.front(), HostClock::nowMs(), 30'000);
    // The 2 s keyframe timer (a still picture or thinned frames in between).
    EXPECT_LT(keyStamps[2] - keyStamps[1], 3000);
}

} // namespace
} // namespace loftsound::test
