/*
 * Allocates and paints NV12 pictures. make checks both sides before the constructor sizes one
 * buffer for both planes: 4 × 2 pixels take 8 luma and 4 chroma bytes.
 */
#include "LoftsoundCore/Video/PixelBuffer.h"

#include <algorithm>

namespace loftsound {

PixelBuffer::PixelBuffer(int width, int height)
    : width_(width), height_(height), bytes_(size_t(width) * size_t(height) * 3 / 2) {}

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height) {
    const auto valid = [](int side) { return side > 0 && side <= maxSide && side % 2 == 0; };
    if (!valid(width) || !valid(height)) return nullptr;
    // std::make_shared could not reach the private constructor.
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height));
}

void PixelBuffer::fill(uint8_t y, uint8_t cb, uint8_t cr) {
    const size_t lumaBytes = size_t(width_) * size_t(height_);
    std::fill(bytes_.begin(), bytes_.begin() + ptrdiff_t(lumaBytes), y);
    // Chroma starts right after luma, as Cb, Cr pairs.
    for (size_t i = lumaBytes; i + 1 < bytes_.size(); i += 2) {
        bytes_[i] = cb;
        bytes_[i + 1] = cr;
    }
}

} // namespace loftsound
