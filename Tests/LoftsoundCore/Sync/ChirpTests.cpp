/*
 * Checks the blip, the Fourier transform and the locator, from single values up to whole synthetic
 * recordings. The mixing tests compare PCM bytes with samples computed here from the same blip,
 * and the transform is held against a direct sum. The locator tests build recordings with a known
 * onset from SyncChirp's samples and expect that onset back in milliseconds. Random input comes
 * from generators with fixed seeds.
 */
#include "LoftsoundCore/Sync/ChirpLocator.h"
#include "LoftsoundCore/Sync/FFT.h"
#include "LoftsoundCore/Sync/SyncChirp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

using namespace loftsound;

namespace {

// Packs stereo frames as interleaved 16-bit little-endian samples, left first: 10000 is 0x2710 and
// becomes the bytes 0x10, 0x27.
PCMBuffer frames(std::initializer_list<std::pair<int16_t, int16_t>> values) {
    PCMBuffer out;
    for (auto [l, r] : values)
        for (int16_t v : {l, r}) {
            out.push_back(uint8_t(uint16_t(v)));
            out.push_back(uint8_t(uint16_t(v) >> 8));
        }
    return out;
}

// The index counts samples, not frames: frame i has its left sample at 2 * i and its right one at
// 2 * i + 1.
int16_t sampleAt(const PCMBuffer& pcm, size_t index) {
    return int16_t(uint16_t(pcm[index * 2]) | uint16_t(pcm[index * 2 + 1]) << 8);
}

// The sample a mix should hold at blip position k: 0.6 of the blip plus 0.3 of the programme. It
// repeats the mixer's arithmetic in float, because the tests compare for equality.
int16_t blipSample(size_t k, int16_t programme = 0) {
    const float v = SyncChirp::wireSamples()[k] * 0.6f + (float(programme) / 32768.0f) * 0.3f;
    // The conversion cuts towards zero rather than rounding, which the expected values below
    // depend on.
    return int16_t(v >= 1 ? 32767.0f : std::max(v, -1.0f) * 32767.0f);
}

} // namespace

TEST(SyncChirp, BlipSweepsUpUnderAHannWindow) {
    const auto& blip = SyncChirp::wireSamples();
    ASSERT_EQ(blip.size(), 2400u);
    EXPECT_EQ(blip.front(), 0.0f);
    EXPECT_NEAR(blip.back(), 0.0f, 1e-6f);
    // Counts sign changes between neighbours as a measure of frequency; zero counts as positive.
    const auto crossings = [&](size_t from, size_t to) {
        int n = 0;
        for (size_t i = from + 1; i < to; ++i)
            n += (blip[i - 1] < 0) != (blip[i] < 0);
        return n;
    };
    // Both ranges are 600 samples long, so their counts compare directly.
    EXPECT_GT(crossings(1800, 2400), 3 * crossings(0, 600)) << "faster towards the end";
    // 50 ms at either rate: 2400 samples at 48000 Hz, 2205 at 44100 Hz.
    EXPECT_EQ(SyncChirp::samples(44100).size(), 2205u);
    for (double rate : {0.0, -48000.0, std::nan(""), 10.0})
        EXPECT_TRUE(SyncChirp::samples(rate).empty()) << rate;
}

TEST(SyncChirp, MixPlacesTheBlipOnWholeMacSeconds) {
    struct Row {
        const char* why;
        double startMs;
    };
    // Each start lies 20 ms after a whole second (-2980 is -3000 + 20), so frame 0 falls on blip
    // sample 20 * 48 = 960. For the negative time this needs a remainder that rounds down, not
    // towards zero.
    for (const auto& row : std::vector<Row>{
             {"20 ms into a second", 7020}, {"negative time", -2980}, {"far in the future", 1e12 + 20}}) {
        SCOPED_TRACE(row.why);
        const PCMBuffer silence(256 * 4, 0);
        const auto first = SyncChirp::mix(silence, row.startMs);
        ASSERT_EQ(first.size(), silence.size());
        for (size_t i = 0; i < 256; i += 37) {
            EXPECT_EQ(sampleAt(first, 2 * i), blipSample(960 + i)) << i;
            EXPECT_EQ(sampleAt(first, 2 * i + 1), blipSample(960 + i)) << i;
        }
        // 256 frames last 5.333 ms, which a double can't hold exactly. The position must still
        // come out as 1216, or the blip would skip or repeat a sample between chunks.
        const auto next = SyncChirp::mix(silence, row.startMs + 256.0 / 48.0);
        EXPECT_EQ(sampleAt(next, 0), blipSample(960 + 256)) << "the next chunk continues the blip";
    }
}

