#include "LoftsoundCore/Audio/AudioSender.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/RealtimeThread.h"

#include <atomic>

namespace loftsound {

struct AudioSender::State {
    std::shared_ptr<PCMPipe> pipe;
    std::vector<std::shared_ptr<PCMProcessor>> processors;
    std::vector<std::shared_ptr<PCMConsumer>> consumers;
    SenderHealth health;
    std::atomic<bool> stopped{false};
    std::atomic<bool> started{false};
    std::atomic<bool> running{false};
    PCMBuffer chunk; // the sender thread's only

    void run(double periodMs);
    // Reads and passes on everything queued; `wakeMs` is this wake-up's time.
    void drain(double wakeMs, bool hasPrevious, double previousWakeMs);
};

namespace {

// Marks the thread as ended however the body leaves.
struct RunningFlag {
    std::atomic<bool>& flag;
    ~RunningFlag() { flag.store(false); }
};

} // namespace

void AudioSender::State::run(double periodMs) {
    RunningFlag runningFlag{running};
    // The result is ignored: without real-time rights the thread still works, only less punctually.
    (void)makeCurrentThreadRealtime(periodMs, periodMs * 0.3);

    Semaphore& signal = pipe->signal();
    signal.wait();
    if (stopped.load()) return;
    bool hasPrevious = false;
    double previousWakeMs = 0;
    for (;;) {
        const double wakeMs = HostClock::nowMs();
        drain(wakeMs, hasPrevious, previousWakeMs);
        signal.wait();
        if (stopped.load()) return;
        // An empty wake-up still counts as the previous one for the next gap.
        previousWakeMs = wakeMs;
        hasPrevious = true;
    }
}

void AudioSender::State::drain(double wakeMs, bool hasPrevious, double previousWakeMs) {
    ByteRing& ring = pipe->ring();
    bool first = true;
    // One chunk buffer for the life of the thread, so that this real-time thread does not allocate
    // per chunk; processors and consumers work on it in place and keep no reference to it.
    for (;;) {
        chunk.resize(size_t(maxChunkBytes));
        const int64_t got = ring.read(chunk.data(), maxChunkBytes);
        if (got <= 0) return;
        chunk.resize(size_t(got));
        if (first && hasPrevious) health.record(wakeMs - previousWakeMs, got);
        first = false;
        processAndDeliver(chunk, processors, consumers);
        if (got < maxChunkBytes) return; // drained
    }
}

void AudioSender::processAndDeliver(PCMBuffer& chunk,
                                    const std::vector<std::shared_ptr<PCMProcessor>>& processors,
                                    const std::vector<std::shared_ptr<PCMConsumer>>& consumers) {
    for (const auto& processor : processors)
        processor->process(chunk);
    for (const auto& consumer : consumers)
        consumer->consume(chunk, HostClock::nowMs());
}

AudioSender::AudioSender(std::shared_ptr<PCMPipe> pipe, std::vector<std::shared_ptr<PCMProcessor>> processors,
                         std::vector<std::shared_ptr<PCMConsumer>> consumers)
    : state_(std::make_shared<State>()) {
    state_->pipe = std::move(pipe);
    state_->processors = std::move(processors);
    state_->consumers = std::move(consumers);
}

AudioSender::~AudioSender() {
    stop();
}

void AudioSender::start(double periodMs) {
    if (state_->started.exchange(true)) return;
    state_->stopped.store(false);
    state_->running.store(true);
    thread_ = startNamedThread("loftsound.sender", [state = state_, periodMs] { state->run(periodMs); });
}

void AudioSender::stop() {
    if (!state_->stopped.exchange(true)) state_->pipe->wakeReader();
    joinUnlessCurrent(thread_);
}

bool AudioSender::isStopped() const {
    return state_->stopped.load();
}

bool AudioSender::isRunning() const {
    return state_->running.load();
}

SenderHealth& AudioSender::health() {
    return state_->health;
}

} // namespace loftsound
