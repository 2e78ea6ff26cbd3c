#pragma once

#include "LoftsoundCore/AAC/AACEncoder.h"
#include "LoftsoundCore/Audio/PCMConsumer.h"
#include "LoftsoundCore/Audio/PCMPipe.h"

#include <functional>
#include <memory>
#include <thread>

namespace loftsound {

// The sender's second consumer: copies every processed chunk into a two-second pipe of its own and,
// on its own thread ("loftsound.aac"), feeds two encoders: the HTTP AAC stream (256 kb/s, each
// packet an ADTS frame) and the talk listeners (128 kb/s, raw packets). Encoding never runs on the
// real-time sender thread.
class AACEncoderWorker : public PCMConsumer {
public:
    using PacketHandler = std::function<void(const AACEncoder::Bytes&)>;

    static constexpr int backgroundBitRate = 256000;
    static constexpr int talkBitRate = 128000;
    static constexpr int64_t maxReadBytes = 32768; // 8192 frames, about 171 ms

    // Both callbacks run on the worker's thread. An encoder that cannot be made is left out and its
    // callback is never called; the other stream is unaffected.
    AACEncoderWorker(PacketHandler onBackgroundPacket, PacketHandler onTalkPacket);
    ~AACEncoderWorker() override;
    AACEncoderWorker(const AACEncoderWorker&) = delete;
    AACEncoderWorker& operator=(const AACEncoderWorker&) = delete;

    // Clears the stop flag and starts the thread (a thread of an earlier start is stopped first).
    void start();
    // Sets the stop flag, wakes the thread and waits until it has ended, so that neither callback
    // runs after it returns. Safe to call twice; from a callback it only asks the thread to end.
    void stop();

    // Sender thread: only copies the chunk into the pipe and signals it.
    void consume(const PCMBuffer& chunk, double capturedAtMs) override;

    PCMPipe& pipe();
    bool hasBackgroundEncoder() const;
    bool hasTalkEncoder() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace loftsound
