/*
 * Turns interleaved 16-bit little-endian stereo PCM at 48 kHz into AAC-LC packets through
 * libavcodec. The constructor fixes the format and throws if any part of the setup fails. After
 * that, push collects samples in a pending buffer, and each full block goes through encodeBlock,
 * which converts it to planar floats and drains the codec. Packets come out raw; wrapADTS frames
 * one for a self-describing stream, while audioSpecificConfig describes the same format out of
 * band. Nothing here locks, so calls on one encoder must not overlap.
 */
#include "LoftsoundCore/AAC/AACEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstring>

namespace loftsound {

namespace {

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

} // namespace

AACEncoder::EncoderError::EncoderError(Kind kind)
    : std::runtime_error("the AAC encoder format is not supported"), kind_(kind) {}

const std::string AACEncoder::mimeCodec = "mp4a.40.2";

struct AACEncoder::Impl {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    // Interleaved samples still short of a full block, carried from one push to the next.
    std::vector<int16_t> pending;
    // Counted in frames, because the codec's time base is 1/48000 s.
    int64_t nextPts = 0;

    // Hands one block of 1024 frames to the codec once and collects whatever packets come out.
    // A block the codec refuses is lost without a report; the stream goes on with the next one.
    void encodeBlock(const int16_t* samples, std::vector<Bytes>& out) {
        // The codec may still hold a reference to the buffer of the previous block; this gives the
        // frame its own copy in that case. The plane pointers are taken afterwards because the
        // buffers may have been replaced.
        if (av_frame_make_writable(frame.get()) < 0) return;
        auto* left = reinterpret_cast<float*>(frame->data[0]);
        auto* right = reinterpret_cast<float*>(frame->data[1]);
        // Maps -32768 to -1.0 and 32767 to just under 1.0.
        constexpr float scale = 1.0f / 32768.0f;
        for (int i = 0; i < framesPerPacket; ++i) {
            left[i] = float(samples[2 * i]) * scale;
            right[i] = float(samples[2 * i + 1]) * scale;
        }
        frame->pts = nextPts;
        // Advanced before the send, so a block refused there leaves a gap in the timestamps and
        // the later ones keep their place.
        nextPts += framesPerPacket;
        if (avcodec_send_frame(context.get(), frame.get()) < 0) return;
        // One block may yield no packet, as the encoder looks ahead, or several. Draining them all
        // makes room for the next block.
        for (;;) {
            const int status = avcodec_receive_packet(context.get(), packet.get());
            if (status < 0) break; // EAGAIN: needs more input; anything else ends this block
            if (packet->size > 0) out.emplace_back(packet->data, packet->data + packet->size);
            // The bytes are already copied into out, so the same packet object can be filled
            // again.
            av_packet_unref(packet.get());
        }
    }
};

AACEncoder::AACEncoder(int bitRate) : impl_(std::make_unique<Impl>()) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) throw EncoderError(EncoderError::Kind::formatUnsupported);
    impl_->context.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = impl_->context.get();
    if (!c) throw EncoderError(EncoderError::Kind::formatUnsupported);
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = 48000;
    c->time_base = AVRational{1, 48000};
    c->bit_rate = bitRate;
    c->profile = FF_PROFILE_AAC_LOW;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (av_channel_layout_copy(&c->ch_layout, &stereo) < 0)
        throw EncoderError(EncoderError::Kind::formatUnsupported);
    // The codec sets frame_size only on opening. Any other size would not fit the blocks that
    // encodeBlock fills.
    if (avcodec_open2(c, codec, nullptr) < 0 || c->frame_size != framesPerPacket)
        throw EncoderError(EncoderError::Kind::formatUnsupported);

    impl_->frame.reset(av_frame_alloc());
    impl_->packet.reset(av_packet_alloc());
    AVFrame* f = impl_->frame.get();
    if (!f || !impl_->packet) throw EncoderError(EncoderError::Kind::formatUnsupported);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = 48000;
    f->nb_samples = framesPerPacket;
    // The buffer is sized from the format, sample count and layout, so all three must be set
    // before it is allocated.
    if (av_channel_layout_copy(&f->ch_layout, &stereo) < 0 || av_frame_get_buffer(f, 0) < 0)
        throw EncoderError(EncoderError::Kind::formatUnsupported);
    impl_->pending.reserve(samplesPerPacket * 2);
}

AACEncoder::~AACEncoder() = default;

// Input may be cut anywhere between samples: with blocks of 2048 samples, 5000 bytes make 2500
// samples, one block and 452 left pending. A cut inside a sample is not carried over, so count
// must be even.
std::vector<AACEncoder::Bytes> AACEncoder::push(const uint8_t* pcm, size_t count) {
    std::vector<Bytes> packets;
    auto& pending = impl_->pending;
    const size_t samples = count / 2;
    const size_t start = pending.size();
    pending.resize(start + samples);
    for (size_t i = 0; i < samples; ++i)
        pending[start + i] = int16_t(uint16_t(pcm[2 * i]) | uint16_t(pcm[2 * i + 1]) << 8);

    size_t offset = 0;
    while (pending.size() - offset >= size_t(samplesPerPacket)) {
        impl_->encodeBlock(pending.data() + offset, packets);
        offset += samplesPerPacket;
    }
    // Removed once after the loop, so the remainder is moved only once however many blocks were
    // encoded.
    pending.erase(pending.begin(), pending.begin() + ptrdiff_t(offset));
    return packets;
}

size_t AACEncoder::pendingSamples() const {
    return impl_->pending.size();
}

AACEncoder::Bytes AACEncoder::extradata() const {
    const AVCodecContext* c = impl_->context.get();
    if (!c->extradata || c->extradata_size <= 0) return {};
    return Bytes(c->extradata, c->extradata + c->extradata_size);
}

// Priming frames the encoder puts ahead of the real audio.
int AACEncoder::encoderDelayFrames() const {
    return impl_->context->initial_padding;
}

// The 13-bit length field includes the 7 header bytes and is spread over three of them. A payload
// of 300 gives 307: top bits 0, middle byte 38, low bits 3. A payload above 8184 bytes would
// overflow the field. The fixed bytes state AAC-LC, 48 kHz and stereo, so they must change with
// the constructor's settings.
AACEncoder::Bytes AACEncoder::wrapADTS(const Bytes& payload) {
    const size_t length = payload.size() + 7;
    Bytes frame;
    frame.reserve(length);
    frame.push_back(0xFF);
    frame.push_back(0xF1);
    frame.push_back(0x4C);
    frame.push_back(uint8_t(0x80 | ((length >> 11) & 0x03)));
    frame.push_back(uint8_t((length >> 3) & 0xFF));
    frame.push_back(uint8_t(((length & 0x07) << 5) | 0x1F));
    frame.push_back(0xFC);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The two bytes pack object type 2 (AAC-LC), frequency index 3 (48 kHz) and channel configuration
// 2, matching the ADTS header above.
const AACEncoder::Bytes& AACEncoder::audioSpecificConfig() {
    static const Bytes config{0x11, 0x90};
    return config;
}

} // namespace loftsound
