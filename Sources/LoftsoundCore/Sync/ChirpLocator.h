#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace loftsound {

// Finds the onset of one blip in a stretch of microphone recording: a whitened cross-correlation by
// FFT, its amplitude envelope, a peak that must stand five times above the typical level of the
// rest, and the first rise to half the peak within 30 ms before it. Pure computation; a value made
// for one search (or several on recordings at the same rate).
class ChirpLocator {
public:
    explicit ChirpLocator(double sampleRate);

    // Milliseconds from the recording's first sample to the blip's onset; none when no blip stands
    // out (also for a recording shorter than twice the blip).
    std::optional<double> locate(const std::vector<float>& recording) const;

    // The building blocks, exposed for tests and the calibration's diagnostics.
    // c[j] is large where the blip starts j samples in; none when the transforms cannot be made.
    std::optional<std::vector<float>> whitenedCorrelation(const std::vector<float>& recording,
                                                          size_t lags) const;
    static std::vector<float> envelope(const std::vector<float>& c, size_t halfWidth);
    // The 90th percentile of e outside `radius` of `excluding`; +infinity with nothing outside.
    static float typicalLevel(const std::vector<float>& e, size_t excluding, size_t radius);
    // The index of the largest e in from ... min(from + within, e.size() - 1), the first on ties.
    static size_t localMax(const std::vector<float>& e, size_t from, size_t within);

    const std::vector<float>& chirp() const { return chirp_; }
    double sampleRate() const { return sampleRate_; }

    static constexpr float peakOverTypical = 5;
    // Recordings longer than this (with the blip) are not searched: about 5.8 minutes at 48 kHz,
    // where a search window is about a second.
    static constexpr size_t maxTransformSize = size_t(1) << 24;

private:
    std::vector<float> chirp_;
    double sampleRate_;
};

} // namespace loftsound
