#include "LoftsoundCore/AAC/AACEncoderWorker.h"

namespace loftsound {

namespace {

std::unique_ptr<AACEncoder> makeEncoder(int bitRate) {
    try {
        return std::make_unique<AACEncoder>(bitRate);
    } catch (const AACEncoder::EncoderError&) {
        return nullptr;
    }
}

} // namespace

// What the worker's thread uses; the hand-off's handler holds it.
struct AACEncoderWorker::Encoders {
    std::unique_ptr<AACEncoder> background;
    std::unique_ptr<AACEncoder> talk;
    PacketHandler onBackgroundPacket;
    PacketHandler onTalkPacket;

    void encode(const PCMBuffer& chunk) {
        if (background) {
            for (const auto& packet : background->push(chunk))
                if (onBackgroundPacket) onBackgroundPacket(AACEncoder::wrapADTS(packet));
        }
        if (talk) {
            for (const auto& packet : talk->push(chunk))
                if (onTalkPacket) onTalkPacket(packet);
        }
    }
};

AACEncoderWorker::AACEncoderWorker(PacketHandler onBackgroundPacket, PacketHandler onTalkPacket)
    : encoders_(std::make_shared<Encoders>()),
      handOff_(
          "loftsound.aac",
          [encoders = encoders_](const PCMBuffer& chunk, double) { encoders->encode(chunk); },
          // The design's "utility" class: below interactive work, above background.
          ChunkHandOff::Options{.capacityBytes = ringBytes, .niceness = 5}) {
    encoders_->background = makeEncoder(backgroundBitRate);
    encoders_->talk = makeEncoder(talkBitRate);
    encoders_->onBackgroundPacket = std::move(onBackgroundPacket);
    encoders_->onTalkPacket = std::move(onTalkPacket);
}

AACEncoderWorker::~AACEncoderWorker() {
    stop();
}

void AACEncoderWorker::start() {
    handOff_.start();
}

void AACEncoderWorker::stop() {
    handOff_.stop();
}

void AACEncoderWorker::consume(const PCMBuffer& chunk, double capturedAtMs) {
    handOff_.consume(chunk, capturedAtMs);
}

int64_t AACEncoderWorker::pendingBytes() const {
    return handOff_.pendingBytes();
}
bool AACEncoderWorker::hasBackgroundEncoder() const {
    return encoders_->background != nullptr;
}
bool AACEncoderWorker::hasTalkEncoder() const {
    return encoders_->talk != nullptr;
}

} // namespace loftsound
