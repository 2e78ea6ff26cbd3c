// Screen and window capture against a private Xvfb, with windows opened by a helper process.

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Video/H264Encoder.h"
#include "LoftsoundCore/Video/NV12Converter.h"
#include "LoftsoundCore/Video/ScreenCaptureSource.h"
#include "LoftsoundCore/Video/ScreenVideoStreamer.h"
#include "Support/Eventually.h"
#include "TestDecoder.h"
#include "TestWindowsClient.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <mutex>
#include <thread>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// Written as 0xRRGGBB. The helper's "colour" command takes the same digits as text, so "f0d228"
// paints yellow and "2846c8" blue.
constexpr uint32_t red = 0xdc3c28, blue = 0x2846c8, green = 0x32b450, yellow = 0xf0d228;

// Y, Cb, Cr of one colour as the capture converts it.
std::array<int, 3> converted(uint32_t rgb) {
    // Four equal pixels of four bytes: 2 × 2 is the smallest picture with a whole chroma pair,
    // since NV12 keeps one Cb and Cr for each 2 × 2 block.
    uint8_t bgrx[16];
    for (int i = 0; i < 4; ++i)
        bgrx[i * 4] = uint8_t(rgb), bgrx[i * 4 + 1] = uint8_t(rgb >> 8), bgrx[i * 4 + 2] = uint8_t(rgb >> 16);
    auto out = PixelBuffer::make(2, 2);
    // The 8 is the bytes in a row, two pixels of four. Expected colours pass through the converter
    // itself, so no test has to repeat its coefficients.
    NV12Converter().convert(bgrx, 2, 2, 8, *out);
    return {out->luma()[0], out->chroma()[0], out->chroma()[1]};
}

// The picture's colour at x, y matches within the scaler's rounding.
bool colourAt(const PixelBuffer& p, int x, int y, uint32_t rgb) {
    const auto want = converted(rgb);
    // The chroma plane has half the rows, with Cb and Cr alternating in each. Clearing the lowest
    // bit of x finds the pair's Cb: x = 101 reads Cb at 100 and Cr at 101.
    const int have[3] = {p.luma()[y * p.stride() + x], p.chroma()[(y / 2) * p.stride() + (x & ~1)],
                         p.chroma()[(y / 2) * p.stride() + (x & ~1) + 1]};
    for (int i = 0; i < 3; ++i)
        if (std::abs(have[i] - want[i]) > 3) return false;
    return true;
}

// Runs a real capture against one X server shared by the suite, with a fresh queue, window helper
// and source for each test. The source is started, stopped and asked for its plan on the queue;
// what its callbacks deliver is kept under lock_ for the test's thread to poll.
class X11Capture : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new Xvfb(1280, 800);
        // Set before the first fixture is built, because the members that open windows are
        // constructed before a test's body runs.
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    // An empty list of apps captures the whole screen; otherwise a window of one of the named apps
    // is captured.
    void start(std::vector<std::string> apps, const VideoQuality& quality = VideoQuality::p720) {
        source_ = ScreenCaptureSource::make(queue_, std::move(apps), quality);
        source_->onImage = [this](const std::shared_ptr<const PixelBuffer>& image, double) {
            std::lock_guard guard(lock_);
            last_ = image;
            ++frames_;
        };
        source_->onSource = [this](const VideoSourceInfo& info) {
            std::lock_guard guard(lock_);
            info_ = info;
        };
        source_->onError = [this](const std::string& text) {
            std::lock_guard guard(lock_);
            errors_.push_back(text);
        };
        // The callbacks are in place before this, so the first picture, source or error cannot
        // arrive without a receiver.
        queue_->sync([&] { source_->start(); });
    }
    ~X11Capture() override {
        // The callbacks hold a bare pointer to this fixture, so the source is stopped, and the
        // stop waited for, while the members they write to still exist. A test that ended before
        // start() has no source.
        if (source_) queue_->sync([&] { source_->stop(); });
    }

    // Waits for a picture of that size whose colour at (x, y) is rgb.
    bool frameShows(int width, int height, int x, int y, uint32_t rgb) {
        // Polls the latest picture only, every 10 ms for up to 20 s, so a colour has to stay on
        // screen to be seen.
        return eventually(
            [&] {
                std::lock_guard guard(lock_);
                // The size is compared before the colour, which keeps x and y inside the picture
                // that colourAt reads.
                return last_ && last_->width() == width && last_->height() == height &&
                       colourAt(*last_, x, y, rgb);
            },
            std::chrono::seconds(20), std::chrono::milliseconds(10));
    }
    std::optional<CapturePlan> plan() {
        // Asked on the queue so that it cannot run in the middle of the source's own work there.
        // Empty when nothing is being captured.
        return queue_->syncResult([&] { return source_->currentPlan(); });
    }
    VideoSourceInfo info() {
        std::lock_guard guard(lock_);
        return info_;
    }

    static Xvfb* xvfb_;
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("loftsound.video");
    TestWindows windows_;
    std::shared_ptr<ScreenCaptureSource> source_;
    // Guards the members below it, which the callbacks write and the tests read.
    std::mutex lock_;
    std::shared_ptr<const PixelBuffer> last_;
    int frames_ = 0;
    VideoSourceInfo info_;
    std::vector<std::string> errors_;
};

