/*
 * Drives ScreenCaptureSource against a fake display and watches what it plans, starts, stops and
 * reports. The source is called on its serial queue, but the evaluation that asks the display for
 * windows and starts a stream runs outside it, so the queue stays free while a start is held.
 * Shared state in the fake and the fixture is therefore locked or atomic, and tests wait with
 * eventually() for results. To feed a frame or end a stream, a test calls the sinks which the
 * source handed to startStream.
 */
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Video/ScreenCaptureSource.h"
#include "LoftsoundCore/Video/VideoError.h"
#include "Support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace loftsound;
using loftsound::test::eventually;

namespace {

// A display whose window list, failures and streams the test sets; it can hold a stream's start
// (and so the evaluation that asked for it) until released.
class FakeDisplay final : public CaptureDisplay {
public:
    // What the source started; kept here after the source lets go of it.
    struct Stream {
        CapturePlan plan;
        FrameSink onFrame;
        StopSink onStopped;
        // Atomic because the source may stop the stream on another thread than the one the test
        // reads it on.
        std::atomic<bool> stopped{false};
    };
    struct Handle final : CaptureStream {
        std::shared_ptr<Stream> stream;
        // Letting go of the handle counts as a stop too, so stopped is set whether the source
        // calls stop() or just drops the stream.
        ~Handle() override { stop(); }
        void stop() override { stream->stopped = true; }
        // Frames come when a test calls onFrame and at no other time.
        void requestFrame() override {}
    };

    TVShape::Rect mainDisplay() override {
        // Counted before the failure is thrown, so failed evaluations count as attempts too.
        ++attempts;
        if (failure) std::rethrow_exception(failure);
        return {0, 0, 1280, 800};
    }

    std::vector<ListedWindow> windows() override {
        std::lock_guard guard(lock_);
        return windows_;
    }

    std::unique_ptr<CaptureStream> startStream(const CapturePlan& plan, FrameSink onFrame,
                                               StopSink onStopped) override {
        // Comes before the look at startFailure and outside the lock on streams_, so a test can
        // set the failure while the start is waiting here.
        hold();
        if (startFailure) {
            ++failedStarts;
            std::rethrow_exception(startFailure);
        }
        auto handle = std::make_unique<Handle>();
        handle->stream = std::make_shared<Stream>();
        handle->stream->plan = plan;
        handle->stream->onFrame = std::move(onFrame);
        handle->stream->onStopped = std::move(onStopped);
        std::lock_guard guard(lock_);
        // The stream appears in the list before startStream returns. A test that sees it cannot
        // yet take it that the source has stored the plan.
        streams_.push_back(handle->stream);
        return handle;
    }

    void setWindows(std::vector<ListedWindow> windows) {
        std::lock_guard guard(lock_);
        windows_ = std::move(windows);
    }
    std::vector<std::shared_ptr<Stream>> streams() {
        std::lock_guard guard(lock_);
        return streams_;
    }
    void setHeld(bool held) {
        std::lock_guard guard(lock_);
        held_ = held;
        // Forgets earlier waits, so holding() speaks of a start that has arrived since this call.
        holding_ = false;
        released_.notify_all();
    }
    bool holding() {
        std::lock_guard guard(lock_);
        return holding_;
    }

    std::atomic<int> attempts{0};
    // Neither failure pointer has a lock. A test sets this one before start() and startFailure
    // while a start is held, so the write comes before the read.
    std::exception_ptr failure;
    // Thrown by a stream's start once it is released.
    std::exception_ptr startFailure;
    // Lets a test see that a start has failed even when the source says nothing about it.
    std::atomic<int> failedStarts{0};

private:
    void hold() {
        // wait() gives the lock back while it blocks; otherwise setHeld(false) could never get in
        // to release it. When nothing is held this returns at once.
        std::unique_lock guard(lock_);
        if (held_) holding_ = true;
        released_.wait(guard, [&] { return !held_; });
    }

