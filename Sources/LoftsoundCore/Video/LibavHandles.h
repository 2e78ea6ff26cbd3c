#pragma once

#include <memory>

// Owning handles for the libavcodec objects the video code keeps, declared without FFmpeg's
// headers so that they can sit in our own.
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferPool;

namespace loftsound::libav {

struct ContextDeleter {
    void operator()(AVCodecContext* context) const;
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};
struct PoolDeleter {
    void operator()(AVBufferPool* pool) const;
};

using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using PoolPtr = std::unique_ptr<AVBufferPool, PoolDeleter>;

} // namespace loftsound::libav