TEST(SyncChirp, MixScalesTheProgrammeAndClamps) {
    struct Row {
        const char* why;
        double startMs;
        int16_t in;
        int16_t expected;
    };
    // Starts at 1100 and 1500 ms lie past the 50 ms blip, so the level alone counts. Full scale up
    // gives 32767 / 32768 * 0.3 * 32767 = 9829.8, cut to 9829; full scale down gives -9830.1, cut
    // to -9830.
    const std::vector<Row> rows = {
        {"outside the blip: 0.3 of the level", 1100, 10000,
         int16_t(float(10000) / 32768.0f * 0.3f * 32767.0f)},
        {"full scale up, no blip", 1500, 32767, 9829},
        {"full scale down, no blip", 1500, -32768, -9830},
        {"not finite: scaled, no blip", std::nan(""), 10000,
         int16_t(float(10000) / 32768.0f * 0.3f * 32767.0f)},
    };
    for (const auto& row : rows) {
        const auto out = SyncChirp::mix(frames({{row.in, row.in}}), row.startMs);
        EXPECT_EQ(sampleAt(out, 0), row.expected) << row.why;
    }
    // At the blip's peaks a full-scale programme reaches 0.9 of full scale: no wrap-around.
    size_t high = 0, low = 0;
    for (size_t k = 0; k < 2400; ++k) {
        if (SyncChirp::wireSamples()[k] > SyncChirp::wireSamples()[high]) high = k;
        if (SyncChirp::wireSamples()[k] < SyncChirp::wireSamples()[low]) low = k;
    }
    // Blip sample k is due k / 48 ms after second 0, so a chunk of one frame starting there holds
    // exactly the peak.
    EXPECT_EQ(sampleAt(SyncChirp::mix(frames({{32767, 32767}}), double(high) / 48.0), 0),
              blipSample(high, 32767));
    // 0.9 of full scale is about 29490; the bound leaves some room for a blip whose sampled peak
    // stays just below 1.
    EXPECT_GT(blipSample(high, 32767), 29000);
    EXPECT_EQ(sampleAt(SyncChirp::mix(frames({{-32768, -32768}}), double(low) / 48.0), 0),
              blipSample(low, -32768));
    EXPECT_LT(blipSample(low, -32768), -29000);

    const PCMBuffer odd = {1, 2, 3, 4, 5};
    // Five bytes hold one whole frame of four.
    EXPECT_EQ(SyncChirp::mix(odd, 1500).size(), 4u) << "an odd last byte is dropped";
    const PCMBuffer oneSample = {0x10, 0x27};
    EXPECT_EQ(SyncChirp::mix(oneSample, 0), oneSample) << "no whole frame: unchanged";
}

namespace {

// The naive DFT of `in` at frequency k, in double precision.
std::complex<double> dft(const std::vector<FFT::Complex>& in, size_t k) {
    const size_t n = in.size();
    std::complex<double> sum = 0;
    // The factor repeats after n steps, so j * k is reduced modulo n first. That keeps the angle
    // within one turn and its rounding error small.
    for (size_t j = 0; j < n; ++j)
        sum += std::complex<double>(in[j]) *
               std::polar(1.0, -2 * std::numbers::pi * double(j * k % n) / double(n));
    return sum;
}

} // namespace

