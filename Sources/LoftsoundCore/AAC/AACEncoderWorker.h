#pragma once

#include "LoftsoundCore/AAC/AACEncoder.h"
#include "LoftsoundCore/Audio/ChunkHandOff.h"
#include "LoftsoundCore/Audio/PCMConsumer.h"

#include <functional>
#include <memory>

namespace loftsound {

// The sender's second consumer: hands every processed chunk to a two-second ring of its own (a
// ChunkHandOff, as every output of the sender has) and, on its own thread ("loftsound.aac"), feeds
// two encoders: the HTTP AAC stream (256 kb/s, each packet an ADTS frame) and the talk listeners
// (128 kb/s, raw packets). Encoding never runs on the real-time sender thread.
class AACEncoderWorker : public PCMConsumer {
public:
    using PacketHandler = std::function<void(const AACEncoder::Bytes&)>;

    static constexpr int backgroundBitRate = 256000;
    static constexpr int talkBitRate = 128000;
    static constexpr int64_t ringBytes = 2 * 48000 * 4; // two seconds

    // Both callbacks run on the worker's thread. An encoder that cannot be made is left out and its
    // callback is never called; the other stream is unaffected.
    AACEncoderWorker(PacketHandler onBackgroundPacket, PacketHandler onTalkPacket);
    ~AACEncoderWorker() override;
    AACEncoderWorker(const AACEncoderWorker&) = delete;
    AACEncoderWorker& operator=(const AACEncoderWorker&) = delete;

    // Starts the thread; a call while it runs does nothing, one after a stop starts a new thread.
    void start();
    // Wakes the thread and waits until it has ended, so that neither callback runs after it
    // returns. Safe to call twice; from a callback it only asks the thread to end.
    void stop();

    // Sender thread: only copies the chunk into the ring and signals.
    void consume(const PCMBuffer& chunk, double capturedAtMs) override;

    // Bytes handed over and not yet taken by the thread.
    int64_t pendingBytes() const;
    bool hasBackgroundEncoder() const;
    bool hasTalkEncoder() const;

private:
    struct Encoders;
    std::shared_ptr<Encoders> encoders_;
    ChunkHandOff handOff_;
};

} // namespace loftsound
