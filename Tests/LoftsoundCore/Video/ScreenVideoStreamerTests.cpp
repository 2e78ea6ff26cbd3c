#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Video/NV12Converter.h"
#include "LoftsoundCore/Video/ScreenVideoStreamer.h"
#include "LoftsoundCore/Video/TestPatternSource.h"
#include "LoftsoundCore/Video/VideoError.h"
#include "Support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace loftsound;
using loftsound::test::eventually;

namespace {

// A source the test drives: it counts the streamer's calls and delivers images when told, on the
// streamer's queue like a real source.
struct FakeSource final : VideoFrameSource {
    int starts = 0, stops = 0;
    std::vector<VideoQuality> qualities;
    std::vector<uint32_t> windows;
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void setQuality(const VideoQuality& q) override { qualities.push_back(q); }
    void selectWindow(uint32_t id) override { windows.push_back(id); }
};

struct Encode {
    const PixelBuffer* image;
    double captureMs;
    bool keyframe;
};

// Records every encode; fails while `failing` is set.
struct FakeEncoder final : VideoEncoder {
    std::mutex lock;
    std::vector<Encode> encodes;
    int invalidations = 0;
    std::vector<std::pair<int64_t, bool>> configures;
    std::atomic<bool> failing{false};

    void configure(int64_t bitRate, bool hevc) override { configures.emplace_back(bitRate, hevc); }
    void encode(const std::shared_ptr<const PixelBuffer>& image, double captureMs, bool forceKeyframe,
                const FrameHandler& onFrame) override {
        if (failing) throw VideoError::encoder(-22);
        {
            std::lock_guard guard(lock);
            encodes.push_back({image.get(), captureMs, forceKeyframe});
        }
        onFrame(EncodedVideoFrame{{1}, forceKeyframe, captureMs, std::nullopt});
    }
    void invalidate() override { ++invalidations; }

    std::vector<Encode> snapshot() {
        std::lock_guard guard(lock);
        return encodes;
    }
};

class StreamerTest : public testing::Test {
protected:
    StreamerTest() {
        auto encoder = std::make_unique<FakeEncoder>();
        encoder_ = encoder.get();
        streamer_ = ScreenVideoStreamer::make(
            queue_, source_, std::move(encoder), [this](const EncodedVideoFrame&) { ++frames_; },
            [this](const std::string& text) {
                std::lock_guard guard(errorLock_);
                errors_.push_back(text);
            },
            [this](const std::shared_ptr<const PixelBuffer>&) { ++pixelBuffers_; });
    }