TEST(FFT, AgreesWithANaiveDFT) {
    std::mt19937 random(11);
    std::normal_distribution<float> value;
    for (size_t n : {1u, 2u, 8u, 64u, 1024u}) {
        SCOPED_TRACE(n);
        // The allowed error grows with the size of the sums and the depth of the transform: 0.0001
        // for n = 1, about 0.035 for n = 1024. Without the + 1 it would be zero for n = 1, and no
        // result could be below it.
        const double tolerance = 1e-4 * std::sqrt(double(n)) * (std::log2(double(n)) + 1);
        std::vector<FFT::Complex> in(n), out(n), back(n);
        for (auto& v : in)
            v = {value(random), value(random)};
        const auto fft = FFT::plan(n);
        ASSERT_TRUE(fft);
        fft->forward(in.data(), out.data());
        fft->inverse(out.data(), back.data());
        for (size_t k = 0; k < n; ++k) {
            EXPECT_LT(std::abs(dft(in, k) - std::complex<double>(out[k])), tolerance) << k;
            EXPECT_LT(std::abs(std::complex<double>(back[k]) / double(n) - std::complex<double>(in[k])), 1e-4)
                << "inverse is unscaled, k = " << k;
        }
        // Skips n = 1, which has no real transform.
        if (n % 2) continue;
        ASSERT_TRUE(fft->hasReal());
        std::vector<float> real(n), realBack(n);
        // For real input the upper bins mirror the lower ones as conjugates, so n / 2 + 1 of them
        // hold everything.
        std::vector<FFT::Complex> asComplex(n), half(n / 2 + 1);
        for (size_t j = 0; j < n; ++j)
            asComplex[j] = {real[j] = value(random), 0.0f};
        fft->forwardReal(real.data(), half.data());
        for (size_t k = 0; k <= n / 2; ++k)
            EXPECT_LT(std::abs(dft(asComplex, k) - std::complex<double>(half[k])), tolerance)
                << "real, k = " << k;
        fft->inverseReal(half.data(), realBack.data());
        for (size_t j = 0; j < n; ++j)
            EXPECT_NEAR(realBack[j] / float(n), real[j], 1e-4) << "real inverse, j = " << j;
    }
    EXPECT_FALSE(FFT::plan(0));
    EXPECT_FALSE(FFT::plan(1)->hasReal());
    EXPECT_EQ(FFT::plan(64), FFT::plan(64)) << "plans are shared";
}

TEST(ChirpLocator, BuildingBlocks) {
    // A mean of magnitudes over one neighbour on each side, divided by the number of values really
    // there: index 0 gives (1 + 1) / 2 = 1, index 2 gives (1 + 4 + 0) / 3.
    EXPECT_EQ(ChirpLocator::envelope({1, -1, 4, 0}, 1), (std::vector<float>{1, 2, 5.0f / 3, 2}));
    EXPECT_EQ(ChirpLocator::envelope({}, 3), std::vector<float>{});
    const std::vector<float> e = {5, 1, 2, 3, 9, 4, 0, 7, 8, 6, 10};
    // Leaves out the peak at index 4 and one neighbour on each side (3, 9, 4). The rest sorts to
    // 0, 1, 2, 5, 6, 7, 8, 10, whose index 7 holds 10.
    EXPECT_EQ(ChirpLocator::typicalLevel(e, 4, 1), 10) << "index 8 * 9 / 10 = 7 of the 8 others, sorted";
    EXPECT_EQ(ChirpLocator::typicalLevel(e, 10, 0), 9) << "index 9 of the 10 others, sorted";
    // A guard of 20 leaves no other values. The level is then infinite, so no finite peak can
    // exceed it.
    EXPECT_TRUE(std::isinf(ChirpLocator::typicalLevel(e, 5, 20)));
    // A reach of 3 from index 1 includes index 4, where the 9 is.
    EXPECT_EQ(ChirpLocator::localMax(e, 1, 3), 4u);
    EXPECT_EQ(ChirpLocator::localMax(e, 8, 10), 10u) << "stops at the end";
    EXPECT_EQ(ChirpLocator::localMax({3, 3, 3}, 0, 2), 0u) << "the first on ties";
}

// Synthetic room recordings: the blip at a known onset, a reverb tail, white noise at a given SNR.
class ChirpLocatorRoom : public ::testing::Test {
protected:
    // Convolves the blip at half amplitude with a room response, starting at sample `onset`, and
    // adds noise. Whatever would fall past `length` is cut off. The default length is 950 ms at
    // 48000 Hz, and an infinite `snrDb` means no noise.
    static std::vector<float> recording(double rate, size_t onset, double snrDb, bool reverb, unsigned seed,
                                        size_t length = 45600) {
        const auto blip = SyncChirp::samples(rate);
        std::vector<float> out(length, 0.0f);
        std::mt19937 random(seed);
        std::vector<float> response{1.0f};
        if (reverb) {
            // Direct path, then a decaying tail from 3 ms on (about 120 ms to -60 dB).
            std::normal_distribution<float> tail(0.0f, 0.15f);
            response.resize(size_t(rate * 0.15), 0.0f);
            // The direct path at index 0 stays 1, since the tail starts at sample 144 (at 48000
            // Hz). At 120 ms the exponent is -6.9, a factor of about 0.001.
            for (size_t i = size_t(rate * 0.003); i < response.size(); ++i)
                response[i] = tail(random) * float(std::exp(-6.9 * double(i) / (rate * 0.12)));
        }
        for (size_t i = 0; i < blip.size(); ++i)
            for (size_t j = 0; j < response.size() && onset + i + j < length; ++j)
                out[onset + i + j] += 0.5f * blip[i] * response[j];
        // The mean power of the direct blip over its own length, with 0.25 as the square of the
        // 0.5 gain. The reverb is not counted, so the ratio means the same with and without it. At
        // 20 dB the noise gets a hundredth of this power.
        double power = 0;
        for (float b : blip)
            power += 0.25 * double(b) * double(b);
        power /= double(blip.size());
        std::normal_distribution<double> noise(0.0, std::sqrt(power / std::pow(10.0, snrDb / 10.0)));
        if (std::isfinite(snrDb))
            for (auto& v : out)
                v += float(noise(random));
        return out;
    }
};

