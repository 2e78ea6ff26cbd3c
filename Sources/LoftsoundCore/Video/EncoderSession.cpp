#include "LoftsoundCore/Video/EncoderSession.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundCore/Video/LibavHandles.h"
#include "LoftsoundCore/Video/NALUnits.h"
#include "LoftsoundCore/Video/VideoError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <optional>
#include <thread>

namespace loftsound {

namespace {

constexpr int keyframeIntervalFrames = 3600;
constexpr double keyframeIntervalMs = 60'000;
// Time stamps are host-clock microseconds.
constexpr AVRational timeBase{1, 1'000'000};

// A libavcodec buffer over the picture's bytes that keeps the picture alive until released.
AVBufferRef* wrap(const std::shared_ptr<const PixelBuffer>& image) {
    auto* owner = new std::shared_ptr<const PixelBuffer>(image);
    const size_t size = size_t(image->width()) * size_t(image->height()) * 3 / 2;
    AVBufferRef* ref = av_buffer_create(
        const_cast<uint8_t*>(image->luma()), size,
        [](void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<const PixelBuffer>*>(opaque); },
        owner, AV_BUFFER_FLAG_READONLY);
    if (!ref) delete owner;
    return ref;
}

} // namespace

struct EncoderSession::Impl {
    std::shared_ptr<const VideoCodec> codec;
    libav::ContextPtr context;
    libav::PacketPtr packet;
    libav::PoolPtr chromaPool; // planar Cb and Cr for encoders without NV12
    int width = 0, height = 0;
    int64_t bitRate = 0;
    int64_t lastPts = std::numeric_limits<int64_t>::min();
    double lastKeyframeMs = 0;
    bool keyframeSeen = false;
    std::deque<std::pair<int64_t, double>> pendingCaptureMs; // pts → capture time, in submission order
    std::vector<std::vector<uint8_t>> parameterSets;
    std::optional<VideoCodecConfig> config;

    void setParameterSets(std::vector<std::vector<uint8_t>> sets) {
        parameterSets = std::move(sets);
        config = codec->config(parameterSets, width, height);
    }

    libav::FramePtr makeFrame(const std::shared_ptr<const PixelBuffer>& image) {
        libav::FramePtr frame(av_frame_alloc());
        if (!frame) return nullptr;
        frame->width = width;
        frame->height = height;
        frame->format = context->pix_fmt;
        frame->color_range = AVCOL_RANGE_MPEG;
        frame->colorspace = AVCOL_SPC_BT709;
        frame->color_primaries = AVCOL_PRI_BT709;
        frame->color_trc = AVCOL_TRC_BT709;
        frame->buf[0] = wrap(image);
        if (!frame->buf[0]) return nullptr;
        frame->data[0] = const_cast<uint8_t*>(image->luma());
        frame->linesize[0] = image->stride();
        if (!codec->wantsPlanarChroma()) {
            frame->data[1] = const_cast<uint8_t*>(image->chroma());
            frame->linesize[1] = image->stride();
            return frame;
        }
        const int halfWidth = width / 2, halfHeight = height / 2;
        for (int plane = 1; plane <= 2; ++plane) {
            frame->buf[plane] = av_buffer_pool_get(chromaPool.get());
            if (!frame->buf[plane]) return nullptr;
            frame->data[plane] = frame->buf[plane]->data;
            frame->linesize[plane] = halfWidth;
        }
        for (int y = 0; y < halfHeight; ++y) {
            const uint8_t* in = image->chroma() + size_t(y) * size_t(image->stride());
            uint8_t* cb = frame->data[1] + size_t(y) * size_t(halfWidth);
            uint8_t* cr = frame->data[2] + size_t(y) * size_t(halfWidth);
            for (int x = 0; x < halfWidth; ++x) {
                cb[x] = in[2 * x];
                cr[x] = in[2 * x + 1];
            }
        }
        return frame;
    }

    // Splits one packet into frame data and parameter sets; absent when nothing but parameter sets
    // (or nothing at all) came out.
    std::optional<EncodedVideoFrame> frameFrom(const AVPacket& p, double captureMs) {
        EncodedVideoFrame out;
        out.avcc.reserve(size_t(p.size) + 16);
        out.captureHostTimeMs = captureMs;
        std::vector<std::vector<uint8_t>> newSets;
        bool idr = false;
        for (const auto nal : NALUnits::splitAnnexB({p.data, size_t(p.size)})) {
            switch (codec->role(nal)) {
            case VideoCodec::NALRole::parameterSet:
                newSets.emplace_back(nal.begin(), nal.end());
                continue;
            case VideoCodec::NALRole::idr:
                idr = true;
                break;
            case VideoCodec::NALRole::other:
                break;
            }
            NALUnits::appendLengthPrefixed(out.avcc, nal);
        }
        // Sets repeated in the stream replace those of the global header.
        if (!newSets.empty() && newSets != parameterSets) setParameterSets(std::move(newSets));
        if (out.avcc.empty()) return std::nullopt;
        out.isKeyframe = idr || (p.flags & AV_PKT_FLAG_KEY);
        if (out.isKeyframe) out.config = config;
        return out;
    }

