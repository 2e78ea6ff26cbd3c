/*
 * Runs synthetic pictures through the encoder and judges the output by decoding it again, then
 * checks the colour conversion that makes such pictures from BGRX pixels. The encoder tests run
 * once for H.264 and once for HEVC, both through H264Encoder, which opens a session at the first
 * picture and replaces it when size or settings change. Frames go to the decoder with nothing but
 * the record from a keyframe, so record and frames have to fit together. The converter tests
 * compare with BT.709 arithmetic and with a second converter that uses another number of threads.
 */
#include "LoftsoundCore/Video/EncoderSession.h"
#include "LoftsoundCore/Video/H264Encoder.h"
#include "LoftsoundCore/Video/NALUnits.h"
#include "LoftsoundCore/Video/NV12Converter.h"
#include "LoftsoundCore/Video/VideoCodecFactory.h"
#include "LoftsoundCore/Video/VideoError.h"
#include "TestDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace loftsound;
using loftsound::test::TestDecoder;

// libx265 3.5 keeps part of every encoder's frame filter after x265_encoder_close (allocated in
// FrameFilter::init, some stacks cut short inside the library), so the sanitizer build's leak
// check leaves allocations made inside libx265 alone. A session we failed to close would still
// show: its codec context is allocated by libavcodec.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

// BT.709 limited-range values of a few colours, as the capture converts them.
struct Colour {
    const char* name;
    uint8_t y, cb, cr;
};
constexpr Colour colours[] = {
    {"red", 63, 102, 240}, {"green", 173, 42, 26}, {"blue", 32, 240, 118}, {"grey", 126, 128, 128}};

// A picture in one colour with a small darker square whose place moves with `step`, so that
// consecutive pictures differ the way a screen does.
std::shared_ptr<const PixelBuffer> picture(int width, int height, const Colour& c, int step = 0) {
    auto image = PixelBuffer::make(width, height);
    image->fill(c.y, c.cb, c.cr);
    // The remainder keeps the whole square inside the picture, so both sides must be larger than
    // 16. At width 320 the square moves 8 pixels a step and is back at 0 on step 38, since 38 × 8
    // = 304.
    const int x0 = (step * 8) % (width - 16), y0 = (step * 4) % (height - 16);
    for (int y = y0; y < y0 + 16; ++y)
        for (int x = x0; x < x0 + 16; ++x)
            image->luma()[y * image->stride() + x] = uint8_t(c.y / 2);
    return image;
}

std::vector<EncodedVideoFrame> encode(H264Encoder& encoder, const std::shared_ptr<const PixelBuffer>& image,
                                      bool key = false, double captureMs = 0) {
    std::vector<EncodedVideoFrame> out;
    // The callback fills a local vector, so the frames of a picture have to arrive before encode()
    // returns. The tests that expect one frame per call rest on this.
    encoder.encode(image, captureMs, key, [&](const EncodedVideoFrame& f) { out.push_back(f); });
    return out;
}

class EncoderTest : public testing::TestWithParam<bool> {
protected:
    bool hevc() const { return GetParam(); }
    const VideoCodec& codec() const { return *VideoCodecFactory::make(hevc()); }

    // Every unit is length-prefixed to the byte, none is a parameter set, none starts with a start code.
    void expectCleanFrame(const EncodedVideoFrame& frame) const {
        // A length that runs past the end makes the split return nothing, so the check for an
        // empty result also covers wrong prefixes.
        const auto units = NALUnits::splitLengthPrefixed(frame.avcc);
        ASSERT_FALSE(units.empty());
        for (const auto& nal : units) {
            // Keeps the reads of nal[0] and nal[1] below inside the unit.
            ASSERT_GE(nal.size(), 2u);
            EXPECT_NE(codec().role(nal), VideoCodec::NALRole::parameterSet);
            EXPECT_FALSE(nal[0] == 0 && nal[1] == 0) << "start code left in the frame";
        }
    }

