#include "LoftsoundCore/AAC/AACEncoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <unistd.h>

using namespace loftsound;
using Bytes = AACEncoder::Bytes;

namespace {

// libavcodec reports its quantiser average and its undrained queue when an encoder closes.
const int quietCodecLog = [] {
    av_log_set_level(AV_LOG_ERROR);
    return 0;
}();

// Interleaved stereo wire-format bytes of a sine at `hz` with peak `amplitude` (of 32767).
Bytes tone(double hz, double amplitude, int frames, int firstFrame = 0) {
    Bytes out(size_t(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        const double t = double(firstFrame + i) / 48000.0;
        const auto v = int16_t(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hz * t)));
        for (int ch = 0; ch < 2; ++ch) {
            out[size_t(i) * 4 + ch * 2] = uint8_t(uint16_t(v) & 0xFF);
            out[size_t(i) * 4 + ch * 2 + 1] = uint8_t(uint16_t(v) >> 8);
        }
    }
    return out;
}

std::string hex(const Bytes& b, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < std::min(n, b.size()); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

struct ToneReading {
    double frequency = 0;         // from zero crossings of the left channel
    double rms = 0;               // of the left channel, full scale = 1
    double channelDifference = 0; // largest |left - right|
};

// Reads a steady stretch of decoded audio, away from the priming at the start and the cut end.
ToneReading measure(const std::vector<float>& left, const std::vector<float>& right) {
    ToneReading r;
    const size_t from = 4800, to = left.size() > 9600 ? left.size() - 4800 : 0;
    if (to <= from) return r;
    double sum = 0;
    size_t firstCrossing = 0, lastCrossing = 0, crossings = 0;
    for (size_t i = from; i < to; ++i) {
        sum += double(left[i]) * left[i];
        r.channelDifference = std::max(r.channelDifference, double(std::fabs(left[i] - right[i])));
        if (left[i - 1] < 0 && left[i] >= 0) {
            if (crossings == 0) firstCrossing = i;
            lastCrossing = i;
            ++crossings;
        }
    }
    r.rms = std::sqrt(sum / double(to - from));
    if (crossings > 1) r.frequency = double(crossings - 1) * 48000.0 / double(lastCrossing - firstCrossing);
    return r;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/loftsound-aac-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace

TEST(AACEncoder, StaticFraming) {
    EXPECT_EQ(AACEncoder::audioSpecificConfig(), (Bytes{0x11, 0x90}));
    EXPECT_EQ(AACEncoder::mimeCodec, "mp4a.40.2");
    struct Case {
        size_t payload;
        const char* header;
    } cases[] = {
        {371, "FF F1 4C 80 2F 5F FC"},
        {0, "FF F1 4C 80 00 FF FC"},
        {4096, "FF F1 4C 82 00 FF FC"},
    };
    for (const auto& c : cases) {
        const Bytes payload(c.payload, 0xAB);
        const Bytes frame = AACEncoder::wrapADTS(payload);
        EXPECT_EQ(hex(frame, 7), c.header) << c.payload;
        ASSERT_EQ(frame.size(), c.payload + 7);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 7));
    }
}

TEST(AACEncoder, KeepsPartialBlocksAndDropsOddBytes) {
    AACEncoder encoder(128000);
    // Nothing has been encoded yet, and the first block only fills the codec's delay line.
    EXPECT_TRUE(encoder.push(Bytes(4094, 0)).empty());
    EXPECT_EQ(encoder.pendingSamples(), 2047u);
    encoder.push(Bytes(2, 0));
    EXPECT_EQ(encoder.pendingSamples(), 0u);

    AACEncoder odd(128000);
    odd.push(Bytes(4095, 0));
    EXPECT_EQ(odd.pendingSamples(), 2047u); // the odd byte is not carried over
    odd.push(Bytes(1, 0));
    EXPECT_EQ(odd.pendingSamples(), 2047u);

    // A 32768-byte chunk is eight blocks; with the 1024-frame priming the first gives no packet.
    AACEncoder blocks(256000);
    const auto packets = blocks.push(tone(1000, 0.3, 8192));
    EXPECT_EQ(packets.size(), 7u);
    EXPECT_EQ(blocks.pendingSamples(), 0u);
    EXPECT_EQ(blocks.encoderDelayFrames(), AACEncoder::primingFrames);
}

