/*
 * Checks the arithmetic on 16-bit samples kept in byte buffers: gain, mixing, mono to stereo, and
 * length in milliseconds. Results must saturate instead of wrapping, and a trailing half sample
 * must be left alone or dropped. Buffer lengths are chosen to pass through both the block loop and
 * the leftover loop, and a noise test compares the two sample by sample.
 */
#include "LoftsoundCore/Audio/PCM.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace loftsound;

namespace {

PCMBuffer samples(std::initializer_list<int16_t> values) {
    PCMBuffer out(values.size() * 2);
    size_t i = 0;
    for (int16_t v : values)
        std::memcpy(out.data() + 2 * i++, &v, 2);
    return out;
}

// An odd last byte is left out, because the halved size rounds down; tests that care about it look
// at the buffer itself.
std::vector<int16_t> values(const PCMBuffer& buffer) {
    std::vector<int16_t> out(buffer.size() / 2);
    std::memcpy(out.data(), buffer.data(), out.size() * 2);
    return out;
}

} // namespace

TEST(PCM, ApplyGainClampsAndTruncatesTowardZero) {
    struct Case {
        const char* why;
        float gain;
        bool muted;
        std::vector<int16_t> in, out;
    } cases[] = {
        {"unity", 1.0f, false, {20000, -20000, 1, -1}, {20000, -20000, 1, -1}},
        {"double saturates both ways",
         2.0f,
         false,
         {20000, -20000, 100, -16384},
         {32767, -32768, 200, -32768}},
        {"half truncates toward zero", 0.5f, false, {-3, 3, -1, 32767, -32768}, {-1, 1, 0, 16383, -16384}},
        {"zero gain", 0.0f, false, {123, -123}, {0, 0}},
        {"muted ignores gain", 1.0f, true, {123, -32768, 32767}, {0, 0, 0}},
        {"negative gain inverts", -1.0f, false, {-32768, 100}, {32767, -100}},
    };
    // Some rows worked out: -3 at half gain is -1.5 and becomes -1, not -2; -32768 at gain -1
    // would be 32768, one more than fits, and becomes 32767.
    for (const auto& c : cases) {
        // Repeated to 19 samples so that both the eight-at-a-time loop and the tail see each value.
        PCMBuffer buffer(19 * 2);
        std::vector<int16_t> expected(19);
        for (size_t i = 0; i < 19; ++i) {
            // Input and expected value share the same wrapped index, so both lists of a row need
            // equal length.
            const int16_t v = c.in[i % c.in.size()];
            std::memcpy(buffer.data() + 2 * i, &v, 2);
            expected[i] = c.out[i % c.out.size()];
        }
        PCM::applyGain(buffer, c.gain, c.muted);
        EXPECT_EQ(values(buffer), expected) << c.why;
    }
}

// Long buffers go through a vectorised loop; it must agree with the sample-by-sample result.
TEST(PCM, WholeBuffersAgreeWithSingleSamples) {
    // A fixed seed gives the same noise in each run, so a failure can be repeated; the unsigned
    // arithmetic wraps by definition.
    uint32_t seed = 12345;
    // 4099 samples are 512 blocks of eight and three more, followed by half a sample.
    PCMBuffer noise(4099 * 2 + 1);
    for (auto& b : noise) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    // At 1e9 a sample of 3 already exceeds the 32-bit integer range, so clamping has to happen
    // before the conversion to an integer.
    for (float gain : {0.5f, 2.0f, -1.0f, 1.37f, 0.001f, 1e9f, -1e9f}) {
        PCMBuffer whole = noise;
        PCM::applyGain(whole, gain, false);
        for (size_t i = 0; i + 1 < noise.size(); i += 2) {
            // A lone sample is too short for a block of eight and takes the leftover path, which
            // serves as the reference.
            PCMBuffer one(noise.begin() + long(i), noise.begin() + long(i) + 2);
            PCM::applyGain(one, gain, false);
            ASSERT_TRUE(std::equal(one.begin(), one.end(), whole.begin() + long(i))) << gain << " at " << i;
        }
        EXPECT_EQ(whole.back(), noise.back());
    }
    PCMBuffer target = noise;
    PCM::mix(noise, target);
    for (size_t i = 0; i + 1 < noise.size(); i += 2) {
        PCMBuffer one(noise.begin() + long(i), noise.begin() + long(i) + 2);
        // Using one buffer as source and target doubles the sample in place, which matches the
        // noise mixed into its own copy above.
        PCM::mix(one, one);
        ASSERT_TRUE(std::equal(one.begin(), one.end(), target.begin() + long(i))) << "mix at " << i;
    }
}