    // Looks at the NAL units themselves and not at isKeyframe, so that a test can hold the flag
    // against what the stream contains.
    bool hasIDR(const EncodedVideoFrame& frame) const {
        for (const auto& nal : NALUnits::splitLengthPrefixed(frame.avcc))
            if (codec().role(nal) == VideoCodec::NALRole::idr) return true;
        return false;
    }
};

TEST_P(EncoderTest, StreamDecodesWithOurRecordAndKeepsItsColours) {
    H264Encoder encoder(2'000'000, hevc());
    std::vector<EncodedVideoFrame> frames;
    std::vector<const Colour*> shown;
    for (int i = 0; i < 16; ++i) {
        // Four pictures in a row share a colour: 0 to 3 are red, 4 to 7 green, 8 to 11 blue, 12 to
        // 15 grey. The hard colour changes at 4, 8 and 12 must not bring a keyframe of their own.
        const Colour& c = colours[i / 4];
        for (auto& f : encode(encoder, picture(320, 240, c, i), false, 1000.0 + i))
            frames.push_back(f);
        shown.push_back(&c);
    }
    ASSERT_EQ(frames.size(), 16u) << "one frame in gives one frame out";
    ASSERT_TRUE(frames[0].isKeyframe) << "a session starts with a keyframe";
    ASSERT_TRUE(frames[0].config);
    const VideoCodecConfig& config = *frames[0].config;
    EXPECT_EQ(config.width, 320);
    EXPECT_EQ(config.height, 240);
    EXPECT_TRUE(hasIDR(frames[0]));
    for (size_t i = 0; i < frames.size(); ++i) {
        expectCleanFrame(frames[i]);
        EXPECT_EQ(frames[i].captureHostTimeMs, 1000.0 + double(i));
        if (i > 0) {
            EXPECT_FALSE(frames[i].isKeyframe) << "no keyframe without a request (frame " << i << ")";
            EXPECT_FALSE(frames[i].config) << "a delta frame never carries a config";
        }
    }

    // The frames hold no parameter sets, as checked above, so the decoder can know them from avcC
    // alone.
    TestDecoder decoder(hevc(), config.avcC);
    std::vector<TestDecoder::Picture> pictures;
    for (const auto& f : frames)
        for (const auto& p : decoder.decode(f.avcc))
            pictures.push_back(p);
    // The decoder may still hold pictures after the last frame; without the flush the count below
    // could fall short.
    for (const auto& p : decoder.flush())
        pictures.push_back(p);
    EXPECT_EQ(decoder.errors(), 0);
    ASSERT_EQ(pictures.size(), frames.size());
    // Pictures are matched to colours by index, so they have to come out in the order they went
    // in. For red the expected luma is 63 - 31 × 256 / 76800, about 62.9.
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Colour& c = *shown[i];
        EXPECT_EQ(pictures[i].width, 320);
        EXPECT_TRUE(pictures[i].bt709Limited) << "the stream announces BT.709 limited range";
        EXPECT_NEAR(pictures[i].cb, c.cb, 3) << c.name;
        EXPECT_NEAR(pictures[i].cr, c.cr, 3) << c.name;
        // The moving square darkens 256 of the 76800 luma samples by y/2.
        EXPECT_NEAR(pictures[i].y, c.y - c.y / 2 * 256.0 / 76800, 3) << c.name;
    }

    // The codec string is read from the record and agrees with what the decoder found in the SPS.
    if (hevc()) {
        EXPECT_EQ(decoder.profile(), FF_PROFILE_HEVC_MAIN);
        EXPECT_EQ(config.codec, "hvc1.1.6.L" + std::to_string(decoder.level()) + ".90");
    } else {
        // Constrained High: profile High with constraint_set4 (frames only) and constraint_set5
        // (no B-slices), in the SPS the decoder was given and in the string.
        EXPECT_EQ(decoder.profile(), FF_PROFILE_H264_HIGH);
        // Bytes 6 and 7 are the big-endian length of the SPS, which itself starts at 8. at()
        // throws on a record too short to hold them, and the assertion after it covers the SPS
        // bytes read next.
        const size_t spsLength = size_t(config.avcC.at(6)) << 8 | config.avcC.at(7);
        ASSERT_GE(config.avcC.size(), 8 + spsLength);
        // Byte 2 of the SPS holds the constraint flags in its upper six bits; the mask drops the
        // two reserved ones. 0x0C is 0x08 for set 4 plus 0x04 for set 5.
        EXPECT_EQ(config.avcC[8 + 2] & 0xFC, 0x0C) << "constraint_set4 and 5 only";
        char expected[16];
        // The level is printed as two hex digits: 31 gives 1f.
        std::snprintf(expected, sizeof expected, "avc1.640c%02x", decoder.level());
        EXPECT_EQ(config.codec, expected);
    }
}

