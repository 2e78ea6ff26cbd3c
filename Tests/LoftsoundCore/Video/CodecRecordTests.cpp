/*
 * Checks the byte-level work around H.264 and HEVC streams: cutting data into NAL units, undoing
 * emulation prevention, and building the configuration record with its codec string. Expected
 * bytes are written out in full and compared whole, so one shifted field fails a test. SPSWriter
 * works in the opposite direction to the reader under test: it turns fields into an escaped HEVC
 * SPS, which config() must then read back.
 */
#include "LoftsoundCore/Video/H264Codec.h"
#include "LoftsoundCore/Video/HEVCCodec.h"
#include "LoftsoundCore/Video/NALUnits.h"

#include <gtest/gtest.h>

using namespace loftsound;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies the units into vectors, since std::span has no operator== to compare them with.
std::vector<Bytes> units(const std::vector<std::span<const uint8_t>>& spans) {
    std::vector<Bytes> out;
    for (const auto& s : spans)
        out.emplace_back(s.begin(), s.end());
    return out;
}

TEST(NALUnits, SplitsAnnexBOnThreeAndFourByteStartCodes) {
    struct Row {
        const char* why;
        Bytes stream;
        std::vector<Bytes> units;
    } rows[] = {
        {"mixed start codes",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC},
         {{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC}}},
        {"bytes before the first start code are no unit", {0x12, 0x34, 0, 0, 1, 0x41, 0x01}, {{0x41, 0x01}}},
        {"trailing zero bytes are trimmed", {0, 0, 1, 0x41, 0x02, 0, 0}, {{0x41, 0x02}}},
        {"escaped zeros inside a unit stay", {0, 0, 1, 0x41, 0, 0, 3, 1, 0x09}, {{0x41, 0, 0, 3, 1, 0x09}}},
        {"no start code", {0x41, 0x42, 0x43}, {}},
        {"empty", {}, {}},
        {"a start code with nothing after it", {0, 0, 1}, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(units(NALUnits::splitAnnexB(row.stream)), row.units) << row.why;
}

TEST(NALUnits, LengthPrefixesRoundTripAndRejectOverruns) {
    Bytes au;
    NALUnits::appendLengthPrefixed(au, Bytes{0x65, 1, 2});
    NALUnits::appendLengthPrefixed(au, Bytes(300, 0x41));
    EXPECT_EQ(Bytes(au.begin(), au.begin() + 7), (Bytes{0, 0, 0, 3, 0x65, 1, 2}));
    // The second prefix starts at 7, after four length bytes and three of payload; 300 in
    // big-endian order is 1 × 256 + 44.
    EXPECT_EQ(Bytes(au.begin() + 7, au.begin() + 11), (Bytes{0, 0, 1, 44}));
    EXPECT_EQ(units(NALUnits::splitLengthPrefixed(au)), (std::vector<Bytes>{{0x65, 1, 2}, Bytes(300, 0x41)}));
    // The last prefix now promises 300 bytes where 299 are left. The result is empty, so the
    // intact first unit is given up too.
    au.pop_back();
    EXPECT_TRUE(NALUnits::splitLengthPrefixed(au).empty()) << "a length past the end";
    EXPECT_TRUE(NALUnits::splitLengthPrefixed(Bytes{0, 0, 1}).empty()) << "a cut length";
}

TEST(NALUnits, RemovesEmulationPreventionBytes) {
    struct Row {
        Bytes in, out;
    } rows[] = {
        {{0, 0, 3, 1}, {0, 0, 1}}, {{0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}}, {{0, 3, 0, 3}, {0, 3, 0, 3}},
        {{0, 0, 0, 3}, {0, 0, 0}}, {{0x5D, 0, 0, 3}, {0x5D, 0, 0}},
    };
    // A 3 goes away behind two zeros, and the count of zeros starts afresh after it: {0, 0, 3, 0,
    // 0, 3, 0} loses both 3s and keeps five zeros, while {0, 3, 0, 3} has no pair of zeros and
    // stays whole.
    for (const auto& row : rows)
        EXPECT_EQ(NALUnits::removeEmulationPrevention(row.in), row.out);
}

TEST(CodecStrings, FromTheRecords) {
    struct Row {
        bool hevc;
        Bytes record;
        std::optional<std::string> codec;
    } rows[] = {
        {false, {0x01, 0x4D, 0x40, 0x1F}, "avc1.4d401f"},
        {false, {0x01, 0x64, 0x00, 0x28, 0xFF}, "avc1.640028"},
        {false, {0x01, 0x64, 0x00}, std::nullopt},
        {true, {0x01, 0x01, 0x60, 0, 0, 0, 0xB0, 0, 0, 0, 0, 0, 93}, "hvc1.1.6.L93.B0"},
        {true, {0x01, 0x01, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 120}, "hvc1.1.6.L120.0"},
        {true,
         {0x01, 0x40 | 0x20 | 2, 0x20, 0, 0, 0, 0xB0, 0, 0, 0, 0, 1, 150},
         "hvc1.A2.4.H150.B0.0.0.0.0.1"},
        {true, {0x01, 0xC0 | 1, 0x80, 0, 0, 1, 0x90, 0, 0, 0, 0, 0, 90}, "hvc1.C1.80000001.L90.90"},
        {true, {0x01, 0x01, 0x60, 0, 0, 0, 0xB0, 0, 0, 0, 0, 0}, std::nullopt},
    };
    // For AVC the string is bytes 1 to 3 in hex. For HEVC byte 1 gives profile space, tier and
    // profile (0x40 | 0x20 | 2 reads as A, H and 2), the compatibility flags are printed in
    // reversed bit order (0x60000000 becomes 6), and trailing zero constraint bytes are dropped
    // down to one. The level is byte 12, so a record of 12 bytes has no string.
    for (const auto& row : rows)
        EXPECT_EQ(row.hevc ? HEVCCodec::codecString(row.record) : H264Codec::codecString(row.record),
                  row.codec);
}

// x264's High SPS (no constraint flags) goes out as Constrained High, in the record and its string.
TEST(CodecRecords, AvcCCarriesProfileLevelAndBothSets) {
    const Bytes sps{0x67, 0x64, 0x00, 0x1F, 0xAC}, pps{0x68, 0xEE, 0x3C};
    const H264Codec codec;
    // The PPS comes first and a third unit follows, so config() has to pick the sets by NAL type,
    // not by position.
    const auto config = codec.config({pps, sps, {0x06, 0x05}}, 1280, 720);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->codec, "avc1.640c1f");
    // 0xFF ends in the length size, 4 minus 1; 0xE1 means one SPS, and 0, 5 is its length. The
    // flag byte 0x0C must stand both in the record's head and in the copied SPS.
    EXPECT_EQ(config->avcC, (Bytes{1, 0x64, 0x0C, 0x1F, 0xFF, 0xE1, 0, 5, 0x67, 0x64, 0x0C, 0x1F, 0xAC, 1, 0,
                                   3, 0x68, 0xEE, 0x3C}));
    // Other profiles keep their flags.
    const auto main = codec.config({{0x67, 0x4D, 0x40, 0x1F, 0xAC}, pps}, 1280, 720);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->codec, "avc1.4d401f");
    EXPECT_FALSE(codec.config({sps}, 1280, 720)) << "no PPS";
    EXPECT_FALSE(codec.config({{0x67, 0x64}, pps}, 1280, 720)) << "SPS too short";
}

