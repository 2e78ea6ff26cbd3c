/*
 * Decodes a short H.264 or HEVC stream in memory and reduces each picture to its size, plane
 * averages and colour tagging, so tests can judge a picture without comparing pixels. The
 * constructor opens the decoder, each unit is then sent and whatever pictures are ready are
 * collected, and a final flush brings out the rest. One frame and one packet are reused
 * throughout, and the error count runs on across calls.
 */
#pragma once

// A libavcodec decoder for the tests: takes our codec record as its extradata and our
// length-prefixed access units as packets, exactly as a browser's decoder is fed.

#include "LoftsoundCore/Video/LibavHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace loftsound::test {

class TestDecoder {
public:
    struct Picture {
        int width = 0, height = 0;
        double y = 0, cb = 0, cr = 0; // plane means
        bool bt709Limited = false;    // what the stream's VUI says about its colours
    };

    TestDecoder(bool hevc, const std::vector<uint8_t>& record) {
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        context_.reset(avcodec_alloc_context3(codec));
        // Frame threading would hold pictures back by some units; one thread plus the low-delay
        // flag lets a picture come out with its own unit.
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // The context frees this buffer itself, so it must come from libav's allocator; the zeroed
        // padding is there because bitstream readers may read past the end.
        context_->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(record.begin(), record.end(), context_->extradata);
        context_->extradata_size = int(record.size());
        if (avcodec_open2(context_.get(), codec, nullptr) < 0)
            throw std::runtime_error("decoder did not open");
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
    }

    // Pictures that came out of this unit; a unit the decoder rejects counts in errors().
    std::vector<Picture> decode(const std::vector<uint8_t>& unit) {
        av_new_packet(packet_.get(), int(unit.size()));
        std::copy(unit.begin(), unit.end(), packet_->data);
        if (avcodec_send_packet(context_.get(), packet_.get()) < 0) ++errors_;
        av_packet_unref(packet_.get());
        return drain();
    }

    std::vector<Picture> flush() {
        // A null packet starts draining: the decoder gives up what it still holds and accepts no
        // units afterwards.
        avcodec_send_packet(context_.get(), nullptr);
        return drain();
    }

    int errors() const { return errors_; }
    int profile() const { return context_->profile; }
    int level() const { return context_->level; }

private:
    std::vector<Picture> drain() {
        std::vector<Picture> out;
        while (avcodec_receive_frame(context_.get(), frame_.get()) == 0) {
            // A damaged picture can still be delivered, so it is counted here and also returned.
            if (frame_->decode_error_flags) ++errors_;
            const bool bt709Limited = frame_->colorspace == AVCOL_SPC_BT709 &&
                                      frame_->color_primaries == AVCOL_PRI_BT709 &&
                                      frame_->color_range == AVCOL_RANGE_MPEG;
            Picture p{frame_->width, frame_->height, mean(0, 1), mean(1, 2), mean(2, 2), bt709Limited};
            out.push_back(p);
            av_frame_unref(frame_.get());
        }
        return out;
    }

    // Averages one 8-bit plane. Chroma passes shrink 2, so a 1280 by 720 picture sums 640 by 360
    // samples; rows step by linesize because they may be padded.
    double mean(int plane, int shrink) const {
        const int w = frame_->width / shrink, h = frame_->height / shrink;
        double sum = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                sum += frame_->data[plane][y * frame_->linesize[plane] + x];
        return sum / (double(w) * h);
    }

    libav::ContextPtr context_;
    libav::FramePtr frame_;
    libav::PacketPtr packet_;
    int errors_ = 0;
};

} // namespace loftsound::test