TEST_P(EncoderTest, RequestedKeyframeIsAnIDRThatDecodesOnItsOwn) {
    H264Encoder encoder(2'000'000, hevc());
    // A session opens with a keyframe anyway, so the request has to come later to prove anything.
    for (int i = 0; i < 5; ++i)
        encode(encoder, picture(320, 240, colours[0], i));
    const auto key = encode(encoder, picture(320, 240, colours[2], 5), true);
    ASSERT_EQ(key.size(), 1u);
    EXPECT_TRUE(key[0].isKeyframe);
    EXPECT_TRUE(hasIDR(key[0]));
    ASSERT_TRUE(key[0].config) << "keyframes carry the configuration";
    // The request counts for one picture: the next one is a delta frame again.
    const auto next = encode(encoder, picture(320, 240, colours[2], 6));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_FALSE(next[0].isKeyframe);

    // A viewer joining here decodes from the keyframe alone.
    TestDecoder joiner(hevc(), key[0].config->avcC);
    auto pictures = joiner.decode(key[0].avcc);
    // This delta frame must refer to nothing older than the keyframe, because the joiner has seen
    // nothing older.
    for (const auto& p : joiner.decode(next[0].avcc))
        pictures.push_back(p);
    for (const auto& p : joiner.flush())
        pictures.push_back(p);
    EXPECT_EQ(joiner.errors(), 0);
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_NEAR(pictures[0].cb, colours[2].cb, 3);
    EXPECT_NEAR(pictures[1].cr, colours[2].cr, 3);
}

TEST_P(EncoderTest, NewSizeOrSettingsMakeANewSessionThatStartsWithAKeyframe) {
    H264Encoder encoder(2'000'000, hevc());
    const auto first = encode(encoder, picture(320, 240, colours[0]));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].config);

    // No configure() here: the size of the picture alone makes the encoder open another session.
    const auto resized = encode(encoder, picture(256, 144, colours[0]));
    ASSERT_EQ(resized.size(), 1u);
    EXPECT_TRUE(resized[0].isKeyframe);
    ASSERT_TRUE(resized[0].config);
    EXPECT_EQ(resized[0].config->width, 256);
    EXPECT_EQ(resized[0].config->height, 144);
    EXPECT_NE(resized[0].config->avcC, first[0].config->avcC);

    encoder.configure(2'000'000, hevc()); // unchanged: the session stays
    EXPECT_FALSE(encode(encoder, picture(256, 144, colours[1], 1)).at(0).isKeyframe);

    encoder.configure(3'000'000, hevc());
    // configure() drops the session at once, and the next picture opens the new one.
    EXPECT_FALSE(encoder.session()) << "other settings drop the session";
    EXPECT_TRUE(encode(encoder, picture(256, 144, colours[1], 2)).at(0).isKeyframe);

    // The same encoder object changes codec, so each parameter of the suite also covers the switch
    // to the other codec.
    encoder.configure(3'000'000, !hevc());
    const auto switched = encode(encoder, picture(256, 144, colours[1], 3));
    ASSERT_TRUE(switched.at(0).config);
    EXPECT_EQ(switched[0].config->codec.substr(0, 5), hevc() ? "avc1." : "hvc1.");

    // Unlike configure(), this drops the session although no setting has changed.
    encoder.invalidate();
    EXPECT_FALSE(encoder.session());
    EXPECT_TRUE(encode(encoder, picture(256, 144, colours[1], 4)).at(0).isKeyframe);
}

