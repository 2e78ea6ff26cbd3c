/*
 * Exercises the audio and video ends of the WebRTC side. The microphone tests feed stereo samples
 * into the transport and collect the mono blocks that its callback hands out, then send byte
 * chunks the other way and count the frames that reach a recording delegate. The picture tests
 * check the placeholder card's pixels and use that same card as the still image which the feeder
 * repeats on a timer. Feeder calls are made inside `queue.sync`, and the pushed-frame counter is
 * read from the test thread.
 */
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/WebRTC/PlaceholderCard.h"
#include "LoftsoundCore/WebRTC/VideoTrackFeeder.h"
#include "LoftsoundCore/WebRTC/WebRTCTransport.h"
#include "Support/Eventually.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace loftsound;
using loftsound::test::eventually;

// fontconfig (under cairo's text) keeps its font cache for the life of the process, so the sanitizer
// build's leak check leaves allocations made inside libfontconfig alone.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// Collects what `deliverPhoneMic` passes on. The tests look at `blocks` right after a delivery
// without waiting, so they depend on the callback running inside that call.
struct PhoneMicFixture : ::testing::Test {
    std::shared_ptr<WebRTCTransport> transport = WebRTCTransport::make();
    std::vector<std::vector<int16_t>> blocks;

    void SetUp() override {
        ASSERT_TRUE(transport);
        // `count` is in bytes, hence the halving: 960 bytes become 480 samples. Copying them keeps
        // `blocks` independent of how long `bytes` stays valid.
        transport->onPhoneMic = [this](const uint8_t* bytes, size_t count) {
            const auto* samples = reinterpret_cast<const int16_t*>(bytes);
            blocks.emplace_back(samples, samples + count / 2);
        };
    }
};

struct CountingDelegate : RTCAudioDeviceDelegate {
    std::vector<int64_t> frames;
    int deliverRecordedData(const RTCAudioTimeStamp&, int, int64_t count, const RTCAudioBuffer&) override {
        frames.push_back(count);
        return 0;
    }
    int getPlayoutData(const RTCAudioTimeStamp&, int, int64_t, RTCAudioBuffer&) override { return 0; }
};

} // namespace

// The fold is (left + right) / 2, truncated toward zero: -3 and 0 give -1, where an arithmetic
// shift would give -2. Two samples of 32767 add up to 65534, so the sum needs more than 16 bits.
TEST_F(PhoneMicFixture, FoldsStereoToMonoAndDropsSilentBlocks) {
    struct Case {
        int16_t left, right, mono;
    };
    for (const Case& c : std::array<Case, 5>{
             {{32767, 32767, 32767}, {-3, 0, -1}, {-32768, -32768, -32768}, {5, -5, 0}, {3, 0, 1}}}) {
        blocks.clear();
        std::vector<int16_t> stereo(480 * 2, 0);
        stereo[0] = c.left;
        stereo[1] = c.right;
        stereo[2] = 2; // keeps the block from being silent whatever the case folds to
        transport->deliverPhoneMic(stereo.data(), 480);
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_EQ(blocks[0].size(), 480u); // passed whole: 960 bytes
        EXPECT_EQ(blocks[0][0], c.mono) << c.left << " + " << c.right;
        EXPECT_EQ(blocks[0][1], 1);
    }

    blocks.clear();
    std::vector<int16_t> silence(480 * 2, 0);
    transport->deliverPhoneMic(silence.data(), 480);
    // Index 7 is the right sample of the fourth frame: (0 + 1) / 2 is 0. Silence is therefore
    // judged after folding, not on the stereo input.
    silence[7] = 1; // folds to 0 in the mono block: still silent
    transport->deliverPhoneMic(silence.data(), 480);
    EXPECT_TRUE(blocks.empty());
}

