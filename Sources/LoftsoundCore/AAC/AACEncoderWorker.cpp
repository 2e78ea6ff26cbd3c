/*
 * Turns the PCM handed to it into two AAC packet streams on a background thread. The calling
 * thread writes chunks into the pipe held by the shared State; run() wakes on the pipe's signal,
 * reads bursts and passes each one through both encoders to the handlers. The lock guards only the
 * stop flag.
 */
#include "LoftsoundCore/AAC/AACEncoderWorker.h"

#include "LoftsoundPlatform/PILock.h"
#include "LoftsoundPlatform/RealtimeThread.h"

#include <mutex>
#include <sys/resource.h>

namespace loftsound {

namespace {

// Only EncoderError becomes a null pointer; another exception, such as a failed allocation, leaves
// the constructor.
std::unique_ptr<AACEncoder> makeEncoder(int bitRate) {
    try {
        return std::make_unique<AACEncoder>(bitRate);
    } catch (const AACEncoder::EncoderError&) {
        return nullptr;
    }
}

} // namespace

// Everything the thread touches; it holds its own reference.
struct AACEncoderWorker::State {
    PCMPipe pipe{2.0};
    std::unique_ptr<AACEncoder> backgroundEncoder;
    std::unique_ptr<AACEncoder> talkEncoder;
    mutable PILock lock;
    bool isStopped = false;
    PacketHandler onBackgroundPacket;
    PacketHandler onTalkPacket;

    bool stopped() const {
        std::lock_guard guard(lock);
        return isStopped;
    }

    // Both encoders get the same bytes but keep separate pending samples. With nothing pending,
    // 16384 bytes are 8192 samples, so each push yields four packets.
    void encode(const PCMBuffer& chunk) {
        if (backgroundEncoder) {
            for (const auto& packet : backgroundEncoder->push(chunk))
                if (onBackgroundPacket) onBackgroundPacket(AACEncoder::wrapADTS(packet));
        }
        if (talkEncoder) {
            for (const auto& packet : talkEncoder->push(chunk))
                if (onTalkPacket) onTalkPacket(packet);
        }
    }

    void run() {
        // The design's "utility" class: below interactive work, above background.
        setpriority(PRIO_PROCESS, 0, 5);
        pipe.signal().wait();
        if (stopped()) return;
        for (;;) {
            // Drain in large bursts; a full read means more may be waiting.
            for (;;) {
                auto chunk = pipe.ring().readData(maxReadBytes);
                if (!chunk) break;
                encode(*chunk);
                // A short read means the ring was drained. The stop flag is read only after a
                // wait, so a burst under way is finished first.
                if (int64_t(chunk->size()) != maxReadBytes) break;
            }
            pipe.signal().wait();
            if (stopped()) return;
        }
    }
};

AACEncoderWorker::AACEncoderWorker(PacketHandler onBackgroundPacket, PacketHandler onTalkPacket)
    : state_(std::make_shared<State>()) {
    state_->backgroundEncoder = makeEncoder(backgroundBitRate);
    state_->talkEncoder = makeEncoder(talkBitRate);
    // The thread uses encoders and handlers without the lock, so they must be in place before
    // start().
    state_->onBackgroundPacket = std::move(onBackgroundPacket);
    state_->onTalkPacket = std::move(onTalkPacket);
}

AACEncoderWorker::~AACEncoderWorker() {
    stop();
}

void AACEncoderWorker::start() {
    // Assigning to a joinable std::thread terminates the process, so an earlier thread is stopped
    // first.
    if (thread_.joinable()) stop();
    {
        std::lock_guard guard(state_->lock);
        state_->isStopped = false;
    }
    thread_ = startNamedThread("loftsound.aac", [state = state_] { state->run(); });
}

void AACEncoderWorker::stop() {
    {
        std::lock_guard guard(state_->lock);
        // The flag is set before the wake-up; in the other order the thread could wake, find it
        // false and sleep again.
        state_->isStopped = true;
    }
    state_->pipe.wakeReader();
    joinUnlessCurrent(thread_);
}

void AACEncoderWorker::consume(const PCMBuffer& chunk, double) {
    state_->pipe.write(chunk);
}

PCMPipe& AACEncoderWorker::pipe() {
    return state_->pipe;
}
bool AACEncoderWorker::hasBackgroundEncoder() const {
    return state_->backgroundEncoder != nullptr;
}
bool AACEncoderWorker::hasTalkEncoder() const {
    return state_->talkEncoder != nullptr;
}

} // namespace loftsound