    double captureTimeOf(int64_t pts, double fallback) {
        while (!pendingCaptureMs.empty()) {
            const auto [pendingPts, ms] = pendingCaptureMs.front();
            pendingCaptureMs.pop_front();
            if (pendingPts == pts) return ms;
        }
        return fallback;
    }
};

EncoderSession::EncoderSession(std::shared_ptr<const VideoCodec> codec, int width, int height,
                               int64_t bitRate)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.codec = std::move(codec);
    s.width = width;
    s.height = height;
    s.bitRate = s.codec->effectiveBitRate(bitRate);
    const auto validSide = [](int side) { return side > 0 && side <= PixelBuffer::maxSide && side % 2 == 0; };
    if (!validSide(width) || !validSide(height) || s.bitRate <= 0) throw VideoError::encoder(AVERROR(EINVAL));

    const AVCodec* encoder = avcodec_find_encoder_by_name(s.codec->encoderName());
    if (!encoder) throw VideoError::encoder(AVERROR_ENCODER_NOT_FOUND);
    s.context.reset(avcodec_alloc_context3(encoder));
    s.packet.reset(av_packet_alloc());
    if (!s.context || !s.packet) throw VideoError::encoder(AVERROR(ENOMEM));
    AVCodecContext* c = s.context.get();
    c->width = width;
    c->height = height;
    c->pix_fmt = s.codec->wantsPlanarChroma() ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    c->time_base = timeBase;
    // Both wrappers budget every frame as a 60th of a second whatever the stamps say, so a picture
    // sent again at once for a keyframe request still gets a full frame's bits.
    c->framerate = AVRational{60, 1};
    c->bit_rate = s.bitRate;
    // A one-second buffer at the average rate keeps single frames from bursting far above it.
    c->rc_max_rate = s.bitRate;
    c->rc_buffer_size = int(std::min<int64_t>(s.bitRate, std::numeric_limits<int>::max()));
    c->gop_size = keyframeIntervalFrames;
    c->max_b_frames = 0;
    // Sliced threads: every thread codes its own slice of the same picture, so one picture's
    // encode is spread over the cores and a frame still leaves as soon as it is coded. (Frame
    // threads would hold each frame back by one picture per thread.)
    c->thread_count = threadsFor(height);
    c->thread_type = FF_THREAD_SLICE;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    // The encoders announce themselves at every open at info level; a session opens at every window
    // resize, so their chatter goes one level down while warnings and errors still show.
    c->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
    // An option this build of the encoder does not know is skipped; the rest still apply.
    for (const auto& [key, value] : s.codec->encoderOptions())
        av_opt_set(c->priv_data, key.c_str(), value.c_str(), 0);
    const int status = avcodec_open2(c, encoder, nullptr);
    if (status < 0) throw VideoError::encoder(status);
    if (s.codec->wantsPlanarChroma()) {
        s.chromaPool.reset(av_buffer_pool_init(size_t(width / 2) * size_t(height / 2), nullptr));
        if (!s.chromaPool) throw VideoError::encoder(AVERROR(ENOMEM));
    }

    std::vector<std::vector<uint8_t>> sets;
    for (const auto nal : NALUnits::splitAnnexB({c->extradata, size_t(std::max(c->extradata_size, 0))}))
        if (s.codec->role(nal) == VideoCodec::NALRole::parameterSet)
            sets.emplace_back(nal.begin(), nal.end());
    s.setParameterSets(std::move(sets));
}

// One thread per core, but no more than one per four macroblock rows: thinner slices cost bits
// (each restarts prediction) for little time, and a small picture is quick on one thread anyway.
int EncoderSession::threadsFor(int height) {
    constexpr int maxThreads = 16, rowsPerSlice = 4;
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int macroblockRows = (height + 15) / 16;
    return std::clamp(std::min(cores, macroblockRows / rowsPerSlice), 1, maxThreads);
}

EncoderSession::~EncoderSession() = default;

int EncoderSession::width() const {
    return impl_->width;
}
int EncoderSession::height() const {
    return impl_->height;
}
bool EncoderSession::isHEVC() const {
    return impl_->codec->isHEVC();
}
int64_t EncoderSession::bitRate() const {
    return impl_->bitRate;
}

std::vector<EncodedVideoFrame> EncoderSession::encode(const std::shared_ptr<const PixelBuffer>& image,
                                                      double captureMs, bool forceKeyframe) {
    Impl& s = *impl_;
    std::vector<EncodedVideoFrame> out;
    if (!image || image->width() != s.width || image->height() != s.height) return out;
    auto frame = s.makeFrame(image);
    if (!frame) return out;

    // The encoders need strictly increasing stamps, also when one picture is sent twice within a
    // microsecond.
    const double nowMs = HostClock::nowMs();
    const auto now = int64_t(nowMs * 1000.0);
    frame->pts = now > s.lastPts ? now : s.lastPts + 1;
    s.lastPts = frame->pts;
    const bool key = forceKeyframe || !s.keyframeSeen || nowMs - s.lastKeyframeMs >= keyframeIntervalMs;
    frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    s.pendingCaptureMs.emplace_back(frame->pts, captureMs);

    if (avcodec_send_frame(s.context.get(), frame.get()) < 0) {
        s.pendingCaptureMs.pop_back();
        return out;
    }
    frame.reset();
    while (avcodec_receive_packet(s.context.get(), s.packet.get()) == 0) {
        const double capture = s.captureTimeOf(s.packet->pts, captureMs);
        if (auto encoded = s.frameFrom(*s.packet, capture)) {
            if (encoded->isKeyframe) {
                s.keyframeSeen = true;
                s.lastKeyframeMs = nowMs;
            }
            out.push_back(std::move(*encoded));
        }
        av_packet_unref(s.packet.get());
    }
    return out;
}

} // namespace loftsound
