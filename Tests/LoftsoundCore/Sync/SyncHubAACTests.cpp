/*
 * Checks the AAC path of the hub twice: once for the stamps on the packets, once for where the
 * decoded sound lies in time. PCM chunks go into encodeAAC with a stamp each, the hub calls the
 * emit callback with finished packets, and a collector keeps them for inspection. The callback has
 * to be set before the first chunk, and flushAAC has to run before the packets are counted, since
 * the encoder holds frames back. The second test also decodes the packets with libavcodec and
 * finds the delay by correlating the output with the input.
 */
#include "LoftsoundCore/Sync/SyncHub.h"

#include "LoftsoundCore/AAC/AACEncoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>
#include <random>

using namespace loftsound;

namespace {

// The variable exists for its initializer, which runs during static initialization and so quiets
// libavcodec before a test starts.
const int quietCodecLog = [] {
    av_log_set_level(AV_LOG_ERROR);
    return 0;
}();

// The packet still carries its wire header; the stamp is the one handed to the callback, so a test
// can compare the two.
struct Emitted {
    std::vector<uint8_t> packet;
    double stamp;
};

// Collects what the hub emits on its AAC queue.
struct Collector {
    std::mutex lock;
    std::vector<Emitted> packets;
    SyncHub::AACEmit emit() {
        // The callback holds a pointer to this collector, which must therefore stay at its address
        // for as long as the hub may emit.
        return [this](SyncBytes packet, double stamp) {
            std::lock_guard guard(lock);
            packets.push_back({*packet, stamp});
        };
    }
};

// Four bytes make a frame: two channels of 16-bit samples.
PCMBuffer silence(size_t frames) {
    return PCMBuffer(frames * 4, 0);
}

// Decodes raw AAC packets (as the page would, from the hello's AudioSpecificConfig) into the left
// channel, one block of samples per packet.
std::vector<std::vector<float>> decodeLeft(const std::vector<Emitted>& packets) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    const auto& config = AACEncoder::audioSpecificConfig();
    // The codec context takes ownership and frees this buffer itself, so it must come from
    // FFmpeg's allocator; the zeroed padding is there because FFmpeg's readers may run past the
    // end.
    c->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(config.begin(), config.end(), c->extradata);
    c->extradata_size = int(config.size());
    EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<std::vector<float>> out;
    for (const auto& p : packets) {
        // The decoder expects the bare AAC payload, so the wire header is left out of both the
        // size and the copy.
        av_new_packet(pkt, int(p.packet.size() - SyncWire::headerBytes));
        std::copy(p.packet.begin() + SyncWire::headerBytes, p.packet.end(), pkt->data);
        EXPECT_EQ(avcodec_send_packet(c, pkt), 0);
        av_packet_unref(pkt);
        std::vector<float> block;
        while (avcodec_receive_frame(c, frame) == 0) {
            // Reading one plane as float relies on the decoder giving planar float, where plane 0
            // is the left channel.
            const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
            block.insert(block.end(), left, left + frame->nb_samples);
        }
        // A block is stored even when the decoder returned nothing for the packet, so that block k
        // always belongs to packet k.
        out.push_back(std::move(block));
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return out;
}

} // namespace

TEST(SyncHubAAC, PacketsTakeTheStampOfTheChunkTheyStartIn) {
    struct Row {
        const char* why;
        size_t chunkFrames;
        double stepMs; // deliberately not the chunk's duration: the stamps come from the chunks
        // The second packet starts at frame 1024: that is chunk 1 with 1024-frame chunks and chunk
        // 4 with 256-frame ones, giving a stamp of 1000 + 4 * 5 = 1020.
        size_t secondPacketChunk;
    };
    for (const auto& row :
         std::vector<Row>{{"1024-frame chunks", 1024, 21.3, 1}, {"256-frame chunks", 256, 5.0, 4}}) {
        SCOPED_TRACE(row.why);
        SyncHub hub;
        Collector out;
        hub.setAACEmit(out.emit());
        const double t = 1000.0;
        for (size_t i = 0; i < 12; ++i)
            hub.encodeAAC(silence(row.chunkFrames), t + double(i) * row.stepMs);
        hub.flushAAC();
        ASSERT_GE(out.packets.size(), 2u);
        EXPECT_EQ(out.packets[0].stamp, t);
        EXPECT_EQ(out.packets[1].stamp, t + double(row.secondPacketChunk) * row.stepMs);
        for (const auto& p : out.packets) {
            const auto header = SyncWire::readHeader(p.packet.data(), p.packet.size());
            ASSERT_TRUE(header);
            EXPECT_EQ(header->type, SyncPacketType::aac);
            EXPECT_EQ(header->stampMs, p.stamp);
        }

        // Switching off drops the encoder: the next chunk starts afresh on its own stamp.
        hub.setEnabled(true);
        hub.setEnabled(false);
        // Without this, packets[0] would still be the first packet of the earlier run.
        out.packets.clear();
        for (size_t i = 0; i < 12; ++i)
            hub.encodeAAC(silence(row.chunkFrames), 5000.25 + double(i) * row.stepMs);
        hub.flushAAC();
        ASSERT_FALSE(out.packets.empty());
        EXPECT_EQ(out.packets[0].stamp, 5000.25);
    }
}