    std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false, holding_ = false;
    std::vector<ListedWindow> windows_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

// The owner's id "editor" is what the tests pass to make() to select this app; an empty list there
// captures the display.
ListedWindow appWindow(uint32_t id, double w, double h, bool onScreen = true) {
    return ListedWindow{id, ListedWindow::Owner{"editor", "Editor"}, 0, w, h, onScreen, std::string("Doc")};
}

class CaptureSourceTest : public testing::Test {
protected:
    void make(std::vector<std::string> apps) {
        source_ = ScreenCaptureSource::make(queue_, std::move(apps), VideoQuality::p720, display_);
        // The callbacks are set before start(), so the first report cannot be missed.
        source_->onError = [this](const std::string& text) {
            std::lock_guard guard(lock_);
            errors_.push_back(text);
        };
        source_->onSource = [this](const VideoSourceInfo& info) {
            std::lock_guard guard(lock_);
            infos_.push_back(info);
        };
        source_->onImage = [this](const std::shared_ptr<const PixelBuffer>&, double) { ++images_; };
    }
    // A held start is released first so that it does not wait for ever. The source is then stopped
    // on its queue while the fixture is still whole: lock_, errors_ and infos_ are declared after
    // source_, are destroyed before it, and the callbacks write to them.
    ~CaptureSourceTest() override {
        display_->setHeld(false);
        if (source_) queue_->sync([&] { source_->stop(); });
    }

