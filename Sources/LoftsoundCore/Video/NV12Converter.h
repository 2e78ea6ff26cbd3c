#pragma once

#include "LoftsoundCore/Video/PixelBuffer.h"

#include <cstdint>
#include <memory>

namespace loftsound {

// Turns captured 32-bit BGRX pixels (X11's Z-pixmap order) into the encoders' NV12, BT.709 limited
// range, scaled to the picture's size. Same-size pictures take an SSE2 loop, split into stripes of
// rows that `helpers` threads of the converter's own share with the caller, so that a large
// picture's conversion takes a fraction of its time on one core (the bytes are the same either
// way); scaling goes through libswscale, whose scaler is kept between calls and remade only when a
// size changes. Not safe for concurrent use: one per capture stream.
class NV12Converter {
public:
    // The helpers a capture stream's converter uses: a few, leaving most cores to the encoder.
    static int helpersForCapture();

    // helpers: threads besides the caller's that convert stripes; started on the first picture
    // large enough to be split, and ended with the converter.
    explicit NV12Converter(int helpers = 0);
    ~NV12Converter();
    NV12Converter(const NV12Converter&) = delete;
    NV12Converter& operator=(const NV12Converter&) = delete;

    // Converts width × height pixels, strideBytes apart per row, into all of out. False, with out
    // untouched, when the source size or stride is unusable or the scaler cannot be made.
    bool convert(const uint8_t* bgrx, int width, int height, int strideBytes, PixelBuffer& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace loftsound
