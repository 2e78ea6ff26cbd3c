#pragma once

#include "LoftsoundCore/Audio/PCMConsumer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace loftsound {

// One output's hand-off from a thread that must not wait (the real-time sender) to a thread of the
// output's own that does the output's work: `consume` copies the chunk and its time into a ring
// allocated once, at construction, and signals; the output's thread takes the chunks out in order
// and calls the handler with each chunk and the time handed over with it.
//
// The handing side never allocates and never waits on anything but a priority-inheriting lock,
// held only for the copy, which makes it safe on a real-time thread; hand-offs from more than one
// thread are kept in the order the lock lets them in. The ring holds chunks of any size up to its
// capacity in bytes, so its depth in time does not depend on how the sender cuts the sound. When a
// chunk does not fit (the output's thread fell behind) it is dropped and counted, so a stalled
// output costs the sender nothing and loses only the audio it could not have sent in time; the
// chunks queued before it go out in order once the output catches up. A chunk longer than a piece
// (`pieceBytes`, the sender's largest chunk) is handed off as several pieces, cut on frame
// boundaries; each piece's time is the whole chunk's time less the duration of the frames after
// the piece, so that the time of a piece's last frame stays what it was.
class ChunkHandOff final : public PCMConsumer {
public:
    using Handler = std::function<void(const PCMBuffer& chunk, double capturedAtMs)>;

    static constexpr int64_t defaultPieceBytes = 16384; // the sender's largest chunk
    // Four seconds of sound: an output held up for seconds (a loaded machine, a long welcome under
    // its group's lock) loses nothing, and a burst handed over faster than real time (a capture
    // catching up) fits.
    static constexpr int64_t defaultCapacityBytes = 4 * 48000 * 4;

    struct Options {
        int64_t capacityBytes = defaultCapacityBytes;
        int64_t pieceBytes = defaultPieceBytes;
        // Added to the thread's nice value (an output's work sits below interactive work).
        int niceness = 0;
    };

    // `threadName` names the output's thread ("loftsound.pcm", ...). A piece smaller than one
    // frame, or a capacity too small for one piece, is a programming error and stops the process.
    ChunkHandOff(std::string threadName, Handler handler, Options options);
    ChunkHandOff(std::string threadName, Handler handler)
        : ChunkHandOff(std::move(threadName), std::move(handler), Options{}) {}
    // Stops the thread.
    ~ChunkHandOff() override;
    ChunkHandOff(const ChunkHandOff&) = delete;
    ChunkHandOff& operator=(const ChunkHandOff&) = delete;

    // Starts the output's thread; a call while it runs does nothing. After a stop it starts a new
    // thread, which begins with an empty ring.
    void start();
    // Wakes the thread and waits until it has ended: the handler's current call runs to its end,
    // and it is never called again until the next start. Chunks still in the ring are dropped (not
    // counted). Safe to call twice; from the handler itself it only asks the thread to end.
    void stop();
    bool isRunning() const;

    // Handing side: copies the chunk and returns. Before a start the chunks wait in the ring.
    void consume(const PCMBuffer& chunk, double capturedAtMs) override;
    void handOff(const uint8_t* data, size_t size, double capturedAtMs);

    // Waits until every chunk handed off before the call has been handled, or the thread has
    // stopped; returns at once when it is not running. For tests and an orderly end; never from
    // the handler.
    void flush();

    // Chunks (or pieces of one) dropped because the ring was full; never reset.
    uint64_t dropped() const;
    // Bytes of the ring in use: what was handed off and not yet taken, with a small header a piece.
    int64_t pendingBytes() const;
    int64_t pieceBytes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace loftsound