TEST(PCM, ApplyGainNeverTouchesAnOddLastByte) {
    PCMBuffer buffer = samples({1000, -1000});
    buffer.push_back(0xAB);
    PCMBuffer unity = buffer;
    PCM::applyGain(unity, 1.0f, false);
    EXPECT_EQ(unity, buffer);

    PCMBuffer muted = buffer;
    PCM::applyGain(muted, 0.5f, true);
    EXPECT_EQ(muted, (PCMBuffer{0, 0, 0, 0, 0xAB}));

    PCMBuffer halved = buffer;
    PCM::applyGain(halved, 0.5f, false);
    EXPECT_EQ(halved.back(), 0xAB);
    EXPECT_EQ(values(halved), (std::vector<int16_t>{500, -500}));
}

TEST(PCM, MixSaturatesAndChangesOnlyTheOverlap) {
    PCMBuffer target = samples({30000, -30000, 5, 7});
    // 40000 and -40000 hit the limits, 5 - 5 gives 0, and the 7 has no partner in the shorter
    // source and stays.
    PCM::mix(samples({10000, -10000, -5}), target);
    EXPECT_EQ(values(target), (std::vector<int16_t>{32767, -32768, 0, 7}));
    EXPECT_EQ(target.size(), 8u);

    // Twenty samples, of which nine get a partner. The other eleven show that no second block of
    // eight is mixed past the source's end.
    PCMBuffer longTarget(40, 0);
    PCM::mix(PCMBuffer(18, 1), longTarget); // nine samples: one block of eight and one more
    EXPECT_TRUE(std::all_of(longTarget.begin(), longTarget.begin() + 18, [](uint8_t b) { return b == 1; }));
    EXPECT_TRUE(std::all_of(longTarget.begin() + 18, longTarget.end(), [](uint8_t b) { return b == 0; }));

    PCMBuffer shortTarget = samples({1});
    PCM::mix(samples({2, 3, 4}), shortTarget);
    EXPECT_EQ(values(shortTarget), (std::vector<int16_t>{3})) << "the target keeps its length";

    PCMBuffer odd = samples({1, 2});
    odd.push_back(9);
    // Both buffers end in half a sample; the 9 stays as it was instead of becoming 10.
    PCM::mix(PCMBuffer{1, 0, 1, 0, 1}, odd);
    EXPECT_EQ(odd, (PCMBuffer{2, 0, 3, 0, 9}));
}

TEST(PCM, MonoToStereoDuplicatesEachWholeSample) {
    // Three bytes hold one whole sample, which is written twice, and the stray third byte is
    // dropped.
    struct Case {
        PCMBuffer in, out;
    } cases[] = {
        {{}, {}},
        {{0x11}, {}},
        {{0x11, 0x22, 0x33}, {0x11, 0x22, 0x11, 0x22}},
        {{1, 2, 3, 4}, {1, 2, 1, 2, 3, 4, 3, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PCM::monoToStereo(c.in), c.out) << c.in.size() << " bytes";
}

TEST(PCM, MillisecondsCountWholeFramesOnly) {
    EXPECT_DOUBLE_EQ(PCM::milliseconds(192000), 1000.0);
    // Seven bytes hold one frame of four, and the remaining three count for nothing.
    EXPECT_DOUBLE_EQ(PCM::milliseconds(7), 1000.0 / 48000.0);
    EXPECT_DOUBLE_EQ(PCM::milliseconds(3), 0.0);
    EXPECT_DOUBLE_EQ(PCM::milliseconds(16384), 4096.0 / 48.0);
}
