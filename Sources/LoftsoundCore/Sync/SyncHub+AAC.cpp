#include "LoftsoundCore/Sync/SyncHub.h"

#include "LoftsoundCore/AAC/AACEncoder.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <deque>

namespace loftsound {

// The hub's encoder and its bookkeeping; lives on the AAC queue only.
struct SyncHub::AACState {
    struct ChunkTime {
        int64_t frame;
        double macMs;
    };
    std::unique_ptr<AACEncoder> encoder;
    int64_t inputFrames = 0;
    int64_t packetsOut = 0;
    std::deque<ChunkTime> chunkTimes;

    void encode(const PCMBuffer& chunk, double startMacMs, const AACEmit& emit) {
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
    : aac_(std::make_shared<AACState>()), aacQueue_(std::make_unique<SerialQueue>("loftsound.sync.aac")) {}

// The AAC queue goes first (it is the last member): work still queued is dropped, work running
// finishes; queued work holds the encoder state, never the hub.
SyncHub::~SyncHub() = default;

// Sender thread: one copy of the chunk onto the queue, no lock.
void SyncHub::encodeAAC(const PCMBuffer& chunk, double startMacMs, AACEmit emit) {
    aacQueue_->async([state = aac_, pcm = chunk, startMacMs, emit = std::move(emit)] {
        state->encode(pcm, startMacMs, emit);
    });
}

// Under the hub's lock: the encoder goes on the queue, after the chunks already handed to it.
void SyncHub::resetAAC() {
    aacQueue_->async([state = aac_] { state->encoder.reset(); });
}

void SyncHub::flushAAC() {
    aacQueue_->sync([] {});
}

} // namespace loftsound
