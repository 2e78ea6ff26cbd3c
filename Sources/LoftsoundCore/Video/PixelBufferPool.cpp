#include "LoftsoundCore/Video/PixelBufferPool.h"

namespace loftsound {

PixelBufferPool::PixelBufferPool(int width, int height, int capacity)
    : width_(width), height_(height), capacity_(capacity) {}

std::shared_ptr<PixelBuffer> PixelBufferPool::take() {
    // Only the pool hands buffers out, so a count of one cannot rise behind our back.
    for (auto& buffer : buffers_)
        if (buffer.use_count() == 1) return buffer;
    if (int(buffers_.size()) >= capacity_) return nullptr;
    auto buffer = PixelBuffer::make(width_, height_);
    if (buffer) buffers_.push_back(buffer);
    return buffer;
}

} // namespace loftsound
