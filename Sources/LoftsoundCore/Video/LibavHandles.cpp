/*
 * Frees libav objects when their owning handles let go. The libav functions take a pointer's
 * address and null it, which here touches only the operator's own parameter.
 */
#include "LoftsoundCore/Video/LibavHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace loftsound::libav {

void ContextDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}
void FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}
void PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}
void PoolDeleter::operator()(AVBufferPool* pool) const {
    // The pool's memory goes only once its outstanding buffers are returned.
    av_buffer_pool_uninit(&pool);
}

} // namespace loftsound::libav
