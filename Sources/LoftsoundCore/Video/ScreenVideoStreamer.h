#pragma once

#include "LoftsoundCore/Video/VideoEncoder.h"
#include "LoftsoundCore/Video/VideoFrameSource.h"
#include "LoftsoundCore/Video/VideoSourceInfo.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loftsound {

class QueueTimer;
class SerialQueue;

// Joins an image source (the screen or window capture, or the test pattern) to an encoder on one
// serial queue: every image goes to the raw-image callback, images are encoded no faster than the
// frame-interval floor, keyframe requests re-encode the last image at once, and in synced viewing
// a still screen is kept alive by re-encoding the last image when nothing was encoded for 100 ms.
// Each video tier owns one. The public operations only enqueue work: any thread may call them.
// onFrame runs on the queue (the encoder hands its outputs on before encode returns).
class ScreenVideoStreamer : public std::enable_shared_from_this<ScreenVideoStreamer> {
public:
    using FrameHandler = VideoEncoder::FrameHandler;
    using TextHandler = std::function<void(const std::string&)>;
    using SourceHandler = std::function<void(const VideoSourceInfo&)>;
    using PixelBufferHandler = std::function<void(const std::shared_ptr<const PixelBuffer>&)>;

    static constexpr double syncedFrameIntervalMs = 100.0 / 3;
    // The floor is met this early, so that a 60 Hz source hits every second image.
    static constexpr double floorToleranceMs = 3;
    static constexpr double stillFrameAfterMs = 100;
    static constexpr std::chrono::milliseconds stillFrameCheck{50};
    // Keyframe requests re-encode the same picture at most this often; more wait for a new picture.
    static constexpr double keyframeRepeatMs = 100;

    // The screen capture source of those apps (the test pattern when it is requested) and the
    // H.264/HEVC encoder, at that quality.
    static std::shared_ptr<ScreenVideoStreamer> make(std::vector<std::string> appIdentities,
                                                     const VideoQuality& quality, FrameHandler onFrame,
                                                     TextHandler onError, SourceHandler onSource,
                                                     PixelBufferHandler onPixelBuffer);
    // Given parts; the source must deliver on `queue`.
    static std::shared_ptr<ScreenVideoStreamer> make(std::shared_ptr<SerialQueue> queue,
                                                     std::shared_ptr<VideoFrameSource> source,
                                                     std::unique_ptr<VideoEncoder> encoder,
                                                     FrameHandler onFrame, TextHandler onError,
                                                     PixelBufferHandler onPixelBuffer);
    ~ScreenVideoStreamer();
    ScreenVideoStreamer(const ScreenVideoStreamer&) = delete;
    ScreenVideoStreamer& operator=(const ScreenVideoStreamer&) = delete;

    void start();
    void stop();
    void requestKeyframe();
    void setQuality(const VideoQuality& quality);
    void selectWindow(uint32_t windowID);
    void setSyncedViewing(bool on);
    // The capture-cadence report; handed on to a screen capture source (the test pattern has none).
    void setOnCadence(TextHandler onCadence);

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

private:
    ScreenVideoStreamer(std::shared_ptr<SerialQueue> queue, std::shared_ptr<VideoFrameSource> source,
                        std::unique_ptr<VideoEncoder> encoder, FrameHandler onFrame, TextHandler onError,
                        PixelBufferHandler onPixelBuffer);
    void attach();
    template <class Work> void onQueue(Work work);
    void handleImage(const std::shared_ptr<const PixelBuffer>& image, double captureMs);
    void checkStillFrame();
    void encode(const std::shared_ptr<const PixelBuffer>& image, double captureMs);

    // Declared first so that it goes last: the source's end may still post to it.
    std::shared_ptr<SerialQueue> queue_;
    TextHandler onCadence_;
    std::shared_ptr<VideoFrameSource> source_;
    std::unique_ptr<VideoEncoder> encoder_;
    FrameHandler onFrame_;
    TextHandler onError_;
    PixelBufferHandler onPixelBuffer_;
    std::shared_ptr<const PixelBuffer> lastImage_;
    uint64_t imageSerial_ = 0;    // counts images while running: tells a new picture from a repeat
    uint64_t keyframeSerial_ = 0; // the image last encoded as a keyframe
    double lastKeyframeMs_ = -1e300;
    std::shared_ptr<QueueTimer> keyframeTimer_; // a request held back by the repeat limit
    bool keyframeRequested_ = true;
    bool isRunning_ = false;
    double lastEncodeMs_ = 0;
    std::shared_ptr<QueueTimer> stillFrameTimer_;
    double minimumFrameIntervalMs_ = 0;
};

} // namespace loftsound