Xvfb* X11Capture::xvfb_ = nullptr;

TEST_F(X11Capture, TheDisplayArrivesAtThePlannedSizeInItsColours) {
    windows_.open(640, 800, 0, 0, red, "Left");
    windows_.open(640, 800, 640, 0, blue, "Right");
    start({});
    // 1280 × 800 fitted into 720p: 1152 × 720, scaled by 0.9.
    ASSERT_TRUE(frameShows(1152, 720, 100, 100, red));
    // The windows meet at screen x = 640, which is 576 in the picture, so 100 and 1000 lie well
    // inside the left and right one.
    EXPECT_TRUE(frameShows(1152, 720, 1000, 600, blue));
    EXPECT_EQ(info().label, "Whole screen");
    // The plan keeps the captured area in screen pixels; only the picture is scaled to 1152 × 720.
    EXPECT_EQ(plan()->display, (TVShape::Rect{0, 0, 1280, 800}));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(X11Capture, TheStreamerEncodesWhatTheScreenShows) {
    windows_.open(1280, 800, 0, 0, green, "Everything");
    std::mutex lock;
    std::vector<EncodedVideoFrame> frames;
    auto streamer = ScreenVideoStreamer::make(
        {}, VideoQuality::p720,
        [&](const EncodedVideoFrame& f) {
            std::lock_guard guard(lock);
            frames.push_back(f);
        },
        [](const std::string& text) { ADD_FAILURE() << text; }, nullptr, nullptr);
    streamer->start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return !frames.empty();
    }));
    streamer->stop();
    // Work queued before the stop has run once this returns: no encode still in flight can reach
    // this test's frames after it ends (nor keep the streamer alive past it).
    streamer->queue()->sync([] {});
    std::lock_guard guard(lock);
    // A decoder can start only at a keyframe and with its parameter sets, so the first frame has
    // to bring both; the config's avcC is used just below.
    ASSERT_TRUE(frames[0].isKeyframe && frames[0].config);
    EXPECT_EQ(frames[0].config->width, 1152);
    TestDecoder decoder(false, frames[0].config->avcC);
    auto pictures = decoder.decode(frames[0].avcc);
    // A decoder may hold pictures back until it is told that no more input follows.
    for (const auto& p : decoder.flush())
        pictures.push_back(p);
    ASSERT_FALSE(pictures.empty());
    const auto want = converted(green);
    EXPECT_EQ(pictures[0].width, 1152);
    EXPECT_EQ(pictures[0].height, 720);
    // The mean over the whole picture, the pointer included, stays close to the window's colour.
    EXPECT_NEAR(pictures[0].y, want[0], 4);
    EXPECT_NEAR(pictures[0].cb, want[1], 4);
    EXPECT_NEAR(pictures[0].cr, want[2], 4);
}

TEST_F(X11Capture, TheLargestOnScreenWindowOfTheAppIsCaptured) {
    const uint32_t small = windows_.open(300, 200, 0, 0, green, "Small");
    // Placed beside the small window, not over it, so that size alone decides: 200,000 pixels
    // against 60,000.
    const uint32_t large = windows_.open(500, 400, 320, 0, blue, "Large");
    windows_.open(200, 100, 0, 500, red, "Tiny"); // below 160 × 120: never a candidate
    start({TestWindows::identity});
    ASSERT_TRUE(frameShows(500, 400, 250, 200, blue));
    EXPECT_EQ(plan()->windowID, large);
    // One copy for all the checks that follow, so they judge a single state even if the source
    // reports again.
    const auto shown = info();
    EXPECT_EQ(shown.label, std::string(TestWindows::appName) + " \u2014 Large");
    EXPECT_EQ(shown.selectedWindowID, large);
    ASSERT_EQ(shown.windows.size(), 2u); // front to back: the later window first
    EXPECT_EQ(shown.windows[0].id, large);
    EXPECT_EQ(shown.windows[1].id, small);
    EXPECT_FALSE(shown.problem);
}