TEST_P(EncoderTest, OnePictureEncodedAgainAndAgainStillGivesEveryFrame) {
    // The same picture, back to back, many times within one clock tick: stamps must still rise.
    H264Encoder encoder(2'000'000, hevc());
    const auto image = picture(320, 240, colours[3]);
    std::vector<EncodedVideoFrame> frames;
    // The capture time is 0 on each call, so it cannot serve as a rising stamp. The keyframe asked
    // for at i == 5 falls in the middle of the run, and the decoder below goes on through it with
    // the first record.
    for (int i = 0; i < 10; ++i)
        for (auto& f : encode(encoder, image, i == 5))
            frames.push_back(f);
    ASSERT_EQ(frames.size(), 10u);
    TestDecoder decoder(hevc(), frames[0].config->avcC);
    size_t pictures = 0;
    for (const auto& f : frames)
        pictures += decoder.decode(f.avcc).size();
    pictures += decoder.flush().size();
    EXPECT_EQ(pictures, 10u);
    EXPECT_EQ(decoder.errors(), 0);
}

TEST_P(EncoderTest, RunsAtTheRequestedRateOr60PercentOfItForHEVC) {
    for (const int64_t rate : {6'000'000, 12'000'000}) {
        H264Encoder encoder(rate, hevc());
        // The session does not exist before the first picture, so one has to be encoded before the
        // rate can be read.
        encode(encoder, picture(320, 240, colours[0]));
        ASSERT_TRUE(encoder.session());
        EXPECT_EQ(encoder.session()->bitRate, hevc() ? rate * 6 / 10 : rate);
        EXPECT_EQ(encoder.session()->hevc, hevc());
    }
    const auto& h265 = *VideoCodecFactory::make(true);
    // Rates that are no multiple of ten, or negative, must round toward zero as the plain product
    // does: 19 × 6 / 10 is 11 and -15 × 6 / 10 is -9.
    for (const int64_t rate : {12'000'000LL, 6'000'001LL, 19LL, -15LL})
        EXPECT_EQ(h265.effectiveBitRate(rate), rate * 6 / 10) << rate;
    // Here rate * 6 would not fit in 64 bits. INT64_MAX ends in 7, so the tenths give INT64_MAX /
    // 10 × 6 and the remaining 7 gives 7 × 6 / 10 = 4.
    EXPECT_EQ(h265.effectiveBitRate(INT64_MAX), INT64_MAX / 10 * 6 + 4) << "no overflow";
}

TEST_P(EncoderTest, AnEncoderThatCannotOpenReportsTheErrorAndTriesAgainNextPicture) {
    // A bit rate of 0 is accepted by the constructor; the failure shows when the first picture
    // opens the session.
    H264Encoder encoder(0, hevc());
    try {
        encode(encoder, picture(320, 240, colours[0]));
        // Returns from the test, so the checks below run only after the expected error was caught.
        FAIL() << "no error";
    } catch (const VideoError& error) {
        EXPECT_EQ(error.kind(), VideoError::Kind::encoder);
        EXPECT_STREQ(error.what(), "H.264 encoder unavailable (-22).");
    }
    EXPECT_FALSE(encoder.session());
    // A failed opening leaves the encoder usable: with a valid rate the same object encodes the
    // next picture.
    encoder.configure(1'000'000, hevc());
    EXPECT_EQ(encode(encoder, picture(320, 240, colours[0])).size(), 1u);

    // An odd width, a zero height, both zero, a negative width and a width over the limit.
    // EncoderSession answers with an exception and PixelBuffer::make with an empty result, so
    // callers of make() have to test what they get.
    for (const auto& [w, h] : {std::pair{321, 240}, {320, 0}, {0, 0}, {-2, 240}, {8194, 240}}) {
        EXPECT_THROW(EncoderSession(VideoCodecFactory::make(hevc()), w, h, 1'000'000), VideoError)
            << w << "x" << h;
        EXPECT_FALSE(PixelBuffer::make(w, h)) << w << "x" << h;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "HEVC" : "H264";
                         });

