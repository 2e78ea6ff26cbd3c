/*
 * Runs Fourier transforms through kissfft, using plans built once per length and shared across the
 * process. plan() is the way in: it looks the length up in a mutex-guarded map, builds the kissfft
 * configurations on a miss and hands out a shared, immutable object. The transform methods then
 * only cast pointers and call kissfft.
 */
#include "LoftsoundCore/Sync/FFT.h"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <map>
#include <mutex>

namespace loftsound {

// The transforms cast pointers between the two types instead of copying, so a kissfft built for
// another scalar type has to stop the build here.
static_assert(sizeof(FFT::Complex) == sizeof(kiss_fft_cpx), "kissfft must work on 32-bit float pairs");

struct FFT::Impl {
    kiss_fft_cfg forward = nullptr;
    kiss_fft_cfg inverse = nullptr;
    kiss_fftr_cfg forwardReal = nullptr;
    kiss_fftr_cfg inverseReal = nullptr;
    std::mutex realLock; // the real plans hold their own scratch buffer
    ~Impl() {
        kiss_fft_free(forward);
        kiss_fft_free(inverse);
        kiss_fftr_free(forwardReal);
        kiss_fftr_free(inverseReal);
    }
};

FFT::FFT(size_t size, std::unique_ptr<Impl> impl) : size_(size), impl_(std::move(impl)) {}
FFT::~FFT() = default;

std::shared_ptr<const FFT> FFT::plan(size_t size) {
    // The upper bound keeps the int(size) conversions below from overflowing.
    if (size == 0 || size > size_t(1) << 30) return nullptr;
    static std::mutex lock;
    static std::map<size_t, std::shared_ptr<const FFT>> cache;
    std::lock_guard guard(lock);
    if (const auto it = cache.find(size); it != cache.end()) return it->second;
    auto impl = std::make_unique<Impl>();
    impl->forward = kiss_fft_alloc(int(size), 0, nullptr, nullptr);
    impl->inverse = kiss_fft_alloc(int(size), 1, nullptr, nullptr);
    // Leaving early lets ~Impl free whatever was allocated. The failure is not cached, so a later
    // call tries again.
    if (!impl->forward || !impl->inverse) return nullptr;
    if (size % 2 == 0) {
        impl->forwardReal = kiss_fftr_alloc(int(size), 0, nullptr, nullptr);
        impl->inverseReal = kiss_fftr_alloc(int(size), 1, nullptr, nullptr);
        if (!impl->forwardReal || !impl->inverseReal) return nullptr;
    }
    // The map is ordered by length, so a full cache drops its shortest plan, not its oldest.
    // Callers still holding that plan keep it alive through their own pointer.
    std::shared_ptr<const FFT> made(new FFT(size, std::move(impl)));
    // Lengths come from window sizes; a handful of them occur in a run.
    if (cache.size() >= 16) cache.erase(cache.begin());
    cache.emplace(size, made);
    return made;
}

void FFT::forward(const Complex* in, Complex* out) const {
    kiss_fft(impl_->forward, reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
}

void FFT::inverse(const Complex* in, Complex* out) const {
    kiss_fft(impl_->inverse, reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
}

bool FFT::hasReal() const {
    return impl_->forwardReal != nullptr;
}

void FFT::forwardReal(const float* in, Complex* out) const {
    std::lock_guard guard(impl_->realLock);
    kiss_fftr(impl_->forwardReal, in, reinterpret_cast<kiss_fft_cpx*>(out));
}

void FFT::inverseReal(const Complex* in, float* out) const {
    std::lock_guard guard(impl_->realLock);
    kiss_fftri(impl_->inverseReal, reinterpret_cast<const kiss_fft_cpx*>(in), out);
}

} // namespace loftsound
