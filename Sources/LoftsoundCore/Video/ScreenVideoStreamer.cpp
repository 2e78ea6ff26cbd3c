/*
 * Moves pictures from a source to an encoder, with the state touched on one serial queue so that
 * it needs no lock. Public calls post blocks to that queue; pictures enter through handleImage,
 * which keeps the newest and encodes it unless the last encode is too recent. Keyframe requests
 * and the still-picture timer pass that kept picture to the same encode(), whose recorded times
 * and serials decide when the next encode may happen.
 */
#include "LoftsoundCore/Video/ScreenVideoStreamer.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Video/H264Encoder.h"
#include "LoftsoundCore/Video/ScreenCaptureSource.h"
#include "LoftsoundCore/Video/TestPatternSource.h"

namespace loftsound {

std::shared_ptr<ScreenVideoStreamer> ScreenVideoStreamer::make(std::vector<std::string> appIdentities,
                                                               const VideoQuality& quality,
                                                               FrameHandler onFrame, TextHandler onError,
                                                               SourceHandler onSource,
                                                               PixelBufferHandler onPixelBuffer) {
    auto queue = std::make_shared<SerialQueue>("loftsound.video");
    std::shared_ptr<VideoFrameSource> source;
    if (TestPatternSource::isRequested()) {
        // The test pattern takes neither the app list nor onSource, so with it that handler is
        // never called.
        source = TestPatternSource::make(queue, quality);
    } else {
        auto capture = ScreenCaptureSource::make(queue, std::move(appIdentities), quality);
        capture->onSource = std::move(onSource);
        // Copied, not moved, since the streamer takes the same handler below. It must bear calls
        // from two threads: the capture's evaluation thread and this queue.
        capture->onError = onError; // the capture's own failures go the encoder's way
        source = capture;
    }
    return make(std::move(queue), std::move(source),
                std::make_unique<H264Encoder>(quality.bitRate, quality.hevc), std::move(onFrame),
                std::move(onError), std::move(onPixelBuffer));
}

std::shared_ptr<ScreenVideoStreamer> ScreenVideoStreamer::make(std::shared_ptr<SerialQueue> queue,
                                                               std::shared_ptr<VideoFrameSource> source,
                                                               std::unique_ptr<VideoEncoder> encoder,
                                                               FrameHandler onFrame, TextHandler onError,
                                                               PixelBufferHandler onPixelBuffer) {
    std::shared_ptr<ScreenVideoStreamer> streamer(
        new ScreenVideoStreamer(std::move(queue), std::move(source), std::move(encoder), std::move(onFrame),
                                std::move(onError), std::move(onPixelBuffer)));
    // Kept out of the constructor: shared_from_this throws until a shared_ptr owns the object.
    streamer->attach();
    return streamer;
}

ScreenVideoStreamer::ScreenVideoStreamer(std::shared_ptr<SerialQueue> queue,
                                         std::shared_ptr<VideoFrameSource> source,
                                         std::unique_ptr<VideoEncoder> encoder, FrameHandler onFrame,
                                         TextHandler onError, PixelBufferHandler onPixelBuffer)
    : queue_(std::move(queue)), source_(std::move(source)), encoder_(std::move(encoder)),
      onFrame_(std::move(onFrame)), onError_(std::move(onError)), onPixelBuffer_(std::move(onPixelBuffer)) {}

void ScreenVideoStreamer::attach() {
    // Weak, because the streamer owns the source: a strong reference in the source's callback
    // would keep both alive forever.
    std::weak_ptr<ScreenVideoStreamer> weak = shared_from_this();
    // Set before anything can start the source, so no image is delivered while it changes.
    source_->onImage = [weak](const std::shared_ptr<const PixelBuffer>& image, double captureMs) {
        if (auto self = weak.lock()) self->handleImage(image, captureMs);
    };
}

ScreenVideoStreamer::~ScreenVideoStreamer() {
    // The source's streams and timers end here, on the queue that owns them.
    const auto finish = [this] {
        if (stillFrameTimer_) stillFrameTimer_->cancel();
        if (keyframeTimer_) keyframeTimer_->cancel();
        source_->stop();
        // The source is shared and may outlive the streamer, for instance while an evaluation in
        // flight still holds it.
        source_->onImage = nullptr;
    };
    // A block on the queue can hold the last reference, so the end may come on the queue's own
    // thread; the work is then done directly instead of waiting for that thread.
    if (queue_->isCurrent()) {
        finish();
        return;
    }
    try {
        queue_->sync(finish);
    } catch (const std::exception&) {
        finish(); // the queue has stopped: nothing else runs on it now
    }
}

// Calls still waiting when the last owner lets go are dropped, since the weak reference no longer
// locks. The closure is not mutable, so work must be callable as const.
template <class Work> void ScreenVideoStreamer::onQueue(Work work) {
    std::weak_ptr<ScreenVideoStreamer> weak = weak_from_this();
    queue_->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void ScreenVideoStreamer::start() {
    onQueue([](ScreenVideoStreamer& s) {
        if (s.isRunning_) return;
        s.keyframeRequested_ = true;
        s.isRunning_ = true;
        s.source_->start();
    });
}

void ScreenVideoStreamer::stop() {
    onQueue([](ScreenVideoStreamer& s) {
        if (!s.isRunning_) return;
        s.isRunning_ = false;
        s.source_->stop();
        s.encoder_->invalidate(); // the next start begins with a new session and a keyframe
        // Without a kept picture, a keyframe request or still check after a restart waits for a
        // fresh one instead of sending the old screen. The still-picture timer keeps ticking
        // through a stop, so synced viewing carries over to the next start.
        s.lastImage_.reset();
        if (s.keyframeTimer_) s.keyframeTimer_->cancel();
        s.keyframeTimer_.reset();
    });
}

void ScreenVideoStreamer::requestKeyframe() {
    onQueue([](ScreenVideoStreamer& s) {
        // Recorded even when nothing can be encoded yet: the next encode then becomes the
        // keyframe.
        s.keyframeRequested_ = true;
        if (!s.isRunning_ || !s.lastImage_) return;
        const double now = HostClock::nowMs();
        // A viewer that keeps dropping keyframes keeps asking; re-encoding the same picture as a
        // keyframe each time would flood every healthy viewer. The same picture is re-encoded at
        // most every keyframeRepeatMs; in between the request waits for a new picture or that time.
        const double wait = s.lastKeyframeMs_ + keyframeRepeatMs - now;
        // The serials differ once a picture has come since the last keyframe, even one the
        // interval floor skipped. With an unchanged picture, a keyframe at 1000 ms and a request
        // at 1040, wait is 60 and the timer below takes over.
        if (s.imageSerial_ != s.keyframeSerial_ || wait <= 0) {
            s.encode(s.lastImage_, now);
            return;
        }
        // One timer serves all requests held back in the meantime.
        if (s.keyframeTimer_) return;
        std::weak_ptr<ScreenVideoStreamer> weak = s.shared_from_this();
        s.keyframeTimer_ = s.queue_->after(std::chrono::microseconds(int64_t(wait * 1000) + 1), [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->keyframeTimer_.reset();
            // A picture encoded during the wait has already met the request and cleared the flag,
            // so nothing is repeated then.
            if (self->keyframeRequested_ && self->isRunning_ && self->lastImage_)
                self->encode(self->lastImage_, HostClock::nowMs());
        });
    });
}

void ScreenVideoStreamer::setQuality(const VideoQuality& quality) {
    onQueue([quality](ScreenVideoStreamer& s) {
        // Both changes share one block, so no picture is handled between them.
        s.encoder_->configure(quality.bitRate, quality.hevc);
        s.source_->setQuality(quality);
    });
}

void ScreenVideoStreamer::selectWindow(uint32_t windowID) {
    onQueue([windowID](ScreenVideoStreamer& s) { s.source_->selectWindow(windowID); });
}

void ScreenVideoStreamer::setSyncedViewing(bool on) {
    onQueue([on](ScreenVideoStreamer& s) {
        s.minimumFrameIntervalMs_ = on ? syncedFrameIntervalMs : 0;
        // The timer's presence is the on/off state: repeating the same setting leaves it
        // undisturbed.
        if (on == bool(s.stillFrameTimer_)) return;
        if (s.stillFrameTimer_) s.stillFrameTimer_->cancel();
        s.stillFrameTimer_.reset();
        if (!on) return;
        std::weak_ptr<ScreenVideoStreamer> weak = s.shared_from_this();
        s.stillFrameTimer_ = s.queue_->repeating(std::chrono::milliseconds(0), stillFrameCheck, [weak] {
            if (auto self = weak.lock()) self->checkStillFrame();
        });
    });
}

void ScreenVideoStreamer::setOnCadence(TextHandler onCadence) {
    onQueue([onCadence = std::move(onCadence)](ScreenVideoStreamer& s) {
        s.onCadence_ = onCadence;
        if (auto capture = std::dynamic_pointer_cast<ScreenCaptureSource>(s.source_))
            capture->onCadence = onCadence;
    });
}

void ScreenVideoStreamer::handleImage(const std::shared_ptr<const PixelBuffer>& image, double captureMs) {
    if (!isRunning_ || !image) return;
    lastImage_ = image;
    ++imageSerial_;
    if (onPixelBuffer_) onPixelBuffer_(image);
    // In synced viewing the limit is 33.3 - 3 = 30.3 ms: at 60 Hz a picture 16.7 ms after the last
    // encode is skipped and the one at 33.3 passes. A pending keyframe request waits for the floor
    // too.
    if (HostClock::nowMs() - lastEncodeMs_ >= minimumFrameIntervalMs_ - floorToleranceMs)
        encode(image, captureMs);
}

void ScreenVideoStreamer::checkStillFrame() {
    if (!isRunning_ || !lastImage_) return;
    const double now = HostClock::nowMs();
    // Stamped with the present, since the kept picture's own capture time has passed. Checks every
    // 50 ms put the repeat roughly 100 to 150 ms after the last encode.
    if (now - lastEncodeMs_ >= stillFrameAfterMs) encode(lastImage_, now);
}

void ScreenVideoStreamer::encode(const std::shared_ptr<const PixelBuffer>& image, double captureMs) {
    const bool force = keyframeRequested_;
    keyframeRequested_ = false;
    // Taken before encoding, so intervals run from start to start and a failed attempt counts as
    // well.
    lastEncodeMs_ = HostClock::nowMs();
    if (force) {
        // Callers pass the newest picture, so imageSerial_ is its number.
        keyframeSerial_ = imageSerial_;
        lastKeyframeMs_ = lastEncodeMs_;
    }
    try {
        encoder_->encode(image, captureMs, force, onFrame_);
    } catch (const std::exception& e) {
        // The cleared request is not restored: the next session starts with a keyframe anyway.
        if (onError_) onError_(e.what());
    }
}

} // namespace loftsound
