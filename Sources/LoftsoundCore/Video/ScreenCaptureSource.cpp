#include "LoftsoundCore/Video/ScreenCaptureSource.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Video/VideoError.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

namespace loftsound {

namespace {

// X11 sizes are pixels already: a picture is shrunk to fit the quality but never enlarged.
constexpr double maxScale = 1.0;
// A window resized by less than this share in each direction keeps its running stream.
constexpr double resizeTolerance = 0.08;

// A stream's newest picture on its way to the queue. A picture that comes while an older one still
// waits there replaces it: behind a busy encoder a frame is dropped rather than queued, so the
// encoder always takes the newest picture and a wait never grows beyond one encode.
class PictureHandOff {
public:
    // Stores the picture; true when no hop to the queue is under way yet and the caller must post one.
    bool put(std::shared_ptr<const PixelBuffer> image, double captureMs) {
        std::lock_guard guard(lock_);
        image_ = std::move(image);
        captureMs_ = captureMs;
        return !std::exchange(posted_, true);
    }
    // On the queue: the newest picture (null when none waits).
    std::pair<std::shared_ptr<const PixelBuffer>, double> take() {
        std::lock_guard guard(lock_);
        posted_ = false;
        return {std::exchange(image_, nullptr), captureMs_};
    }

private:
    std::mutex lock_;
    std::shared_ptr<const PixelBuffer> image_;
    double captureMs_ = 0;
    bool posted_ = false;
};

} // namespace

std::shared_ptr<ScreenCaptureSource> ScreenCaptureSource::make(std::shared_ptr<SerialQueue> queue,
                                                               std::vector<std::string> appIdentities,
                                                               const VideoQuality& quality,
                                                               std::shared_ptr<CaptureDisplay> display) {
    if (!display) display = makeX11CaptureDisplay();
    return std::shared_ptr<ScreenCaptureSource>(
        new ScreenCaptureSource(std::move(queue), std::move(appIdentities), quality, std::move(display)));
}

ScreenCaptureSource::ScreenCaptureSource(std::shared_ptr<SerialQueue> queue,
                                         std::vector<std::string> appIdentities, const VideoQuality& quality,
                                         std::shared_ptr<CaptureDisplay> display)
    : queue_(std::move(queue)), task_(std::make_unique<SerialQueue>("loftsound.video.capture")),
      display_(std::move(display)), appIdentities_(std::move(appIdentities)), quality_(quality) {}

ScreenCaptureSource::~ScreenCaptureSource() {
    if (windowWatcher_) windowWatcher_->cancel();
    if (retry_) retry_->cancel();
    if (stream_) stream_->stop();
    // Waits for an evaluation in flight, unless this is its own thread letting go of the source last.
    task_.reset();
}

void ScreenCaptureSource::start() {
    if (isRunning_) return;
    isRunning_ = true;
    evaluate();
    if (appIdentities_.empty()) return;
    std::weak_ptr<ScreenCaptureSource> weak = shared_from_this();
    windowWatcher_ = queue_->repeating(watchInterval, watchInterval, [weak] {
        if (auto self = weak.lock()) self->watchWindows();
    });
}

void ScreenCaptureSource::stop() {
    isRunning_ = false;
    ++generation_;
    ++runs_;
    if (windowWatcher_) windowWatcher_->cancel();
    windowWatcher_.reset();
    if (retry_) retry_->cancel();
    retry_.reset();
    tearDown();
    current_.reset();
    lastSource_.reset();
    evaluateAgain_ = false;
}

void ScreenCaptureSource::setQuality(const VideoQuality& quality) {
    quality_ = quality;
    current_.reset(); // the next evaluation restarts the stream at the new size
    evaluate();
}

void ScreenCaptureSource::selectWindow(uint32_t windowID) {
    preferredWindowID_ = windowID;
    evaluate();
}

void ScreenCaptureSource::tearDown() {
    if (stream_) stream_->stop();
    stream_.reset();
    streamToken_ = 0;
}

void ScreenCaptureSource::evaluate() {
    if (!isRunning_) return;
    if (isEvaluating_) {
        evaluateAgain_ = true;
        return;
    }
    isEvaluating_ = true;
    lastFullEvaluation_ = std::chrono::steady_clock::now();
    task_->async([self = shared_from_this(), run = runs_] { self->runEvaluation(run); });
}

void ScreenCaptureSource::finishEvaluation() {
    isEvaluating_ = false;
    if (evaluateAgain_) {
        evaluateAgain_ = false;
        evaluate();
    }
}

// On the task thread.
void ScreenCaptureSource::runEvaluation(int64_t run) {
    auto self = shared_from_this();
    try {
        chooseAndCapture();
        queue_->async([self] {
            self->startFailures_ = 0;
            self->finishEvaluation();
        });
        return;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        const bool isVideoError = dynamic_cast<const VideoError*>(&e) != nullptr;
        bool report = false, stopped = false;
        try {
            queue_->sync([&] {
                // Stopped since it began: the failure is most likely the stop's own doing, and the
                // stream it would tear down may already be a newer run's.
                stopped = runs_ != run;
                if (stopped) return;
                tearDown();
                current_.reset();
                ++startFailures_;
                report = startFailures_ >= failuresReported || isVideoError;
            });
        } catch (const std::exception&) {
            return; // the queue has stopped: nobody is left to tell
        }
        if (report && onError) onError(text);
        queue_->async([self, retry = !report && !stopped] {
            self->finishEvaluation();
            if (!retry || !self->isRunning_ || self->isEvaluating_) return;
            std::weak_ptr<ScreenCaptureSource> weak = self;
            self->retry_ = self->queue_->after(retryDelay, [weak] {
                auto source = weak.lock();
                if (source && source->isRunning_ && !source->isEvaluating_) source->evaluate();
            });
        });
    }
}

void ScreenCaptureSource::chooseAndCapture() {
    if (appIdentities_.empty())
        captureDisplay();
    else
        captureWindow();
}

void ScreenCaptureSource::captureDisplay() {
    const TVShape::Rect display = display_->mainDisplay();
    const bool tv = TVShape::shared().isOn();
    const auto crop = tv ? TVShape::crop(display.width, display.height) : std::nullopt;
    VideoSourceInfo info;
    info.label = tv ? "TV screen (16:9)" : "Whole screen";
    publish(info);
    const auto [current, quality] = queue_->syncResult([&] { return std::pair(current_, quality_); });
    const auto size = crop ? quality.fit(crop->width, crop->height, maxScale)
                           : quality.fit(display.width, display.height, maxScale);
    const Plan plan{std::nullopt, size.first, size.second, crop, display};
    if (current == plan) return;
    restart(plan);
}

void ScreenCaptureSource::captureWindow() {
    const auto windows = display_->windows();
    struct State {
        std::optional<uint32_t> preferred;
        std::optional<Plan> current;
        VideoQuality quality;
    };
    const State state = queue_->syncResult([&] { return State{preferredWindowID_, current_, quality_}; });
    const auto currentWindow = state.current ? state.current->windowID : std::nullopt;
    const auto outcome = WindowChoice::choose(windows, appIdentities_, state.preferred, currentWindow);
    publish(outcome.info);
    if (!outcome.chosen) {
        queue_->sync([&] {
            tearDown();
            current_.reset();
        });
        return;
    }
    const auto size = state.quality.fit(outcome.chosen->width, outcome.chosen->height, maxScale);
    const Plan plan{outcome.chosen->id, size.first, size.second, std::nullopt, {}};
    if (const auto& c = state.current; c && c->windowID == plan.windowID) {
        const double dw = std::fabs(double(plan.width - c->width)) / double(c->width);
        const double dh = std::fabs(double(plan.height - c->height)) / double(c->height);
        if (dw < resizeTolerance && dh < resizeTolerance) return;
    }
    restart(plan);
}

void ScreenCaptureSource::publish(const VideoSourceInfo& info) {
    const bool changed = queue_->syncResult([&] {
        if (lastSource_ == info) return false;
        lastSource_ = info;
        return true;
    });
    if (changed && onSource) onSource(info);
}

void ScreenCaptureSource::restart(const Plan& plan) {
    const auto numbers = queue_->syncResult([&] {
        ++generation_;
        tearDown();
        return std::pair(generation_, ++nextStreamToken_);
    });
    // Named copies, not a structured binding: lambdas below capture them.
    const auto generation = numbers.first;
    const auto token = numbers.second;
    // Frames hop to the queue, where the source is looked up, so that a stream thread never holds
    // the last reference to the source (whose end waits for that thread).
    std::weak_ptr<ScreenCaptureSource> weak = shared_from_this();
    auto queue = queue_;
    auto handOff = std::make_shared<PictureHandOff>();
    auto stream = display_->startStream(
        plan,
        [weak, queue, token, handOff](std::shared_ptr<const PixelBuffer> image, double captureMs) {
            if (!image) { // an idle tick: only counted
                queue->async([weak, token, captureMs] {
                    if (auto self = weak.lock()) self->frameArrived(token, nullptr, captureMs);
                });
                return;
            }
            if (!handOff->put(std::move(image), captureMs)) return; // replaces the one still waiting
            queue->async([weak, token, handOff] {
                const auto [picture, time] = handOff->take();
                if (auto self = weak.lock(); self && picture) self->frameArrived(token, picture, time);
            });
        },
        [weak, queue, token] {
            queue->async([weak, token] {
                if (auto self = weak.lock()) self->streamStopped(token);
            });
        });
    queue_->sync([&] {
        if (!isRunning_ || generation_ != generation) return; // a stop or a newer restart came
        stream_ = std::move(stream);
        streamToken_ = token;
        current_ = plan;
        stream_->requestFrame();
    });
    if (stream) stream->stop();
}

void ScreenCaptureSource::watchWindows() {
    std::vector<int64_t> signature;
    try {
        signature = windowSignature(display_->windows(), appIdentities_);
    } catch (const std::exception&) {
        // an unreadable list counts as an empty one
    }
    const bool due = std::chrono::steady_clock::now() - lastFullEvaluation_ > fullEvaluationInterval;
    if (signature == lastWindowSignature_ && !due) return;
    lastWindowSignature_ = std::move(signature);
    evaluate();
}

std::vector<int64_t> ScreenCaptureSource::windowSignature(const std::vector<ListedWindow>& windows,
                                                          const std::vector<std::string>& appIdentities) {
    std::vector<int64_t> signature;
    for (const auto& w : windows) {
        if (!w.owner || w.layer != 0) continue;
        if (std::find(appIdentities.begin(), appIdentities.end(), w.owner->identity) == appIdentities.end())
            continue;
        signature.insert(signature.end(),
                         {int64_t(w.id), int64_t(w.width) / 8, int64_t(w.height) / 8, w.isOnScreen ? 1 : 0});
    }
    return signature;
}

void ScreenCaptureSource::frameArrived(uint64_t streamToken, const std::shared_ptr<const PixelBuffer>& image,
                                       double captureMs) {
    if (!stream_ || streamToken != streamToken_) return; // a replaced stream's late frame
    if (!image) {
        cadence_.recordIdleCallback();
        return;
    }
    const std::string label = current_ && current_->windowID ? "window" : "screen";
    if (auto line = cadence_.recordFrame(label); line && onCadence) onCadence(*line);
    const double now = HostClock::nowMs();
    double time = captureMs;
    if (!std::isfinite(time) || std::fabs(time - now) > 1000) {
        if (!loggedOffClock_) {
            loggedOffClock_ = true;
            char line[128];
            std::snprintf(line, sizeof line,
                          "video: capture timestamps are %+.0f ms from now; using the arrival time",
                          time - now);
            if (onCadence) onCadence(line);
        }
        time = now;
    }
    if (onImage) onImage(image, time);
}

void ScreenCaptureSource::streamStopped(uint64_t streamToken) {
    if (!stream_ || streamToken != streamToken_) return;
    tearDown();
    current_.reset();
    evaluate();
}

} // namespace loftsound