TEST_F(ChirpLocatorRoom, FindsTheOnsetWithinOneSample) {
    struct Row {
        double rate;
        double snrDb;
        bool reverb;
    };
    const std::vector<Row> rows = {
        {48000, INFINITY, false}, {48000, 20, false}, {48000, 10, false},
        {48000, 20, true},        {48000, 10, true},  {44100, 10, true},
    };
    for (const auto& row : rows) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(testing::Message() << row.rate << " Hz, " << row.snrDb << " dB, reverb "
                                            << row.reverb << ", seed " << seed);
            // Onsets 12331, 15662 and 18993, so success can't hang on one lucky position.
            const size_t onset = 9000 + seed * 3331;
            // The locator needs the recording's own rate: the blip has a different number of
            // samples at each rate, and the result is converted to milliseconds.
            const ChirpLocator locator(row.rate);
            const auto found = locator.locate(recording(row.rate, onset, row.snrDb, row.reverb, seed));
            ASSERT_TRUE(found);
            // One sample is 0.0208 ms at 48000 Hz and 0.0227 ms at 44100 Hz.
            EXPECT_LE(std::fabs(*found - double(onset) / row.rate * 1000.0), 1000.0 / row.rate);
        }
    }
}

TEST_F(ChirpLocatorRoom, AtZeroDecibelsTheBlipIsStillFoundNearItsOnset) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const auto found = ChirpLocator(48000).locate(recording(48000, 20000, 0, true, seed));
        ASSERT_TRUE(found) << seed;
        // The noise is as strong as the blip here, so the tolerance is 1 ms, or 48 samples,
        // instead of one.
        EXPECT_NEAR(*found, 20000 / 48.0, 1.0) << seed;
    }
}

TEST_F(ChirpLocatorRoom, NothingStandsOutInNoiseOrSilence) {
    const ChirpLocator locator(48000);
    for (unsigned seed = 1; seed <= 5; ++seed) {
        std::mt19937 random(seed);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::vector<float> onlyNoise(45600);
        for (auto& v : onlyNoise)
            v = noise(random);
        EXPECT_FALSE(locator.locate(onlyNoise)) << seed;
    }
    // Silence has a typical level of zero, and a peak of zero must not count as standing out from
    // it.
    EXPECT_FALSE(locator.locate(std::vector<float>(45600, 0.0f))) << "all zero";
}

TEST_F(ChirpLocatorRoom, ShortRecordingsAndTwoBlips) {
    const ChirpLocator locator(48000);
    // 4800 samples are twice the 2400 of the blip, which starts at the very first sample.
    const auto exact = recording(48000, 0, INFINITY, false, 1, 4800);
    const auto found = locator.locate(exact);
    ASSERT_TRUE(found) << "exactly twice the blip is searched";
    EXPECT_LE(std::fabs(*found), 1 / 48.0);
    EXPECT_FALSE(locator.locate(std::vector<float>(exact.begin(), exact.end() - 1))) << "one sample shorter";
    EXPECT_FALSE(ChirpLocator(0).locate(exact)) << "no blip at a rate of 0";

    // Two blips 200 ms apart: the stronger is the peak, and the onset search looks only 30 ms back.
    auto two = recording(48000, 10000, INFINITY, false, 1);
    const auto later = recording(48000, 10000 + 9600, INFINITY, false, 1);
    // The earlier blip ends up at half the strength of the later one, 9600 samples before it.
    for (size_t i = 0; i < two.size(); ++i)
        two[i] = 0.5f * two[i] + later[i];
    const auto strongest = locator.locate(two);
    ASSERT_TRUE(strongest);
    // The later onset is at 408.33 ms, the earlier at 208.33 ms. A search reaching too far back
    // from the peak could settle on the earlier one.
    EXPECT_NEAR(*strongest, 19600 / 48.0, 1 / 48.0);
}
