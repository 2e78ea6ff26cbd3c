#include "LoftsoundCore/Video/NV12Converter.h"

#include "LoftsoundPlatform/RealtimeThread.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

inline void chromaPair(const uint8_t* a, const uint8_t* b, uint8_t* out) {
    const int blue = a[0] + a[4] + b[0] + b[4];
    const int green = a[1] + a[5] + b[1] + b[5];
    const int red = a[2] + a[6] + b[2] + b[6];
    out[0] = uint8_t((cbR * red + cbG * green + cbB * blue + (128 << 17) + (1 << 16)) >> 17);
    out[1] = uint8_t((crR * red + crG * green + crB * blue + (128 << 17) + (1 << 16)) >> 17);
}

#if defined(__SSE2__)
// The same sums as the plain code, to the bit, on SSE2 (every x86-64 has it): pixels widened to
// 16 bits, each multiplied by its weights and the products summed in 32 bits.

// Sums lanes 0+1 and 2+3 of a and of b: a's two sums, then b's.
inline __m128i pairSums(__m128i a, __m128i b) {
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Luma of four BGRX pixels as 32-bit lanes.
inline __m128i luma4(const uint8_t* p) {
    const __m128i weights = _mm_setr_epi16(yB, yG, yR, 0, yB, yG, yR, 0);
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i zero = _mm_setzero_si128();
    const __m128i sums = pairSums(_mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), weights),
                                  _mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), weights));
    return _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32((16 << 15) + (1 << 14))), 15);
}

