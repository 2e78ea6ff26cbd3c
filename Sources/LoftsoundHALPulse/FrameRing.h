#pragma once

#include "LoftsoundPlatform/PILock.h"

#include <atomic>
#include <cstddef>
#include <vector>

namespace loftsound {

// A ring of interleaved stereo float frames between a PulseAudio stream callback (writer) and a
// clock thread (reader). Storage is allocated once; reads and writes only copy under a short
// priority-inheriting lock, so both sides may be real-time threads. A full ring keeps the newest
// frames.
class FrameRing {
public:
    static constexpr size_t channels = 2;

    explicit FrameRing(size_t capacityFrames);

    void write(const float* frames, size_t count);
    // Copies up to `count` frames out; returns how many.
    size_t read(float* out, size_t count);
    // Adds up to `count` frames into `out` (a mix); returns how many were added.
    size_t mixInto(float* out, size_t count);
    // Drops the oldest frames so that at most `keep` remain; returns how many were dropped.
    size_t trim(size_t keep);
    size_t available();
    // Empties the ring; the next pull() waits for its margin again.
    void clear();

    // The reading side of a stream that arrives in bursts (server fragments) while the reader
    // runs on another clock: nothing is taken until `count` + 40 ms wait (again after the ring
    // ran dry), and a ring more than 100 ms ahead of the reader is trimmed back to that margin.
    // Adds into `out` when `mix`, else copies and leaves the rest of `out` alone; returns frames.
    static constexpr size_t marginFrames = 1920;
    static constexpr size_t maxWaitingFrames = 4800;
    size_t pull(float* out, size_t count, bool mix);
    size_t capacity() const { return capacity_; }

private:
    template <class Op> size_t take(size_t count, Op op);

    PILock lock_;
    std::vector<float> storage_;
    size_t capacity_;
    size_t head_ = 0; // next frame written
    size_t used_ = 0;
    bool primed_ = false; // guarded by lock_
};

} // namespace loftsound