// Writes an HEVC SPS bit by bit, then escapes it as an encoder would.
class SPSWriter {
public:
    void bits(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            bit(int(value >> i) & 1);
    }
    // Exp-Golomb: value + 1 in binary, led by as many zeros as there are bits after its first one.
    // 4 becomes 5, binary 101, and goes out as 00101.
    void ue(uint64_t value) {
        const uint64_t v = value + 1;
        int length = 0;
        while ((v >> length) > 1)
            ++length;
        bits(0, length);
        bits(v, length + 1);
    }
    Bytes escaped() {
        bit(1); // rbsp stop bit
        while (filled_ != 0)
            bit(0);
        Bytes out;
        int zeros = 0;
        for (const uint8_t b : rbsp_) {
            // The count restarts at the inserted 3 and the byte behind it counts again, so four
            // zeros go out as 0, 0, 3, 0, 0.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(int b) {
        if (filled_ == 0) rbsp_.push_back(0);
        rbsp_.back() |= uint8_t(b << (7 - filled_));
        filled_ = (filled_ + 1) % 8;
    }
    Bytes rbsp_;
    // Bits used in the last byte of rbsp_; 0 means that the next bit opens a new byte.
    int filled_ = 0;
};

TEST(CodecRecords, HvcCReadsTheSPSPastEscapesAndSubLayers) {
    // Main 10, Main tier, level 150, two temporal sub-layers (whose profile and level the reader
    // must step over), 4:2:0, 10-bit: every field the record takes comes after escaped zeros.
    const Bytes profileTierLevel{0x02, 0x20, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 150};
    SPSWriter w;
    w.bits(0x4201, 16); // NAL header: type 33
    w.bits(0, 4);       // vps id
    w.bits(1, 3);       // max_sub_layers_minus1
    w.bits(1, 1);       // temporal_id_nesting
    for (const uint8_t b : profileTierLevel)
        w.bits(b, 8);
    w.bits(0b11, 2);             // sub-layer profile and level present
    w.bits(0, 14);               // reserved alignment for the 7 absent sub-layers
    w.bits(0x0123456789ULL, 40); // sub-layer profile, 88 bits
    w.bits(0xABCDEF0123ULL, 40);
    w.bits(0x45, 8);
    w.bits(120, 8); // sub-layer level
    w.ue(0);        // sps id
    w.ue(1);        // chroma 4:2:0
    w.ue(1920);
    w.ue(1080);
    w.bits(1, 1); // conformance window
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(4);
    w.ue(2); // luma 10-bit
    w.ue(2); // chroma 10-bit
    const Bytes sps = w.escaped();
    ASSERT_NE(NALUnits::removeEmulationPrevention(sps), sps) << "the fixture must carry escapes";
    const Bytes vps{0x40, 0x01, 0x0C}, pps{0x44, 0x01, 0xC1};

    const HEVCCodec codec;
    const auto config = codec.config({sps, pps, vps}, 1920, 1080);
    ASSERT_TRUE(config);
    const Bytes& r = config->avcC;
    ASSERT_GE(r.size(), 23u);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(Bytes(r.begin() + 1, r.begin() + 13), profileTierLevel);
    // 0xFD holds chroma format 1 and both 0xFA hold bit depth 10 minus 8. The last two bytes are
    // 23 (two sub-layers, nesting set, 4-byte lengths) and the number of arrays.
    EXPECT_EQ(Bytes(r.begin() + 13, r.begin() + 23),
              (Bytes{0xF0, 0x00, 0xFC, 0xFD, 0xFA, 0xFA, 0x00, 0x00, 2 << 3 | 1 << 2 | 3, 3}));
    Bytes arrays{0x80 | 32, 0, 1, 0, 3};
    arrays.insert(arrays.end(), vps.begin(), vps.end());
    arrays.insert(arrays.end(), {0x80 | 33, 0, 1, uint8_t(sps.size() >> 8), uint8_t(sps.size())});
    arrays.insert(arrays.end(), sps.begin(), sps.end());
    arrays.insert(arrays.end(), {0x80 | 34, 0, 1, 0, 3});
    arrays.insert(arrays.end(), pps.begin(), pps.end());
    EXPECT_EQ(Bytes(r.begin() + 23, r.end()), arrays);
    EXPECT_EQ(config->codec, "hvc1.2.4.L150.90");

    // Twenty bytes are the NAL header (2), one byte of ids, the 12 profile bytes with 3 escapes,
    // and the 2 flag bytes: the sub-layer data they announce is missing.
    EXPECT_FALSE(codec.config({Bytes(sps.begin(), sps.begin() + 20), pps, vps}, 1920, 1080)) << "cut-off SPS";
    EXPECT_FALSE(codec.config({sps, pps}, 1920, 1080)) << "no VPS";
}

} // namespace