// Sixteen luma bytes from sixteen pixels.
inline void luma16(const uint8_t* p, uint8_t* out) {
    const __m128i low = _mm_packs_epi32(luma4(p), luma4(p + 16));
    const __m128i high = _mm_packs_epi32(luma4(p + 32), luma4(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
}

// Blue, green, red (and padding) sums of the 2 × 2 blocks of four pixels of rows a and b: the first
// block in lanes 0-3, the second in lanes 4-7.
inline __m128i blockSums(const uint8_t* a, const uint8_t* b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
    const __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
    return _mm_add_epi16(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right));
}

// Eight interleaved Cb, Cr bytes from eight pixels of two rows.
inline void chroma8(const uint8_t* a, const uint8_t* b, uint8_t* out) {
    const __m128i first = blockSums(a, b), second = blockSums(a + 16, b + 16);
    const __m128i round = _mm_set1_epi32((128 << 17) + (1 << 16));
    const auto channel = [&](__m128i weights) {
        const __m128i sums = pairSums(_mm_madd_epi16(first, weights), _mm_madd_epi16(second, weights));
        return _mm_srai_epi32(_mm_add_epi32(sums, round), 17);
    };
    const __m128i cb = channel(_mm_setr_epi16(cbB, cbG, cbR, 0, cbB, cbG, cbR, 0));
    const __m128i cr = channel(_mm_setr_epi16(crB, crG, crR, 0, crB, crG, crR, 0));
    const __m128i pairs = _mm_packs_epi32(_mm_unpacklo_epi32(cb, cr), _mm_unpackhi_epi32(cb, cr));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
}
#endif

// The common case of a picture captured at its encoded size needs no scaler; this loop is several
// times as fast as libswscale's general path. Rows are taken two at a time (one row of chroma), from
// firstRow (even) up to endRow.
void convertRows(const uint8_t* bgrx, int strideBytes, PixelBuffer& out, int firstRow, int endRow) {
    const int width = out.width(), stride = out.stride();
    for (int y = firstRow; y < endRow; y += 2) {
        const uint8_t* row0 = bgrx + size_t(y) * size_t(strideBytes);
        const uint8_t* row1 = row0 + strideBytes;
        uint8_t* luma0 = out.luma() + size_t(y) * size_t(stride);
        uint8_t* luma1 = luma0 + stride;
        uint8_t* chroma = out.chroma() + size_t(y / 2) * size_t(stride);
        int x = 0;
#if defined(__SSE2__)
        for (; x + 16 <= width; x += 16) {
            luma16(row0 + 4 * x, luma0 + x);
            luma16(row1 + 4 * x, luma1 + x);
            chroma8(row0 + 4 * x, row1 + 4 * x, chroma + x);
            chroma8(row0 + 4 * x + 32, row1 + 4 * x + 32, chroma + x + 8);
        }
#endif
        for (int tail = x; tail < width; ++tail) {
            luma0[tail] = luma(row0 + 4 * tail);
            luma1[tail] = luma(row1 + 4 * tail);
        }
        for (; x < width; x += 2)
            chromaPair(row0 + 4 * x, row1 + 4 * x, chroma + x);
    }
}

// Fewer rows than this per stripe cost more in hand-over than they save.
constexpr int minStripeRows = 64;
// Stripes per thread taking part: more than one each, so that a thread that starts late leaves its
// share to those already running instead of holding the picture back by a whole stripe.
constexpr int stripesPerThread = 2;

// Threads that run the numbered parts of one job at a time together with the caller, who takes
// parts too and returns once all are done. Parts are handed out one at a time as threads come free.
class StripeCrew {
public:
    // Throws std::system_error when a thread cannot be started (those started end first).
    explicit StripeCrew(int helpers) {
        try {
            for (int i = 0; i < helpers; ++i)
                threads_.push_back(startNamedThread("loftsound.video.nv12", [this] { serve(); }));
        } catch (...) {
            end();
            throw;
        }
    }
    ~StripeCrew() { end(); }
    StripeCrew(const StripeCrew&) = delete;
    StripeCrew& operator=(const StripeCrew&) = delete;

    void run(int parts, const std::function<void(int)>& work) {
        std::unique_lock lock(lock_);
        work_ = &work;
        parts_ = parts;
        next_ = 0;
        unfinished_ = parts;
        const uint64_t job = ++job_;
        lock.unlock();
        wake_.notify_all();
        takeParts(job);
        lock.lock();
        finished_.wait(lock, [this] { return unfinished_ == 0; });
        work_ = nullptr;
    }

private:
    void end() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_)
            joinUnlessCurrent(thread);
    }

    void serve() {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(lock_);
                wake_.wait(lock, [&] { return stopping_ || job_ != seen; });
                if (stopping_) return;
                seen = job_;
            }
            takeParts(seen);
        }
    }

    // Runs parts of that job until none is left to start. A thread that wakes after its job has
    // ended finds a newer job number (or no part left) and starts nothing.
    void takeParts(uint64_t job) {
        for (;;) {
            int part;
            const std::function<void(int)>* work;
            {
                std::lock_guard guard(lock_);
                if (job_ != job || next_ >= parts_) return;
                part = next_++;
                work = work_;
            }
            (*work)(part);
            std::lock_guard guard(lock_);
            if (--unfinished_ == 0) finished_.notify_one();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, finished_;
    const std::function<void(int)>* work_ = nullptr;
    int parts_ = 0, next_ = 0, unfinished_ = 0;
    uint64_t job_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace

int NV12Converter::helpersForCapture() {
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores / 2 - 1, 0, 3);
}

struct NV12Converter::Impl {
    SwsContext* scaler = nullptr;
    int sourceWidth = 0, sourceHeight = 0, targetWidth = 0, targetHeight = 0;
    int helpers = 0;
    std::unique_ptr<StripeCrew> crew;

    ~Impl() { sws_freeContext(scaler); }

    void convertSameSize(const uint8_t* bgrx, int strideBytes, PixelBuffer& out) {
        const int height = out.height();
        const int threads = helpers + 1;
        // Even row counts, so that every stripe starts on a row of chroma.
        const int rows = std::max(minStripeRows, (height / (threads * stripesPerThread) + 1) & ~1);
        const int stripes = (height + rows - 1) / rows;
        if (helpers == 0 || stripes < 2) {
            convertRows(bgrx, strideBytes, out, 0, height);
            return;
        }
        if (!crew) {
            try {
                crew = std::make_unique<StripeCrew>(helpers);
            } catch (const std::system_error&) {
                helpers = 0; // no threads to be had: this and later pictures take one
                convertRows(bgrx, strideBytes, out, 0, height);
                return;
            }
        }
        // The work refers to one local record, small enough for std::function to hold without
        // allocating on every picture.
        const struct {
            const uint8_t* bgrx;
            int strideBytes, rows, height;
            PixelBuffer* out;
        } job{bgrx, strideBytes, rows, height, &out};
        crew->run(stripes, [&job](int stripe) {
            convertRows(job.bgrx, job.strideBytes, *job.out, stripe * job.rows,
                        std::min(job.height, (stripe + 1) * job.rows));
        });
    }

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

NV12Converter::NV12Converter(int helpers) : impl_(std::make_unique<Impl>()) {
    impl_->helpers = std::max(0, helpers);
}
NV12Converter::~NV12Converter() = default;

bool NV12Converter::convert(const uint8_t* bgrx, int width, int height, int strideBytes, PixelBuffer& out) {
    if (!bgrx || width <= 0 || height <= 0 || width > PixelBuffer::maxSide * 4 ||
        height > PixelBuffer::maxSide * 4 || strideBytes < width * 4)
        return false;
    if (width == out.width() && height == out.height()) {
        impl_->convertSameSize(bgrx, strideBytes, out);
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
