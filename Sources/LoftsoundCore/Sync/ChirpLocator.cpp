/*
 * Finds when the chirp first sounds in a recording, as milliseconds from the recording's start.
 * locate() drives the search: it correlates the recording with the chirp in the frequency domain,
 * smooths the result into an envelope, and accepts its highest point only if that stands well
 * above the level elsewhere. It then looks a little earlier for a weaker first arrival. The
 * recording must have the sample rate given to the constructor, since both the chirp and every lag
 * are measured in samples of that rate. The chirp's spectra are cached across instances and
 * threads; the rest works on local data.
 */
#include "LoftsoundCore/Sync/ChirpLocator.h"

#include "LoftsoundCore/Sync/FFT.h"
#include "LoftsoundCore/Sync/SyncChirp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace loftsound {

ChirpLocator::ChirpLocator(double sampleRate)
    : chirp_(SyncChirp::samples(sampleRate)), sampleRate_(sampleRate) {}

namespace {

// The blip's spectrum for one transform length, shared: every search at that rate and window
// length needs the same one (most of a calibration's searches).
std::shared_ptr<const std::vector<FFT::Complex>> chirpSpectrum(const std::vector<float>& chirp,
                                                               double sampleRate, const FFT& fft) {
    static std::mutex lock;
    static std::map<std::pair<double, size_t>, std::shared_ptr<const std::vector<FFT::Complex>>> cache;
    const auto key = std::pair{sampleRate, fft.size()};
    {
        std::lock_guard guard(lock);
        if (const auto it = cache.find(key); it != cache.end()) return it->second;
    }
    // Computed outside the lock, so two threads may build the same spectrum at once; emplace keeps
    // the first and both results are equal.
    std::vector<float> padded(fft.size(), 0.0f);
    std::copy(chirp.begin(), chirp.end(), padded.begin());
    auto spectrum = std::make_shared<std::vector<FFT::Complex>>(fft.size() / 2 + 1);
    fft.forwardReal(padded.data(), spectrum->data());
    std::lock_guard guard(lock);
    // Drops the entry with the smallest key, not the oldest. A search still using it holds its own
    // shared pointer.
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.emplace(key, spectrum);
    return spectrum;
}

} // namespace

// Both signals are real, so their spectra are conjugate-symmetric and so is Z: the transforms run
// on the N / 2 + 1 non-negative frequencies only, which gives the same c as full complex transforms.
std::optional<std::vector<float>> ChirpLocator::whitenedCorrelation(const std::vector<float>& recording,
                                                                    size_t lags) const {
    const size_t r = recording.size(), m = chirp_.size();
    if (r + m > maxTransformSize) return std::nullopt;
    // At least r + m points, zero-padded, so the circular correlation can't wrap the recording's
    // end onto its start: 48000 + 4800 samples give 65536.
    const size_t n = std::max<size_t>(std::bit_ceil(r + m), 2);
    const auto fft = FFT::plan(n);
    if (!fft || !fft->hasReal()) return std::nullopt;
    const auto y = chirpSpectrum(chirp_, sampleRate_, *fft);

    const size_t bins = n / 2 + 1;
    std::vector<float> signal(n, 0.0f);
    std::copy(recording.begin(), recording.end(), signal.begin());
    std::vector<FFT::Complex> x(bins);
    fft->forwardReal(signal.data(), x.data());

    std::vector<float> magnitude(bins);
    double total = 0;
    for (size_t k = 0; k < bins; ++k) {
        magnitude[k] = std::hypot(x[k].real(), x[k].imag());
        // Every bin strictly between 0 and N / 2 stands for itself and its mirror image.
        total += (k == 0 || k == n / 2) ? magnitude[k] : 2.0 * magnitude[k];
    }
    // One percent of the mean magnitude, so that nearly empty bins aren't lifted to full weight:
    // with a mean of 2 the floor is 0.02, and a bin of 0.02 gets only half the weight of a strong
    // one.
    const float floor = float(0.01 * total / double(n)) + std::numeric_limits<float>::denorm_min();
    for (size_t k = 0; k < bins; ++k) {
        const float w = 1.0f / (magnitude[k] + floor);
        const float xr = x[k].real(), xi = x[k].imag(), yr = (*y)[k].real(), yi = (*y)[k].imag();
        // The recording times the conjugate of the chirp, which puts the peak at the lag where the
        // chirp begins.
        x[k] = FFT::Complex{w * (xr * yr + xi * yi), w * (xi * yr - xr * yi)};
    }
    fft->inverseReal(x.data(), signal.data());
    signal.resize(std::min(lags, n));
    return signal;
}

// Mean of |c| over halfWidth lags either side, from prefix sums so that the cost doesn't grow with
// the width. Windows are cut at the ends and divided by their real length: with halfWidth 12,
// index 0 averages 13 values.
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

// The 90th percentile of the envelope farther than radius from the peak, so the peak's own flanks
// don't raise the level it is judged against.
float ChirpLocator::typicalLevel(const std::vector<float>& e, size_t excluding, size_t radius) {
    std::vector<float> rest;
    rest.reserve(e.size());
    for (size_t i = 0; i < e.size(); ++i) {
        const size_t distance = i > excluding ? i - excluding : excluding - i;
        if (distance > radius) rest.push_back(e[i]);
    }
    // With nothing left to compare against, infinity makes the caller's threshold reject the peak.
    if (rest.empty()) return std::numeric_limits<float>::infinity();
    const size_t at = rest.size() * 9 / 10;
    std::nth_element(rest.begin(), rest.begin() + ptrdiff_t(at), rest.end());
    return rest[at];
}

// Needs from to be a valid index unless e is empty; the range is cut at the end, and the earliest
// of equal values wins.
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
    std::optional<std::vector<float>> c;
    try {
        c = whitenedCorrelation(recording, lags);
    } catch (const std::bad_alloc&) {
        return std::nullopt; // finding nothing is the search's only failure
    }
    if (!c) return std::nullopt;
    const auto e = envelope(*c, size_t(sampleRate_ / 4000));
    if (e.empty()) return std::nullopt;
    size_t peak = 0;
    for (size_t i = 1; i < e.size(); ++i)
        if (e[i] > e[peak]) peak = i;
    // Written as a negation so that NaN is rejected along with zero.
    if (!(e[peak] > 0)) return std::nullopt;
    const auto radius = size_t(sampleRate_ * 0.03);
    if (!(e[peak] > peakOverTypical * typicalLevel(e, peak, radius))) return std::nullopt;
    size_t onset = peak;
    // A reflection can be louder than the direct sound, so the first lag within 30 ms before the
    // peak that reaches half its height wins, moved to the highest point in the next 1 ms. At 48
    // kHz a peak at lag 5000 is searched from 3560; without an earlier hit the peak itself stays
    // the onset.
    for (size_t i = peak > radius ? peak - radius : 0; i < peak; ++i) {
        if (e[i] >= e[peak] / 2) {
            onset = localMax(e, i, size_t(sampleRate_ * 0.001));
            break;
        }
    }
    return double(onset) / sampleRate_ * 1000.0;
}

} // namespace loftsound
