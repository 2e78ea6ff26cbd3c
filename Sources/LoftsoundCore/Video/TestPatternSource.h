#pragma once

#include "LoftsoundCore/Video/NV12Converter.h"
#include "LoftsoundCore/Video/PixelBufferPool.h"
#include "LoftsoundCore/Video/VideoFrameSource.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace loftsound {

class QueueTimer;
class SerialQueue;

// A moving pattern at 60 pictures a second in place of the screen, for tests and demonstrations:
// a warm background, a bar crossing the picture once a second and a dark block stepping along the
// top. Chosen for every streamer when LOFTSOUND_VIDEO_TEST_PATTERN is "1". Runs on `queue`.
class TestPatternSource final : public VideoFrameSource,
                                public std::enable_shared_from_this<TestPatternSource> {
public:
    struct RGB {
        uint8_t r, g, b;
    };
    static constexpr RGB background{247, 241, 234};
    static constexpr RGB bar{236, 138, 75};
    static constexpr RGB block{43, 30, 21};
    static constexpr int barWidth = 40;
    static constexpr int blockRows = 60;

    static std::shared_ptr<TestPatternSource> make(std::shared_ptr<SerialQueue> queue,
                                                   const VideoQuality& quality);
    ~TestPatternSource() override;

    // True when the environment holds LOFTSOUND_VIDEO_TEST_PATTERN with exactly the value "1".
    static bool isRequested();

    void start() override;
    void stop() override;
    void setQuality(const VideoQuality& quality) override;
    void selectWindow(uint32_t) override {}

    // Draws picture n as 32-bit BGRX words, strideBytes apart per row.
    static void draw(uint8_t* bgrx, int width, int height, int strideBytes, int64_t n);

private:
    TestPatternSource(std::shared_ptr<SerialQueue> queue, const VideoQuality& quality);
    void tick();

    std::shared_ptr<SerialQueue> queue_;
    VideoQuality quality_;
    std::shared_ptr<QueueTimer> timer_;
    std::optional<PixelBufferPool> pool_;
    std::vector<uint8_t> canvas_;
    NV12Converter converter_;
    int64_t frame_ = 0;
};

} // namespace loftsound