TEST_F(PhoneMicFixture, SendsChunksAsFramesAndMixesNothingWithoutSessions) {
    auto delegate = std::make_shared<CountingDelegate>();
    transport->audioDevice()->initializeWithDelegate(delegate);
    transport->audioDevice()->startRecording();
    // A stereo frame of 16-bit samples takes 4 bytes, so 3840 bytes make the 960 frames expected
    // below, while the 2-byte send adds no entry.
    std::vector<uint8_t> chunk(3840, 1);
    transport->send(chunk.data(), chunk.size());
    transport->send(chunk.data(), 2); // less than a frame
    EXPECT_EQ(delegate->frames, std::vector<int64_t>{960});

    // Filled with 99 so that zeros can only come from the call: 480 frames of two channels must
    // overwrite the 960 samples.
    std::vector<int16_t> out(960, 99);
    RTCAudioBuffer buffer{2, out.size() * 2, out.data()};
    EXPECT_EQ(transport->getPlayoutData({}, 0, 480, buffer), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 960);
}

TEST(PlaceholderCard, IsAnOrangeCardWithWhiteLettering) {
    const auto card = PlaceholderCard::make();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->width, 480);
    EXPECT_EQ(card->height, 270);
    EXPECT_EQ(card->format, RTCVideoFrame::Format::bgra);
    auto pixel = [&](int x, int y) { return card->data + size_t(y) * size_t(card->stride) + size_t(x) * 4; };
    // BGRA: light orange at the top left, deeper orange at the bottom right, opaque everywhere.
    const uint8_t* topLeft = pixel(0, 0);
    EXPECT_NEAR(topLeft[2], 247, 3);
    EXPECT_NEAR(topLeft[1], 176, 3);
    EXPECT_NEAR(topLeft[0], 117, 3);
    const uint8_t* bottomRight = pixel(479, 269);
    EXPECT_NEAR(bottomRight[2], 217, 3);
    EXPECT_NEAR(bottomRight[1], 105, 3);
    EXPECT_NEAR(bottomRight[0], 43, 3);
    // Both corner colours have a blue value far below 240, so asking for more than 240 in all
    // three colours counts lettering and leaves out the orange and its blended edges.
    int white = 0;
    for (int y = 0; y < 270; ++y)
        for (int x = 0; x < 480; ++x) {
            const uint8_t* p = pixel(x, y);
            EXPECT_EQ(p[3], 255);
            if (p[0] > 240 && p[1] > 240 && p[2] > 240) {
                ++white;
                EXPECT_GT(y, 90); // the lettering sits in the middle band
                EXPECT_LT(y, 180);
            }
        }
    EXPECT_GT(white, 500);
}

TEST(VideoTrackFeeder, RepeatsAStillPictureAndForgetsItWhenStopped) {
    SerialQueue queue("loftsound.test.video");
    auto feeder = std::make_shared<VideoTrackFeeder>("card", queue);
    auto card = PlaceholderCard::make();
    ASSERT_TRUE(card);
    queue.sync([&] {
        feeder->deliver(card);
        // Four pushes are awaited below, which relies on this 0.05 s interval surviving the second
        // call with 5 s.
        feeder->repeatLastImage(true, 0.05, 0);
        feeder->repeatLastImage(true, 5, 0); // a running timer keeps its interval
    });
    EXPECT_TRUE(eventually([&] { return feeder->track()->framesPushed() >= 4; }));
    queue.sync([&] {
        EXPECT_TRUE(feeder->repeating());
        feeder->repeatLastImage(false, 0.05, 0);
        EXPECT_FALSE(feeder->repeating());
        EXPECT_FALSE(feeder->hasLastImage());
    });

    // Staleness: a picture delivered just now is not sent again before it is `staleAfter` old.
    const uint64_t before = feeder->track()->framesPushed();
    // The allowed `before + 1` is the delivery itself. The timer could tick about ten times in the
    // 100 ms watched, but the picture is nowhere near 3600 s old.
    queue.sync([&] {
        feeder->deliver(card);
        feeder->repeatLastImage(true, 0.01, 3600);
    });
    EXPECT_FALSE(eventually([&] { return feeder->track()->framesPushed() > before + 1; },
                            std::chrono::milliseconds(100)));
    queue.sync([&] { feeder->repeatLastImage(false, 0, 0); });
}
