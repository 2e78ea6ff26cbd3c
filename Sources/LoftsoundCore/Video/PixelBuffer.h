#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace loftsound {

// One captured picture as the encoders take it: NV12 (a full-size luma plane, then one plane of
// interleaved Cb, Cr at half size both ways), BT.709 limited range. Both planes are `width` bytes
// per row. Sides are always even and positive, so every picture can be encoded.
class PixelBuffer {
public:
    static constexpr int maxSide = 8192;

    // Absent when a side is odd, not above 0 or above maxSide.
    static std::shared_ptr<PixelBuffer> make(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return width_; }
    uint8_t* luma() { return bytes_.data(); }
    const uint8_t* luma() const { return bytes_.data(); }
    uint8_t* chroma() { return bytes_.data() + size_t(width_) * size_t(height_); }
    const uint8_t* chroma() const { return bytes_.data() + size_t(width_) * size_t(height_); }

    // Paints the whole picture one colour.
    void fill(uint8_t y, uint8_t cb, uint8_t cr);

private:
    PixelBuffer(int width, int height);
    int width_;
    int height_;
    std::vector<uint8_t> bytes_;
};

} // namespace loftsound