TEST(NV12Converter, ConvertsToBT709LimitedRangeAndScales) {
    struct Row {
        const char* name;
        uint8_t r, g, b;
        uint8_t y, cb, cr;
    } rows[] = {
        {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
        {"red", 255, 0, 0, 63, 102, 240},  {"green", 0, 255, 0, 173, 42, 26},
        {"blue", 0, 0, 255, 32, 240, 118},
    };
    NV12Converter converter;
    for (const auto& row : rows) {
        // 96 × 64 pixels with 16 bytes of row padding, taken at their own size and scaled to 48 × 32.
        const int width = 96, height = 64, stride = width * 4 + 16;
        // Padding is filled with 0xEE, so a converter that took it for pixels would miss the flat
        // colour expected below.
        std::vector<uint8_t> bgrx(size_t(stride) * height, 0xEE);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = &bgrx[size_t(y) * stride + size_t(x) * 4];
                p[0] = row.b, p[1] = row.g, p[2] = row.r, p[3] = 0;
            }
        for (const auto& [w, h] : {std::pair{96, 64}, {48, 32}}) {
            auto out = PixelBuffer::make(w, h);
            ASSERT_TRUE(converter.convert(bgrx.data(), width, height, stride, *out)) << row.name;
            for (const int at : {0, w * h - 1})
                EXPECT_NEAR(out->luma()[at], row.y, 1) << row.name << " " << w;
            // Chroma is one interleaved plane of w × h / 2 bytes, so its last Cb, Cr pair starts 2
            // before the end: at 3070 of 3072 for 96 × 64.
            for (const int at : {0, w * h / 2 - 2}) {
                EXPECT_NEAR(out->chroma()[at], row.cb, 1) << row.name << " " << w;
                EXPECT_NEAR(out->chroma()[at + 1], row.cr, 1) << row.name << " " << w;
            }
        }
    }
    {
        // Columns alternating blue and red: luma keeps each pixel, chroma is the mean of each block.
        std::vector<uint8_t> stripes(8 * 4 * 4);
        // Byte 0 of a pixel is blue and byte 2 red. A row has 8 pixels, an even number, so i % 2
        // is also the parity of the column.
        for (int i = 0; i < 32; ++i)
            stripes[size_t(i) * 4 + (i % 2 ? 2 : 0)] = 255;
        auto out = PixelBuffer::make(8, 4);
        ASSERT_TRUE(converter.convert(stripes.data(), 8, 4, 32, *out));
        for (int x = 0; x < 8; ++x)
            EXPECT_NEAR(out->luma()[8 + x], x % 2 ? 63 : 32, 1) << x;
        // Each block holds as much blue as red: Cb is (240 + 102) / 2 = 171 and Cr is (118 + 240)
        // / 2 = 179. The offset 8 picks the second row of the plane.
        for (int x = 0; x < 8; x += 2) {
            EXPECT_NEAR(out->chroma()[8 + x], 171, 1);
            EXPECT_NEAR(out->chroma()[8 + x + 1], 179, 1);
        }
    }
    {
        // Every pixel of a varied picture whose rows are not a whole number of vector steps, with
        // row padding and noise in the unused fourth byte, against BT.709 worked out in full.
        const int width = 50, height = 6, stride = width * 4 + 12;
        std::vector<uint8_t> noisy(size_t(stride) * height);
        for (size_t i = 0; i < noisy.size(); ++i)
            noisy[i] = uint8_t((i * 2654435761u) >> 13);
        // Channel 0 is blue, 1 green and 2 red, in memory order.
        const auto channel = [&](int x, int y, int c) {
            return double(noisy[size_t(y) * stride + x * 4 + c]);
        };
        auto out = PixelBuffer::make(width, height);
        ASSERT_TRUE(converter.convert(noisy.data(), width, height, stride, *out));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Luma spans 219 steps from 16, so full white comes to 16 + 219 = 235.
                const double luma =
                    16 + (0.2126 * channel(x, y, 2) + 0.7152 * channel(x, y, 1) + 0.0722 * channel(x, y, 0)) *
                             219 / 255;
                EXPECT_NEAR(out->luma()[y * width + x], luma, 1) << x << "," << y;
            }
        for (int y = 0; y < height; y += 2)
            for (int x = 0; x < width; x += 2) {
                double r = 0, g = 0, b = 0;
                for (const auto& [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}})
                    r += channel(x + dx, y + dy, 2) / 4, g += channel(x + dx, y + dy, 1) / 4,
                        b += channel(x + dx, y + dy, 0) / 4;
                // Chroma is worked out from the mean of the four pixels. The divisors are 2 × (1 -
                // 0.0722) = 1.8556 and 2 × (1 - 0.2126) = 1.5748; pure blue gives 128 + 112 = 240
                // for Cb.
                const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
                const uint8_t* pair = out->chroma() + (y / 2) * width + x;
                EXPECT_NEAR(pair[0], 128 + (b - luma) / 1.8556 * 224 / 255, 1) << x << "," << y;
                EXPECT_NEAR(pair[1], 128 + (r - luma) / 1.5748 * 224 / 255, 1) << x << "," << y;
            }
    }
    auto out = PixelBuffer::make(48, 32);
    std::vector<uint8_t> bgrx(96 * 64 * 4);
    // A row of 96 pixels takes 384 bytes, and a stride of 383 is refused. An empty width and a
    // null source are refused as well, by a false result and not by an exception.
    EXPECT_FALSE(converter.convert(bgrx.data(), 96, 64, 96 * 4 - 1, *out)) << "stride shorter than a row";
    EXPECT_FALSE(converter.convert(bgrx.data(), 0, 64, 96 * 4, *out));
    EXPECT_FALSE(converter.convert(nullptr, 96, 64, 96 * 4, *out));
}