TEST_F(X11Capture, ACoveredWindowIsStillCaptured) {
    const uint32_t captured = windows_.open(400, 300, 100, 100, green, "Under");
    start({TestWindows::identity});
    ASSERT_TRUE(frameShows(400, 300, 200, 150, green));
    // Spans 0 to 640 by 0 to 480 and so hides all of the captured window, which ends at 500 by
    // 400.
    windows_.open(640, 480, 0, 0, red, "Over"); // larger and on top; the captured one stays chosen
    // Repainted only once covered: a yellow picture must have been taken under the other window,
    // while green could be left from before.
    ASSERT_TRUE(windows_.command("colour", captured, "f0d228"));
    EXPECT_TRUE(frameShows(400, 300, 200, 150, yellow));
    EXPECT_EQ(plan()->windowID, captured);
}

TEST_F(X11Capture, AnUnmappedWindowExplainsItselfAndAClosedOneLeavesNoWindow) {
    const uint32_t window = windows_.open(400, 300, 0, 0, green, "Doc");
    start({TestWindows::identity});
    ASSERT_TRUE(frameShows(400, 300, 200, 150, green));
    ASSERT_TRUE(windows_.command("unmap", window));
    ASSERT_TRUE(eventually([&] { return info().problem.has_value(); }));
    EXPECT_EQ(*info().problem,
              std::string(TestWindows::appName) +
                  "\u2019s window isn\u2019t on screen. The desktop doesn\u2019t draw minimized "
                  "windows \u2014 restore it on the computer (behind other windows is fine) and "
                  "the picture continues.");
    // Painted while unmapped, so the blue picture expected after mapping cannot be the last one
    // from before.
    ASSERT_TRUE(windows_.command("colour", window, "2846c8"));
    ASSERT_TRUE(windows_.command("map", window));
    ASSERT_TRUE(eventually([&] { return !info().problem; }));
    EXPECT_TRUE(frameShows(400, 300, 200, 150, blue));
    ASSERT_TRUE(windows_.command("close", window));
    // Waits for the plan to go as well as for the problem to appear, since the two are read
    // separately. With no window left to name an app, the text speaks of "The selected app".
    ASSERT_TRUE(eventually([&] { return info().problem.has_value() && !plan(); }));
    EXPECT_EQ(*info().problem,
              "The selected app has no open window on screen \u2014 open one on the computer.");
}

// 860 is 7.5 % wider than 800: the stream goes on at its size. 870 is 8.75 % wider: it restarts.
TEST_F(X11Capture, AWindowResizedByLessThanEightPercentKeepsItsStream) {
    const uint32_t window = windows_.open(800, 600, 0, 0, green, "Doc");
    start({TestWindows::identity});
    ASSERT_TRUE(frameShows(800, 600, 400, 300, green));
    ASSERT_TRUE(windows_.command("resize", window, "860 600"));
    ASSERT_TRUE(windows_.command("colour", window, "2846c8"));
    // That a stream does not restart cannot be awaited as an event, so the test gives the watch
    // two intervals in which it could have done so.
    std::this_thread::sleep_for(ScreenCaptureSource::watchInterval * 2); // the watch has looked
    // Blue at the old size shows that pictures still flow after the resize, and that they are
    // still 800 wide.
    EXPECT_TRUE(frameShows(800, 600, 400, 300, blue));
    EXPECT_EQ(plan()->width, 800);
    // The change is measured from the stream's 800, not from the last width seen: 870 is little
    // more than 1 % wider than 860, yet the stream restarts.
    ASSERT_TRUE(windows_.command("resize", window, "870 600"));
    EXPECT_TRUE(frameShows(870, 600, 435, 300, blue));
    EXPECT_EQ(plan()->width, 870);
}

TEST_F(X11Capture, NoDisplayIsReportedAtOnce) {
    // Copied into a string, because the pointer from getenv may not survive the setenv and
    // unsetenv calls below.
    const std::string display = getenv("DISPLAY");
    // The null pointer stands for an unset variable, the other value for a display number where no
    // server is expected.
    for (const char* value : {static_cast<const char*>(nullptr), ":4093"}) {
        if (value)
            setenv("DISPLAY", value, 1);
        else
            unsetenv("DISPLAY");
        start({});
        const bool reported = eventually([&] {
            std::lock_guard guard(lock_);
            return !errors_.empty();
        });
        // Restored before the assertion, which leaves the test at once on failure; later tests in
        // this process need the shared display.
        setenv("DISPLAY", display.c_str(), 1);
        ASSERT_TRUE(reported) << (value ? value : "(unset)");
        std::lock_guard guard(lock_);
        EXPECT_EQ(errors_, std::vector<std::string>{"No display to capture."});
        // Otherwise the second round would find the first one's error and pass without a report of
        // its own.
        errors_.clear();
        queue_->sync([&] { source_->stop(); });
    }
}

} // namespace
