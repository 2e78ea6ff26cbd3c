#include "LoftsoundCore/Sync/ChirpLocator.h"

#include "LoftsoundCore/Sync/FFT.h"
#include "LoftsoundCore/Sync/SyncChirp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace loftsound {

ChirpLocator::ChirpLocator(double sampleRate)
    : chirp_(SyncChirp::samples(sampleRate)), sampleRate_(sampleRate) {}

std::optional<std::vector<float>> ChirpLocator::whitenedCorrelation(const std::vector<float>& recording,
                                                                    size_t lags) const {
    const size_t r = recording.size(), m = chirp_.size();
    if (r + m > size_t(1) << 30) return std::nullopt;
    const size_t n = std::bit_ceil(r + m);
    const auto fft = FFT::plan(n);
    if (!fft) return std::nullopt;

    std::vector<FFT::Complex> in(n), x(n), y(n);
    std::copy(recording.begin(), recording.end(), in.begin());
    fft->forward(in.data(), x.data());
    std::fill(in.begin(), in.end(), FFT::Complex{});
    std::copy(chirp_.begin(), chirp_.end(), in.begin());
    fft->forward(in.data(), y.data());

    std::vector<float> magnitude(n);
    double total = 0;
    for (size_t k = 0; k < n; ++k) {
        magnitude[k] = std::hypot(x[k].real(), x[k].imag());
        total += magnitude[k];
    }
    const float floor = float(0.01 * total / double(n)) + std::numeric_limits<float>::denorm_min();
    for (size_t k = 0; k < n; ++k) {
        const float w = 1.0f / (magnitude[k] + floor);
        const float xr = x[k].real(), xi = x[k].imag(), yr = y[k].real(), yi = y[k].imag();
        in[k] = FFT::Complex{w * (xr * yr + xi * yi), w * (xi * yr - xr * yi)};
    }
    fft->inverse(in.data(), x.data());
    std::vector<float> c(std::min(lags, n));
    for (size_t j = 0; j < c.size(); ++j)
        c[j] = x[j].real();
    return c;
}

std::vector<float> ChirpLocator::envelope(const std::vector<float>& c, size_t halfWidth) {
    const size_t count = c.size();
    // Double sums: a float running total over a second of lags loses the small values.
    std::vector<double> prefix(count + 1, 0.0);
    for (size_t j = 0; j < count; ++j)
        prefix[j + 1] = prefix[j] + std::fabs(double(c[j]));
    std::vector<float> e(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t from = i > halfWidth ? i - halfWidth : 0;
        const size_t to = std::min(i + halfWidth + 1, count);
        e[i] = float((prefix[to] - prefix[from]) / double(to - from));
    }
    return e;
}

float ChirpLocator::typicalLevel(const std::vector<float>& e, size_t excluding, size_t radius) {
    std::vector<float> rest;
    rest.reserve(e.size());
    for (size_t i = 0; i < e.size(); ++i) {
        const size_t distance = i > excluding ? i - excluding : excluding - i;
        if (distance > radius) rest.push_back(e[i]);
    }
    if (rest.empty()) return std::numeric_limits<float>::infinity();
    const size_t at = rest.size() * 9 / 10;
    std::nth_element(rest.begin(), rest.begin() + ptrdiff_t(at), rest.end());
    return rest[at];
}

size_t ChirpLocator::localMax(const std::vector<float>& e, size_t from, size_t within) {
    if (e.empty()) return 0;
    const size_t last = std::min(from + within, e.size() - 1);
    size_t best = from;
    for (size_t i = from + 1; i <= last; ++i)
        if (e[i] > e[best]) best = i;
    return best;
}

std::optional<double> ChirpLocator::locate(const std::vector<float>& recording) const {
    const size_t m = chirp_.size(), r = recording.size();
    if (m == 0 || r < 2 * m) return std::nullopt;
    const size_t lags = r - m + 1;
    const auto c = whitenedCorrelation(recording, lags);
    if (!c) return std::nullopt;
    const auto e = envelope(*c, size_t(sampleRate_ / 4000));
    if (e.empty()) return std::nullopt;
    size_t peak = 0;
    for (size_t i = 1; i < e.size(); ++i)
        if (e[i] > e[peak]) peak = i;
    if (!(e[peak] > 0)) return std::nullopt;
    const auto radius = size_t(sampleRate_ * 0.03);
    if (!(e[peak] > peakOverTypical * typicalLevel(e, peak, radius))) return std::nullopt;
    size_t onset = peak;
    for (size_t i = peak > radius ? peak - radius : 0; i < peak; ++i) {
        if (e[i] >= e[peak] / 2) {
            onset = localMax(e, i, size_t(sampleRate_ * 0.001));
            break;
        }
    }
    return double(onset) / sampleRate_ * 1000.0;
}

} // namespace loftsound
