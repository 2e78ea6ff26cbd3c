#pragma once

#include "LoftsoundCore/Video/PixelBuffer.h"

#include <memory>
#include <vector>

namespace loftsound {

// A fixed number of pictures of one size, reused once every holder has let go, so that a source
// producing 60 pictures a second allocates none while the encoder keeps up. Not thread-safe: one
// producer takes; any thread may release.
class PixelBufferPool {
public:
    PixelBufferPool(int width, int height, int capacity);

    int width() const { return width_; }
    int height() const { return height_; }

    // A picture nobody else holds, or null when all are in use (or the size cannot be made).
    std::shared_ptr<PixelBuffer> take();

private:
    int width_;
    int height_;
    int capacity_;
    std::vector<std::shared_ptr<PixelBuffer>> buffers_;
};

} // namespace loftsound