    std::optional<CapturePlan> plan() {
        // Read on the queue, where the tests also change the source, so the plan is not seen half
        // written.
        return queue_->syncResult([&] { return source_->currentPlan(); });
    }
    std::vector<std::string> errors() {
        std::lock_guard guard(lock_);
        return errors_;
    }
    std::optional<VideoSourceInfo> lastInfo() {
        std::lock_guard guard(lock_);
        return infos_.empty() ? std::nullopt : std::optional(infos_.back());
    }

    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("loftsound.video");
    std::shared_ptr<FakeDisplay> display_ = std::make_shared<FakeDisplay>();
    std::shared_ptr<ScreenCaptureSource> source_;
    std::mutex lock_;
    std::vector<std::string> errors_;
    std::vector<VideoSourceInfo> infos_;
    std::atomic<int> images_{0};
};

TEST_F(CaptureSourceTest, FiveFailuresInARowGiveOneErrorThenFailuresAreReportedAtOnce) {
    display_->failure = std::make_exception_ptr(std::runtime_error("The display server refused."));
    make({});
    queue_->sync([&] { source_->start(); });
    ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
    // The first four failures were retried in silence and the fifth is the one reported.
    EXPECT_EQ(display_->attempts, 5);
    EXPECT_EQ(errors(), std::vector<std::string>{"The display server refused."});
    // No sixth try by itself; a new request still tries, and its failure is reported at once.
    queue_->sync([&] { source_->setQuality(VideoQuality::p1080); });
    ASSERT_TRUE(eventually([&] { return errors().size() == 2; }));
    EXPECT_EQ(display_->attempts, 6);
}

TEST_F(CaptureSourceTest, NoDisplayIsReportedAtOnceWithoutRetries) {
    // This kind of error skips the retries that the runtime_error in the test before gets.
    display_->failure = std::make_exception_ptr(VideoError::noDisplay());
    make({});
    queue_->sync([&] { source_->start(); });
    ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
    EXPECT_EQ(errors(), std::vector<std::string>{"No display to capture."});
    EXPECT_EQ(display_->attempts, 1);
}

TEST_F(CaptureSourceTest, DisplayIsPlannedFromTheQualityAndTheTVCrop) {
    // The shape is shared by the whole process, so it is switched off again once the plan exists.
    // Of 800 rows 1280 × 9 / 16 = 720 are kept, which leaves 40 above and 40 below.
    TVShape::shared().setOn(true);
    make({});
    queue_->sync([&] { source_->start(); });
    ASSERT_TRUE(eventually([&] { return plan().has_value(); }));
    TVShape::shared().setOn(false);
    // 1280 × 800 cropped to its centred 16:9 part, 1280 × 720, which 720p takes as it is.
    EXPECT_EQ(*plan(),
              (CapturePlan{std::nullopt, 1280, 720, TVShape::Rect{0, 40, 1280, 720}, {0, 0, 1280, 800}}));
    EXPECT_EQ(lastInfo()->label, "TV screen (16:9)");
    ASSERT_EQ(display_->streams().size(), 1u);
}

// A window resized by less than 8 % keeps its stream (and its size); more restarts it.
TEST_F(CaptureSourceTest, WindowResizeRestartsTheStreamOnlyFromEightPercent) {
    display_->setWindows({appWindow(7, 800, 600)});
    make({"editor"});
    queue_->sync([&] { source_->start(); });
    ASSERT_TRUE(eventually([&] { return plan().has_value(); }));
    EXPECT_EQ(plan()->width, 800);
    // The rows build on each other. 860 is 7.5 % over 800, so the plan stays; 870 is measured
    // against the planned 800 (8.75 %) and not against the 860 seen last, which would be about 1
    // %.
    struct Row {
        double width;
        int64_t plannedWidth;
        size_t streams;
    } rows[] = {{860, 800, 1}, {870, 870, 2}};
    for (const auto& r : rows) {
        display_->setWindows({appWindow(7, r.width, 600)});
        // The window watch sees the new size within a second.
        ASSERT_TRUE(eventually([&] { return plan() && plan()->width == r.plannedWidth; })) << r.width;
        ASSERT_TRUE(eventually([&] { return display_->streams().size() == r.streams; })) << r.width;
        // For 860 the conditions above hold before the change is even noticed. This wait gives the
        // watch time to see it and, for both rows, to start a stream too many.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a watch tick or more later
        EXPECT_EQ(display_->streams().size(), r.streams) << r.width;
    }
    EXPECT_EQ(lastInfo()->selectedWindowID, 7u);
}

// An evaluation that fails after a stop says nothing: the failure belongs to a run that has ended.
TEST_F(CaptureSourceTest, AFailureAfterAStopIsNotReported) {
    make({});
    // Held before start(), so that the evaluation is sure to be caught in startStream.
    display_->setHeld(true);
    queue_->sync([&] { source_->start(); });
    ASSERT_TRUE(eventually([&] { return display_->holding(); }));
    // stop() goes through while the start is still blocked, which works because the evaluation
    // does not occupy the queue.
    queue_->sync([&] { source_->stop(); });
    display_->startFailure = std::make_exception_ptr(VideoError::noDisplay());
    display_->setHeld(false);
    // The source stays silent, so the fake's own count is the sign that the failure has taken
    // place.
    ASSERT_TRUE(eventually([&] { return display_->failedStarts == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // time to report, were it to
    // An empty job on the serial queue returns after the jobs queued before it, so a report
    // already on its way would have landed by now.
    queue_->sync([] {});
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(display_->attempts, 1) << "no retry either";
}

// A quality change that arrives while an evaluation is under way must not be lost when that
// evaluation stores the plan it made for the old quality.
TEST_F(CaptureSourceTest, QualityChangeDuringAnEvaluationIsEvaluatedAgain) {
    make({});
    display_->setHeld(true);
    queue_->sync([&] { source_->start(); });
    ASSERT_TRUE(eventually([&] { return display_->holding(); }));
    // The evaluation held at this point has already planned for 720p: 800 rows shrunk to 720 make
    // 1280 × 0.9 = 1152 columns.
    queue_->sync([&] { source_->setQuality(VideoQuality::p2160); });
    display_->setHeld(false);
    // Waits for the second stream and the stored plan together, since either one may show first.
    // 2160p is larger than the display, so 1280 × 800 is taken unscaled.
    ASSERT_TRUE(
        eventually([&] { return plan() && plan()->width == 1280 && display_->streams().size() == 2; }));
    // The first stream was made at 720p's 1152 × 720, the second at the new quality's full size.
    EXPECT_EQ(display_->streams()[0]->plan.width, 1152);
    EXPECT_EQ(plan()->height, 800);
}

TEST_F(CaptureSourceTest, OnlyTheCurrentStreamsFramesArePassedOnAndTheyAreCounted) {
    make({});
    queue_->sync([&] { source_->start(); });
    ASSERT_TRUE(eventually([&] { return display_->streams().size() == 1; }));
    auto first = display_->streams()[0];
    queue_->sync([&] { source_->setQuality(VideoQuality::p1080); });
    // The height of 800 shows that the plan for the new quality is stored; from then on the second
    // stream is the current one.
    ASSERT_TRUE(eventually([&] { return display_->streams().size() == 2 && plan()->height == 800; }));
    EXPECT_TRUE(first->stopped);
    auto second = display_->streams()[1];
    const auto picture = PixelBuffer::make(64, 64);
    first->onFrame(picture, 0); // late, from the replaced stream
    second->onFrame(picture, 0);
    second->onFrame(nullptr, 0); // an idle tick
    // Pictures reach onImage through the queue, so it has to run dry before they are counted.
    queue_->sync([] {});
    EXPECT_EQ(images_, 1);
}

TEST_F(CaptureSourceTest, PicturesThatWouldWaitBehindABusyQueueGiveWayToTheNewest) {
    make({});
    // Needs no lock: it is filled on the queue and read by the test after a sync() on that queue.
    std::vector<std::pair<const PixelBuffer*, double>> seen;
    source_->onImage = [&](const std::shared_ptr<const PixelBuffer>& image, double captureMs) {
        seen.emplace_back(image.get(), captureMs);
    };
    queue_->sync([&] { source_->start(); });
    // Waits for the plan and not just for the stream, because frames of a stream that is not yet
    // the current one would not be passed on.
    ASSERT_TRUE(eventually([&] { return plan().has_value(); }));
    auto stream = display_->streams()[0];
    const double now = HostClock::nowMs();
    std::vector<std::shared_ptr<PixelBuffer>> pictures;
    for (int i = 0; i < 4; ++i)
        pictures.push_back(PixelBuffer::make(64, 64));

    // The queue is busy (an encode) while three pictures come: only the last is handed on.
    std::promise<void> busy;
    // Blocks the queue until busy is fulfilled. The onFrame calls below must return without
    // waiting for it, or the test would never get to set_value().
    queue_->async([done = busy.get_future().share()] { done.wait(); });
    for (int i = 0; i < 3; ++i)
        stream->onFrame(pictures[size_t(i)], now + i);
    stream->onFrame(nullptr, now + 3); // an idle tick in between is still counted, not a picture
    // The one owner left is the vector of this test: the waiting place has let go of the picture
    // without the queue having run.
    EXPECT_EQ(pictures[0].use_count(), 1) << "a replaced picture goes back to its pool at once";
    busy.set_value();
    queue_->sync([] {});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, pictures[2].get());
    // Image and capture time belong together: the third picture comes with now + 2, not with the
    // time of the idle tick after it.
    EXPECT_EQ(seen[0].second, now + 2);

    // A picture that finds the queue free goes on as before.
    stream->onFrame(pictures[3], now + 4);
    queue_->sync([] {});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, pictures[3].get());
}

TEST_F(CaptureSourceTest, AStreamThatEndsByItselfLeadsToTheNoWindowProblem) {
    display_->setWindows({appWindow(7, 800, 600)});
    make({"editor"});
    queue_->sync([&] { source_->start(); });
    ASSERT_TRUE(eventually([&] { return plan().has_value(); }));
    // The list is emptied before the stream ends, so the evaluation that follows finds no window
    // to fall back on.
    display_->setWindows({});
    display_->streams()[0]->onStopped(); // the window closed
    ASSERT_TRUE(eventually([&] { return !plan() && lastInfo()->problem.has_value(); }));
    EXPECT_EQ(*lastInfo()->problem,
              "The selected app has no open window on screen \u2014 open one on the computer.");
}

TEST(CaptureSignature, ChangesWithWindowsOfTheAppsInStepsOfEight) {
    const std::vector<std::string> apps{"editor"};
    const auto base = ScreenCaptureSource::windowSignature({appWindow(1, 800, 600)}, apps);
    // Window id, width / 8, height / 8 and whether it is on screen. 805 / 8 is still 100, while
    // 808 / 8 is 101 and changes the signature.
    EXPECT_EQ(base, (std::vector<int64_t>{1, 100, 75, 1}));
    struct Row {
        const char* why;
        std::vector<ListedWindow> windows;
        bool changes;
    } rows[] = {
        {"a few pixels wider", {appWindow(1, 805, 600)}, false},
        {"a step of eight", {appWindow(1, 808, 600)}, true},
        {"minimised", {appWindow(1, 800, 600, false)}, true},
        {"another app's window opens",
         {appWindow(1, 800, 600), {2, ListedWindow::Owner{"x", "X"}, 0, 9, 9, true, std::nullopt}},
         false},
        {"a second window of the app opens", {appWindow(1, 800, 600), appWindow(2, 400, 300)}, true},
    };
    // A window of an app outside the list must leave no trace in the signature, or opening it
    // would look like a change to the captured app.
    for (const auto& r : rows)
        EXPECT_EQ(ScreenCaptureSource::windowSignature(r.windows, apps) != base, r.changes) << r.why;
}

} // namespace