    // Runs on the queue after everything asked of the streamer so far.
    template <class F> auto onQueue(F f) { return queue_->syncResult(f); }
    void settle() {
        onQueue([] {});
    }
    void deliver(const std::shared_ptr<const PixelBuffer>& image, double ms = 1) {
        onQueue([&] { source_->onImage(image, ms); });
    }
    std::shared_ptr<const PixelBuffer> image() { return PixelBuffer::make(64, 64); }

    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("loftsound.video");
    std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
    FakeEncoder* encoder_ = nullptr;
    std::atomic<int> frames_{0}, pixelBuffers_{0};
    std::mutex errorLock_;
    std::vector<std::string> errors_;
    std::shared_ptr<ScreenVideoStreamer> streamer_;
};

TEST_F(StreamerTest, StartsAndStopsTheSourceOnceAndDropsImagesWhileStopped) {
    streamer_->stop(); // stopped already: nothing
    streamer_->start();
    streamer_->start();
    settle();
    EXPECT_EQ(source_->starts, 1);
    streamer_->stop();
    streamer_->stop();
    settle();
    EXPECT_EQ(source_->stops, 1);
    EXPECT_EQ(encoder_->invalidations, 1); // the next start begins a new session
    deliver(image());
    EXPECT_EQ(pixelBuffers_, 0);
    EXPECT_TRUE(encoder_->snapshot().empty());
}

TEST_F(StreamerTest, KeyframesComeFirstAfterStartAndAtOnceOnRequest) {
    streamer_->requestKeyframe(); // stopped: only the flag
    streamer_->start();
    const auto first = image(), second = image();
    deliver(first, 10);
    deliver(second, 20);
    streamer_->requestKeyframe(); // a new picture since the last keyframe: re-encoded at once
    settle();
    const auto encodes = encoder_->snapshot();
    ASSERT_EQ(encodes.size(), 3u);
    EXPECT_TRUE(encodes[0].keyframe);
    EXPECT_FALSE(encodes[1].keyframe);
    EXPECT_TRUE(encodes[2].keyframe);
    EXPECT_EQ(encodes[2].image, second.get());
    EXPECT_GT(encodes[2].captureMs, 20); // the re-encode carries the time of the request
    EXPECT_EQ(pixelBuffers_, 2);
    EXPECT_EQ(frames_, 3);

    streamer_->stop();
    streamer_->start();
    streamer_->requestKeyframe(); // the last image went with the stop: nothing to encode
    settle();
    EXPECT_EQ(encoder_->snapshot().size(), 3u);
}

// A viewer that drops every keyframe asks again at once; each request must not become another
// keyframe of the same picture, or healthy viewers drown in them.
TEST_F(StreamerTest, RepeatedRequestsForTheSamePictureGiveOneKeyframePerHundredMilliseconds) {
    streamer_->start();
    const auto picture = image();
    onQueue([&] {
        source_->onImage(picture, 1); // the start's keyframe
        for (int i = 0; i < 20; ++i)
            streamer_->requestKeyframe(); // queued behind this task, microseconds later
    });
    settle();
    auto keyframes = [&] {
        int n = 0;
        for (const auto& e : encoder_->snapshot())
            n += e.keyframe;
        return n;
    };
    EXPECT_EQ(keyframes(), 1); // the start's keyframe; the burst waits for the repeat limit
    ASSERT_TRUE(eventually([&] { return keyframes() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(keyframes(), 2); // one held-back request served, not twenty
    const auto fresh = image();
    deliver(fresh);
    streamer_->requestKeyframe(); // a new picture is always worth a keyframe
    settle();
    EXPECT_EQ(keyframes(), 3);
    EXPECT_EQ(encoder_->snapshot().back().image, fresh.get());
}

TEST_F(StreamerTest, SyncedViewingThinsImagesToThirtyASecondAndRefreshesAStillScreen) {
    streamer_->setSyncedViewing(true);
    streamer_->setSyncedViewing(true); // one timer
    streamer_->start();
    const auto a = image(), b = image(), c = image();
    onQueue([&] {
        source_->onImage(a, 1);
        source_->onImage(b, 2); // microseconds later: below the floor, skipped
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    size_t before = 0, after = 0;
    onQueue([&] {
        before = encoder_->snapshot().size();
        source_->onImage(c, 3); // past the floor
        after = encoder_->snapshot().size();
    });
    // Unless a stalled machine let a refresh of a come first (which resets the floor), c is encoded.
    if (before == 1) {
        EXPECT_EQ(after, 2u);
    }
    const auto has = [&](const PixelBuffer* p) {
        for (const auto& e : encoder_->snapshot())
            if (e.image == p) return true;
        return false;
    };
    EXPECT_EQ(encoder_->snapshot().front().image, a.get());
    EXPECT_FALSE(has(b.get()));
    EXPECT_EQ(pixelBuffers_, 3); // the raw feed sees every image

    // Nothing new: the last image is encoded again, each time stamped with the current time.
    const auto refreshes = [&] {
        std::vector<Encode> out;
        for (const auto& e : encoder_->snapshot())
            if (e.image == c.get()) out.push_back(e);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return refreshes().size() >= 3; }));
    const auto again = refreshes();
    EXPECT_GT(again[2].captureMs, again[1].captureMs);
    EXPECT_GE(again[2].captureMs - again[1].captureMs, ScreenVideoStreamer::stillFrameAfterMs);

    streamer_->setSyncedViewing(false);
    settle();
    const size_t count = encoder_->snapshot().size();
    onQueue([&] {
        source_->onImage(a, 4);
        source_->onImage(b, 5); // no floor: both encoded
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(encoder_->snapshot().size(), count + 2); // and no more refreshes
}

TEST_F(StreamerTest, EncoderFailuresReachOnErrorEachTimeAndTheNextImageTriesAgain) {
    streamer_->start();
    encoder_->failing = true;
    deliver(image());
    deliver(image());
    encoder_->failing = false;
    deliver(image());
    settle();
    std::lock_guard guard(errorLock_);
    ASSERT_EQ(errors_.size(), 2u);
    EXPECT_EQ(errors_[0], "H.264 encoder unavailable (-22).");
    EXPECT_EQ(encoder_->snapshot().size(), 1u);
}

TEST_F(StreamerTest, QualityAndWindowGoToEncoderAndSource) {
    streamer_->setQuality(VideoQuality::p1080.withHEVC(true));
    streamer_->selectWindow(42);
    settle();
    EXPECT_EQ(encoder_->configures, (std::vector<std::pair<int64_t, bool>>{{12'000'000, true}}));
    EXPECT_EQ(source_->qualities, std::vector<VideoQuality>{VideoQuality::p1080.withHEVC(true)});
    EXPECT_EQ(source_->windows, std::vector<uint32_t>{42});
}

// Y, Cb, Cr of one colour as the capture converts it.
std::array<int, 3> converted(TestPatternSource::RGB c) {
    const uint8_t bgrx[16] = {c.b, c.g, c.r, 0, c.b, c.g, c.r, 0, c.b, c.g, c.r, 0, c.b, c.g, c.r, 0};
    auto out = PixelBuffer::make(2, 2);
    NV12Converter().convert(bgrx, 2, 2, 8, *out);
    return {out->luma()[0], out->chroma()[0], out->chroma()[1]};
}

TEST(TestPattern, DrawsTheBarAndTheBlockWhereTheFrameNumberPutsThem) {
    constexpr int w = 1280, h = 720;
    std::vector<uint8_t> bgrx(size_t(w) * h * 4);
    TestPatternSource::draw(bgrx.data(), w, h, w * 4, 30);
    const auto at = [&](int x, int y) {
        const uint8_t* p = &bgrx[(size_t(y) * w + size_t(x)) * 4];
        return std::array<int, 3>{p[2], p[1], p[0]};
    };
    using C = std::array<int, 3>;
    const C background{247, 241, 234}, bar{236, 138, 75}, block{43, 30, 21};
    struct Row {
        int x, y;
        C colour;
    } rows[] = {{639, 400, background}, {640, 400, bar},       {679, 719, bar},  {680, 400, background},
                {640, 0, bar},          {1119, 0, background}, {1120, 0, block}, {1199, 59, block},
                {1200, 59, background}, {1120, 60, background}};
    for (const auto& r : rows)
        EXPECT_EQ(at(r.x, r.y), r.colour) << r.x << "," << r.y;
    // At the right edge the bar is cut, not wrapped.
    TestPatternSource::draw(bgrx.data(), w, h, w * 4, 59);
    EXPECT_EQ(at(1258, 400), bar);
    EXPECT_EQ(at(0, 400), background);
}

TEST(TestPattern, DeliversPicturesOfTheQualitySizeOnItsQueue) {
    auto queue = std::make_shared<SerialQueue>("loftsound.video");
    auto source = TestPatternSource::make(queue, VideoQuality::p720);
    std::mutex lock;
    std::vector<std::shared_ptr<const PixelBuffer>> pictures;
    source->onImage = [&](const std::shared_ptr<const PixelBuffer>& p, double) {
        EXPECT_TRUE(queue->isCurrent());
        std::lock_guard guard(lock);
        if (pictures.size() < 3) pictures.push_back(p); // holding three leaves two to the pool
    };
    queue->sync([&] { source->start(); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return pictures.size() == 3;
    }));
    queue->sync([&] { source->stop(); });
    const auto& first = *pictures[0]; // frame 0: bar at 0..39, block at 0..79 of the top rows
    EXPECT_EQ(first.width(), 1280);
    EXPECT_EQ(first.height(), 720);
    EXPECT_EQ(first.luma()[400 * 1280 + 20], converted(TestPatternSource::bar)[0]);
    EXPECT_EQ(first.luma()[400 * 1280 + 600], converted(TestPatternSource::background)[0]);
    EXPECT_EQ(first.luma()[10 * 1280 + 60], converted(TestPatternSource::block)[0]);
}

TEST(TestPattern, IsRequestedOnlyByExactlyOne) {
    struct Row {
        const char* value;
        bool requested;
    } rows[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}};
    for (const auto& r : rows) {
        if (r.value)
            setenv("LOFTSOUND_VIDEO_TEST_PATTERN", r.value, 1);
        else
            unsetenv("LOFTSOUND_VIDEO_TEST_PATTERN");
        EXPECT_EQ(TestPatternSource::isRequested(), r.requested) << (r.value ? r.value : "(unset)");
    }
    unsetenv("LOFTSOUND_VIDEO_TEST_PATTERN");
}

} // namespace