// A page that places each decoded packet at its stamp and honours "primingFrames" hears AAC exactly
// in step with PCM: the decoded sound of input stamped s lies at s + priming.
TEST(SyncHubAAC, DecodedAudioLiesAtItsStampPlusTheAnnouncedPriming) {
    SyncHub hub;
    Collector out;
    hub.setAACEmit(out.emit());
    constexpr size_t chunkFrames = 256, chunks = 600; // 3.2 s
    // The burst starts at frame 48123, which is a multiple of neither 256 nor 1024, so it begins
    // inside a chunk and inside a packet.
    constexpr size_t burstAt = 48000 + 123, burstFrames = 2400;
    std::vector<float> input(chunkFrames * chunks, 0.0f);
    // The fixed seed repeats the same burst on each run. Noise correlates strongly at one lag
    // only, while a tone would match again after each period.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (size_t i = burstAt; i < burstAt + burstFrames; ++i)
        input[i] = noise(random);

    const double t0 = 250000.0;
    for (size_t c = 0; c < chunks; ++c) {
        PCMBuffer chunk(chunkFrames * 4);
        for (size_t i = 0; i < chunkFrames; ++i) {
            const auto v = uint16_t(int16_t(std::lround(input[c * chunkFrames + i] * 32767.0f)));
            for (size_t ch = 0; ch < 2; ++ch) {
                chunk[i * 4 + ch * 2] = uint8_t(v);
                chunk[i * 4 + ch * 2 + 1] = uint8_t(v >> 8);
            }
        }
        // At 48 frames per millisecond, chunk 4 is stamped t0 + 1024 / 48, about 21.33 ms. Packets
        // of 1024 frames span four whole chunks, so their stamps name their exact first frame.
        hub.encodeAAC(chunk, t0 + double(c * chunkFrames) / 48.0);
    }
    hub.flushAAC();
    ASSERT_GT(out.packets.size(), 100u);

    // Lay the decoded samples out on the stamp time line, in frames from t0.
    const auto blocks = decodeLeft(out.packets);
    std::vector<float> decoded(input.size() + 8192, 0.0f);
    for (size_t k = 0; k < blocks.size(); ++k) {
        const auto start = long(std::lround((out.packets[k].stamp - t0) * 48.0));
        for (size_t j = 0; j < blocks[k].size(); ++j)
            if (start + long(j) >= 0 && size_t(start) + j < decoded.size())
                decoded[size_t(start) + j] = blocks[k][j];
    }

    const int priming = nlohmann::json::parse(hub.hello("aac"))["primingFrames"];
    long bestLag = 0;
    double best = -1;
    // The burst covers frames 48123 to 50522, so a shift of up to 4096 either way stays inside the
    // decoded buffer and needs no bounds check.
    for (long lag = -4096; lag <= 4096; ++lag) {
        double sum = 0;
        for (size_t i = burstAt; i < burstAt + burstFrames; ++i)
            sum += double(input[i]) * decoded[size_t(long(i) + lag)];
        if (sum > best) {
            best = sum;
            bestLag = lag;
        }
    }
    // One frame of slack covers the rounding of stamps to frames.
    EXPECT_NEAR(double(bestLag), double(priming), 1.0)
        << "decoded burst found " << bestLag << " frames after its stamp; announced " << priming;
}
