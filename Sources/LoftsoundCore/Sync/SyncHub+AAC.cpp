#include "LoftsoundCore/Sync/SyncHub.h"

#include "LoftsoundCore/AAC/AACEncoder.h"
#include "LoftsoundCore/Audio/ChunkHandOff.h"

#include <atomic>
#include <deque>

namespace loftsound {

// The hub's encoder and its bookkeeping, used on the AAC thread only; the reset is handed to it,
// the emit set before the first chunk is.
struct SyncHub::AACState {
    struct ChunkTime {
        int64_t frame;
        double macMs;
    };
    std::unique_ptr<AACEncoder> encoder;
    int64_t inputFrames = 0;
    int64_t packetsOut = 0;
    std::deque<ChunkTime> chunkTimes;
    std::atomic<bool> resetAsked{false};
    AACEmit emit;

    void encode(const PCMBuffer& chunk, double startMacMs) {
        if (resetAsked.exchange(false)) encoder.reset();
        if (!encoder) {
            try {
                encoder = std::make_unique<AACEncoder>(aacBitRate);
            } catch (const std::exception&) {
                return; // dropped; the next chunk tries again
            }
            inputFrames = 0;
            packetsOut = 0;
            chunkTimes.clear();
        }
        // Only whole frames: a stray sample would swap the channels of everything after it.
        const int64_t frames = int64_t(chunk.size()) / WireFormat::bytesPerFrame;
        chunkTimes.push_back(ChunkTime{inputFrames, startMacMs});
        inputFrames += frames;
        const auto packets = encoder->push(chunk.data(), size_t(frames) * WireFormat::bytesPerFrame);
        for (const auto& packet : packets) {
            const int64_t firstFrame = packetsOut * AACEncoder::framesPerPacket;
            ++packetsOut;
            while (chunkTimes.size() >= 2 && firstFrame >= chunkTimes[1].frame)
                chunkTimes.pop_front();
            const ChunkTime& base = chunkTimes.front();
            // Not moved back by the priming: the hello announces it instead.
            const double stamp =
                base.macMs + double(firstFrame - base.frame) / WireFormat::sampleRate * 1000.0;
            auto framed = std::make_shared<const std::vector<uint8_t>>(
                SyncWire::packet(SyncPacketType::aac, stamp, packet.data(), packet.size()));
            if (emit) emit(std::move(framed), stamp);
        }
    }
};

SyncHub::SyncHub()
    : aac_(std::make_shared<AACState>()),
      aacHandOff_(std::make_unique<ChunkHandOff>(
          "loftsound.sync.aac",
          [state = aac_](const PCMBuffer& chunk, double startMacMs) { state->encode(chunk, startMacMs); },
          ChunkHandOff::Options{.capacityBytes = aacBacklogMs * 48 * WireFormat::bytesPerFrame})) {
    aacHandOff_->start();
}

// The AAC thread goes first (it is the last member): what is still handed over is dropped, a chunk
// being encoded finishes; the thread holds the encoder state, never the hub.
SyncHub::~SyncHub() = default;

// Before the first chunk: the hand-off's ring publishes it to the AAC thread with that chunk.
void SyncHub::setAACEmit(AACEmit emit) {
    aac_->emit = std::move(emit);
}

// The publishing thread: one copy of the chunk into the hand-off's ring.
void SyncHub::encodeAAC(const PCMBuffer& chunk, double startMacMs) {
    aacHandOff_->consume(chunk, startMacMs);
}

// Under the hub's lock: the encoder is dropped before the next chunk the AAC thread takes, which
// then starts afresh on its own stamp.
void SyncHub::resetAAC() {
    aac_->resetAsked.store(true);
}

void SyncHub::flushAAC() {
    aacHandOff_->flush();
}

} // namespace loftsound
