#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace loftsound {

// An unscaled discrete Fourier transform on 32-bit floats, forward and inverse, of one length
// (kissfft underneath): complex, and for even lengths also real (half the work for real signals).
// Complex transforms of one plan may run on several threads at once, each with its own buffers;
// real ones take turns (kissfft keeps their scratch space in the plan).
class FFT {
public:
    using Complex = std::complex<float>;

    // The plan for `size` points, shared from a small process-wide cache; none when it cannot be
    // made (no memory, a size of 0).
    static std::shared_ptr<const FFT> plan(size_t size);

    ~FFT();
    FFT(const FFT&) = delete;
    FFT& operator=(const FFT&) = delete;

    size_t size() const { return size_; }
    // `in` and `out` hold size() values each and must not overlap.
    void forward(const Complex* in, Complex* out) const;
    // Unscaled: forward then inverse multiplies by size().
    void inverse(const Complex* in, Complex* out) const;

    // Even sizes only. Real input of size() values to the size() / 2 + 1 non-negative frequencies
    // (the rest are their conjugates).
    bool hasReal() const;
    void forwardReal(const float* in, Complex* out) const;
    // The real signal (size() values, unscaled) whose spectrum starts with the size() / 2 + 1 values
    // of `in` and continues with their conjugates.
    void inverseReal(const Complex* in, float* out) const;

private:
    struct Impl;
    FFT(size_t size, std::unique_ptr<Impl> impl);
    size_t size_;
    std::unique_ptr<Impl> impl_;
};

} // namespace loftsound