TEST(AACEncoder, AudioSpecificConfigMatchesTheCodecHeader) {
    for (int rate : {128000, 192000, 256000}) {
        AACEncoder encoder(rate);
        const Bytes extradata = encoder.extradata();
        ASSERT_GE(extradata.size(), 2u) << rate;
        EXPECT_EQ(Bytes(extradata.begin(), extradata.begin() + 2), AACEncoder::audioSpecificConfig()) << rate;
        // Anything after the two bytes may only be the explicit "no SBR" signal (sync extension
        // 0x2B7, object type 5, flag 0), which our two-byte form implies.
        if (extradata.size() > 2) {
            EXPECT_EQ(hex(extradata, 5), "11 90 56 E5 00") << rate;
        }
    }
}

// Five seconds of a 1 kHz tone through the 256 kb/s ADTS path, checked by the FFmpeg tools as a
// client would see the stream, and the same audio through the 128 kb/s raw path decoded with only
// the AudioSpecificConfig as the stream header.
TEST(AACEncoder, ToneSurvivesBothStreams) {
    constexpr double amplitude = 0.5;
    TempDir dir;
    const std::string adtsPath = dir.file("tone.aac");
    AACEncoder background(256000);
    AACEncoder talk(128000);
    std::vector<Bytes> rawPackets;
    {
        std::ofstream adts(adtsPath, std::ios::binary);
        // Fed in uneven chunks, as the sender hands them over.
        const int total = 5 * 48000;
        int frame = 0;
        for (int chunk = 0; frame < total; ++chunk) {
            const int frames = std::min(total - frame, 256 + (chunk % 7) * 333);
            const Bytes pcm = tone(1000, amplitude, frames, frame);
            frame += frames;
            for (const auto& p : background.push(pcm)) {
                const Bytes f = AACEncoder::wrapADTS(p);
                adts.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
            }
            for (auto& p : talk.push(pcm))
                rawPackets.push_back(std::move(p));
        }
    }

    const std::string probe = run("ffprobe -v error -select_streams a:0 -show_entries "
                                  "stream=codec_name,profile,sample_rate,channels -of default=nw=1 '" +
                                  adtsPath + "'");
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=LC"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;

    const std::string pcmPath = dir.file("tone.f32");
    run("ffmpeg -v error -y -i '" + adtsPath + "' -f f32le -acodec pcm_f32le '" + pcmPath + "'");
    std::ifstream in(pcmPath, std::ios::binary);
    std::vector<float> interleaved;
    float pair[2];
    while (in.read(reinterpret_cast<char*>(pair), sizeof pair))
        interleaved.insert(interleaved.end(), pair, pair + 2);
    std::vector<float> left, right;
    for (size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        left.push_back(interleaved[i]);
        right.push_back(interleaved[i + 1]);
    }
    // All but the last partial block comes out (the encoder is never flushed).
    EXPECT_GE(left.size(), size_t(5 * 48000 - 2048));
    const ToneReading adtsTone = measure(left, right);
    EXPECT_NEAR(adtsTone.frequency, 1000.0, 1.0);
    EXPECT_NEAR(adtsTone.rms, amplitude / std::sqrt(2.0), 0.01);
    EXPECT_LT(adtsTone.channelDifference, 0.01);

    // The talk stream: raw packets, decoded with the two-byte AudioSpecificConfig only.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    const Bytes& asc = AACEncoder::audioSpecificConfig();
    c->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, asc.data(), asc.size());
    c->extradata_size = int(asc.size());
    ASSERT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    left.clear();
    right.clear();
    for (const auto& p : rawPackets) {
        ASSERT_EQ(av_new_packet(packet, int(p.size())), 0);
        std::memcpy(packet->data, p.data(), p.size());
        ASSERT_EQ(avcodec_send_packet(c, packet), 0);
        av_packet_unref(packet);
        while (avcodec_receive_frame(c, decoded) == 0) {
            ASSERT_EQ(decoded->format, AV_SAMPLE_FMT_FLTP);
            ASSERT_EQ(decoded->ch_layout.nb_channels, 2);
            ASSERT_EQ(decoded->sample_rate, 48000);
            const auto* l = reinterpret_cast<const float*>(decoded->data[0]);
            const auto* r = reinterpret_cast<const float*>(decoded->data[1]);
            left.insert(left.end(), l, l + decoded->nb_samples);
            right.insert(right.end(), r, r + decoded->nb_samples);
        }
    }
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&c);
    EXPECT_EQ(left.size(), rawPackets.size() * 1024);
    const ToneReading talkTone = measure(left, right);
    EXPECT_NEAR(talkTone.frequency, 1000.0, 1.0);
    EXPECT_NEAR(talkTone.rms, amplitude / std::sqrt(2.0), 0.01);
    EXPECT_LT(talkTone.channelDifference, 0.01);
    EXPECT_NEAR(talkTone.rms, adtsTone.rms, 0.005);
}
