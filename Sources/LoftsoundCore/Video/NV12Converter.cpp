#include "LoftsoundCore/Video/NV12Converter.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <climits>

namespace loftsound {

namespace {

// BT.709 from full-range RGB to limited-range YCbCr in 15-bit fixed point: Y = 16 + 0.18259 R +
// 0.61423 G + 0.06201 B; Cb = 128 - 0.10064 R - 0.33857 G + 0.43922 B; Cr = 128 + 0.43922 R -
// 0.39894 G - 0.04027 B. Chroma is taken from the mean of each 2 × 2 block.
constexpr int yR = 5983, yG = 20127, yB = 2032;
constexpr int cbR = -3298, cbG = -11094, cbB = 14392;
constexpr int crR = 14392, crG = -13073, crB = -1319;

inline uint8_t luma(const uint8_t* p) {
    return uint8_t((yR * p[2] + yG * p[1] + yB * p[0] + (16 << 15) + (1 << 14)) >> 15);
}

// The common case of a picture captured at its encoded size needs no scaler; this plain loop is
// about twice as fast as libswscale's general path and is vectorised by the compiler.
void convertSameSize(const uint8_t* bgrx, int strideBytes, PixelBuffer& out) {
    const int width = out.width(), stride = out.stride();
    for (int y = 0; y < out.height(); y += 2) {
        const uint8_t* row0 = bgrx + size_t(y) * size_t(strideBytes);
        const uint8_t* row1 = row0 + strideBytes;
        uint8_t* luma0 = out.luma() + size_t(y) * size_t(stride);
        uint8_t* luma1 = luma0 + stride;
        uint8_t* chroma = out.chroma() + size_t(y / 2) * size_t(stride);
        for (int x = 0; x < width; ++x) {
            luma0[x] = luma(row0 + 4 * x);
            luma1[x] = luma(row1 + 4 * x);
        }
        for (int x = 0; x < width; x += 2) {
            const uint8_t* a = row0 + 4 * x;
            const uint8_t* b = row1 + 4 * x;
            const int blue = a[0] + a[4] + b[0] + b[4];
            const int green = a[1] + a[5] + b[1] + b[5];
            const int red = a[2] + a[6] + b[2] + b[6];
            chroma[x] = uint8_t((cbR * red + cbG * green + cbB * blue + (128 << 17) + (1 << 16)) >> 17);
            chroma[x + 1] = uint8_t((crR * red + crG * green + crB * blue + (128 << 17) + (1 << 16)) >> 17);
        }
    }
}

} // namespace

struct NV12Converter::Impl {
    SwsContext* scaler = nullptr;
    int sourceWidth = 0, sourceHeight = 0, targetWidth = 0, targetHeight = 0;

    ~Impl() { sws_freeContext(scaler); }

    bool prepare(int width, int height, int outWidth, int outHeight) {
        if (scaler && width == sourceWidth && height == sourceHeight && outWidth == targetWidth &&
            outHeight == targetHeight)
            return true;
        sws_freeContext(scaler);
        // Bilinear is the cheapest filter that keeps text legible when a window is shrunk.
        scaler = sws_getContext(width, height, AV_PIX_FMT_BGR0, outWidth, outHeight, AV_PIX_FMT_NV12,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler) return false;
        // Full-range RGB in, BT.709 limited-range YCbCr out (what the stream's VUI announces).
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        sourceWidth = width;
        sourceHeight = height;
        targetWidth = outWidth;
        targetHeight = outHeight;
        return true;
    }
};

NV12Converter::NV12Converter() : impl_(std::make_unique<Impl>()) {}
NV12Converter::~NV12Converter() = default;

bool NV12Converter::convert(const uint8_t* bgrx, int width, int height, int strideBytes, PixelBuffer& out) {
    if (!bgrx || width <= 0 || height <= 0 || width > PixelBuffer::maxSide * 4 ||
        height > PixelBuffer::maxSide * 4 || strideBytes < width * 4)
        return false;
    if (width == out.width() && height == out.height()) {
        convertSameSize(bgrx, strideBytes, out);
        return true;
    }
    if (!impl_->prepare(width, height, out.width(), out.height())) return false;
    const uint8_t* source[4] = {bgrx, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {strideBytes, 0, 0, 0};
    uint8_t* target[4] = {out.luma(), out.chroma(), nullptr, nullptr};
    const int targetStride[4] = {out.stride(), out.stride(), 0, 0};
    return sws_scale(impl_->scaler, source, sourceStride, 0, height, target, targetStride) == out.height();
}

} // namespace loftsound
