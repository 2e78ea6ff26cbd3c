/*
 * Draws a synthetic BGRX picture on each timer tick, converts it into a pooled NV12 picture and
 * hands that to onImage. start builds the pool, canvas and timer that tick relies on, and stop
 * only cancels and drops the timer. The picture depends on nothing but its size and the frame
 * number, so equal inputs give equal pixels.
 */
#include "LoftsoundCore/Video/TestPatternSource.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace loftsound {

namespace {
constexpr int poolDepth = 5;
constexpr auto frameInterval = std::chrono::nanoseconds(16'666'666);

// Fills columns x0 to x1 and rows y0 to y1, both ends exclusive. An empty range paints nothing,
// but callers must clip to the picture because no bounds are checked here.
void paint(uint8_t* bgrx, int strideBytes, int x0, int x1, int y0, int y1, TestPatternSource::RGB c) {
    for (int y = y0; y < y1; ++y) {
        uint8_t* p = bgrx + size_t(y) * size_t(strideBytes) + size_t(x0) * 4;
        for (int x = x0; x < x1; ++x, p += 4)
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0xff;
    }
}
} // namespace

std::shared_ptr<TestPatternSource> TestPatternSource::make(std::shared_ptr<SerialQueue> queue,
                                                           const VideoQuality& quality) {
    // start calls shared_from_this, so the object has to be owned by a shared_ptr from the
    // beginning.
    return std::shared_ptr<TestPatternSource>(new TestPatternSource(std::move(queue), quality));
}

TestPatternSource::TestPatternSource(std::shared_ptr<SerialQueue> queue, const VideoQuality& quality)
    : queue_(std::move(queue)), quality_(quality) {}

TestPatternSource::~TestPatternSource() {
    if (timer_) timer_->cancel();
}

bool TestPatternSource::isRequested() {
    const char* value = std::getenv("LOFTSOUND_VIDEO_TEST_PATTERN");
    return value && std::strcmp(value, "1") == 0;
}

void TestPatternSource::draw(uint8_t* bgrx, int width, int height, int strideBytes, int64_t n) {
    paint(bgrx, strideBytes, 0, width, 0, height, background);
    // At width 1280, picture 30 puts the bar at 640 and picture 59 at 1258, where std::min cuts it
    // off at the right edge.
    const int x0 = int((int64_t(width) * (n % 60)) / 60);
    paint(bgrx, strideBytes, x0, std::min(width, x0 + barWidth), 0, height, bar);
    const int step = width / 16, k = int(n % 16);
    paint(bgrx, strideBytes, k * step, (k + 1) * step, 0, std::min(height, blockRows), block);
}

void TestPatternSource::start() {
    const int width = int(quality_.maxWidth), height = int(quality_.maxHeight);
    if (!PixelBuffer::make(width, height)) return; // an unusable size leaves the pattern silent
    pool_.emplace(width, height, poolDepth);
    canvas_.assign(size_t(width) * size_t(height) * 4, 0);
    frame_ = 0;
    // The timer's closure holds only a weak pointer; a strong one would form a cycle with timer_
    // and keep the destructor from running.
    std::weak_ptr<TestPatternSource> weak = shared_from_this();
    timer_ = queue_->repeating(std::chrono::nanoseconds(0), frameInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void TestPatternSource::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

void TestPatternSource::setQuality(const VideoQuality& quality) {
    quality_ = quality;
    if (!timer_) return;
    stop();
    start();
}

void TestPatternSource::tick() {
    auto picture = pool_->take();
    if (!picture) return; // every picture is still in use: skip this tick
    const int width = picture->width(), height = picture->height();
    draw(canvas_.data(), width, height, width * 4, frame_);
    converter_.convert(canvas_.data(), width, height, width * 4, *picture);
    ++frame_;
    if (onImage) onImage(picture, HostClock::nowMs());
}

} // namespace loftsound
