#include "LoftsoundCore/Audio/ChunkHandOff.h"

#include "LoftsoundPlatform/PILock.h"
#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundPlatform/Semaphore.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace loftsound {

// Everything the output's thread touches; the thread holds its own reference, so a handler that
// drops the last owner of the hand-off still returns into live state.
//
// The ring holds records: a header (the piece's size and time) and the piece's bytes, each cut in
// two where it meets the ring's end. `head` counts the bytes ever written, `tail` the bytes ever
// taken; the handing side writes past head and then publishes it, the output's thread reads from
// tail and then publishes it, so every byte has one side at a time and neither needs the other's
// lock.
struct ChunkHandOff::State {
    struct Header {
        uint64_t size;
        double capturedAtMs;
    };

    std::string threadName;
    Handler handler;
    Options options;
    std::unique_ptr<uint8_t[]> ring;
    PCMBuffer piece; // the output's thread's only; capacity pieceBytes, reserved once

    PILock handLock; // orders hand-offs from more than one thread; held only for the copy
    std::atomic<uint64_t> head{0};
    std::atomic<uint64_t> tail{0};
    std::atomic<uint64_t> handled{0}; // where the last piece handled ends: what flushes wait for
    std::atomic<uint64_t> dropped{0};
    Semaphore signal{0};

    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};

    // Flushes wait here; the output's thread only takes the lock when someone waits.
    std::mutex flushLock;
    std::condition_variable flushed;
    std::atomic<int> flushWaiters{0};

    uint64_t capacity() const { return uint64_t(options.capacityBytes); }

    // Neither copies an empty piece: an empty chunk's data may be null, which memcpy may not take.
    void put(uint64_t at, const void* from, size_t count) {
        if (count == 0) return;
        const size_t offset = size_t(at % capacity());
        const size_t first = std::min(count, size_t(capacity()) - offset);
        std::memcpy(ring.get() + offset, from, first);
        std::memcpy(ring.get(), static_cast<const uint8_t*>(from) + first, count - first);
    }

    void get(uint64_t at, void* into, size_t count) const {
        if (count == 0) return;
        const size_t offset = size_t(at % capacity());
        const size_t first = std::min(count, size_t(capacity()) - offset);
        std::memcpy(into, ring.get() + offset, first);
        std::memcpy(static_cast<uint8_t*>(into) + first, ring.get(), count - first);
    }

    void handOff(const uint8_t* data, size_t size, double capturedAtMs) {
        const size_t pieceBytes = size_t(options.pieceBytes);
        bool added = false;
        {
            std::lock_guard guard(handLock);
            uint64_t h = head.load(std::memory_order_relaxed);
            const uint64_t t = tail.load(std::memory_order_acquire);
            size_t at = 0;
            // An empty chunk is handed off too: it is one record of no bytes.
            do {
                const size_t count = std::min(pieceBytes, size - at);
                if (h - t + sizeof(Header) + count > capacity()) {
                    dropped.fetch_add(1, std::memory_order_relaxed);
                } else {
                    const size_t framesAfter = (size - at - count) / WireFormat::bytesPerFrame;
                    const Header header{count,
                                        capturedAtMs - double(framesAfter) * 1000.0 / WireFormat::sampleRate};
                    put(h, &header, sizeof header);
                    put(h + sizeof header, data + at, count);
                    h += sizeof header + count;
                    added = true;
                }
                at += count;
            } while (at < size);
            head.store(h, std::memory_order_release);
        }
        if (added) signal.signal();
    }

    void notifyFlushers() {
        if (flushWaiters.load() == 0) return;
        std::lock_guard guard(flushLock);
        flushed.notify_all();
    }

    void run() {
        if (options.niceness != 0) setpriority(PRIO_PROCESS, 0, options.niceness);
        for (;;) {
            signal.wait();
            if (stopping.load()) break;
            // Everything handed off so far; a wake-up may find the ring already drained.
            for (;;) {
                const uint64_t t = tail.load(std::memory_order_relaxed);
                if (t == head.load(std::memory_order_acquire)) break;
                Header header;
                get(t, &header, sizeof header);
                piece.resize(size_t(header.size)); // within the reserved capacity
                get(t + sizeof header, piece.data(), piece.size());
                const uint64_t end = t + sizeof header + header.size;
                tail.store(end, std::memory_order_release); // the ring's room is free again
                handler(piece, header.capturedAtMs);
                // Sequentially consistent: a flush that counts itself in afterwards sees it.
                handled.store(end);
                notifyFlushers();
                if (stopping.load()) break;
            }
            if (stopping.load()) break;
        }
        running.store(false);
        notifyFlushers();
    }
};

ChunkHandOff::ChunkHandOff(std::string threadName, Handler handler, Options options)
    : state_(std::make_shared<State>()) {
    // Pieces are cut on frame boundaries.
    options.pieceBytes -= options.pieceBytes % WireFormat::bytesPerFrame;
    if (options.pieceBytes < WireFormat::bytesPerFrame ||
        options.capacityBytes < options.pieceBytes + int64_t(sizeof(State::Header))) {
        std::fprintf(stderr, "ChunkHandOff: a ring of %lld bytes cannot hold a piece of %lld\n",
                     (long long)options.capacityBytes, (long long)options.pieceBytes);
        std::abort();
    }
    state_->threadName = std::move(threadName);
    state_->handler = std::move(handler);
    state_->options = options;
    state_->ring = std::make_unique_for_overwrite<uint8_t[]>(size_t(options.capacityBytes));
    state_->piece.reserve(size_t(options.pieceBytes));
}

ChunkHandOff::~ChunkHandOff() {
    stop();
}

void ChunkHandOff::start() {
    if (state_->running.load()) return;
    joinUnlessCurrent(thread_);
    state_->stopping.store(false);
    state_->running.store(true);
    thread_ = startNamedThread(state_->threadName, [state = state_] { state->run(); });
}

void ChunkHandOff::stop() {
    if (!thread_.joinable()) return;
    const bool fromHandler = thread_.get_id() == std::this_thread::get_id();
    state_->stopping.store(true);
    state_->signal.signal();
    joinUnlessCurrent(thread_);
    if (fromHandler) return; // the thread is still in the handler: it leaves the ring as it is
    // The thread has ended: whatever it left is dropped, and the wake-ups it did not take with it.
    std::lock_guard guard(state_->handLock);
    state_->tail.store(state_->head.load());
    state_->handled.store(state_->head.load());
    while (state_->signal.wait(std::chrono::nanoseconds(0))) {
    }
}

bool ChunkHandOff::isRunning() const {
    return state_->running.load();
}

void ChunkHandOff::consume(const PCMBuffer& chunk, double capturedAtMs) {
    handOff(chunk.data(), chunk.size(), capturedAtMs);
}

void ChunkHandOff::handOff(const uint8_t* data, size_t size, double capturedAtMs) {
    state_->handOff(data, size, capturedAtMs);
}

void ChunkHandOff::flush() {
    State& state = *state_;
    const uint64_t target = state.head.load();
    std::unique_lock guard(state.flushLock);
    ++state.flushWaiters;
    state.flushed.wait(guard, [&] { return !state.running.load() || state.handled.load() >= target; });
    --state.flushWaiters;
}

uint64_t ChunkHandOff::dropped() const {
    return state_->dropped.load();
}

int64_t ChunkHandOff::pendingBytes() const {
    return int64_t(state_->head.load() - state_->tail.load());
}

int64_t ChunkHandOff::pieceBytes() const {
    return state_->options.pieceBytes;
}

} // namespace loftsound