TEST(NV12Converter, StripesOnHelperThreadsGiveTheBytesOfOneThread) {
    // Sizes around the point where a picture is split, rows that are not a whole number of vector
    // steps, and a last stripe shorter than the others; the same converter again and again, so that
    // helpers woken late for one picture meet the next.
    NV12Converter alone, striped(3);
    for (const auto& [width, height] :
         {std::pair{64, 126}, {70, 128}, {1282, 722}, {1920, 1080}, {34, 1002}}) {
        const int stride = width * 4 + 8;
        std::vector<uint8_t> bgrx(size_t(stride) * size_t(height));
        for (int round = 0; round < 3; ++round) {
            // The shift by round changes the picture each time, so a stripe left over from the
            // round before would not match.
            for (size_t i = 0; i < bgrx.size(); ++i)
                bgrx[i] = uint8_t(((i + size_t(round) * 7919) * 2654435761u) >> 13);
            auto expected = PixelBuffer::make(width, height), got = PixelBuffer::make(width, height);
            ASSERT_TRUE(alone.convert(bgrx.data(), width, height, stride, *expected));
            // Clears the target, so that rows no stripe has written differ from the expected
            // picture instead of holding chance values.
            got->fill(0, 0, 0);
            ASSERT_TRUE(striped.convert(bgrx.data(), width, height, stride, *got));
            // Luma takes w × h bytes and chroma half as many right behind it, so one comparison
            // from luma() covers both planes.
            const size_t bytes = size_t(width) * size_t(height) * 3 / 2;
            EXPECT_TRUE(std::equal(expected->luma(), expected->luma() + bytes, got->luma()))
                << width << "x" << height << " round " << round;
        }
    }
}

} // namespace
