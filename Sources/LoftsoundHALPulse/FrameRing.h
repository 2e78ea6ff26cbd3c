#pragma once

#include "LoftsoundCore/Platform/PILock.h"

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
    void clear();
    size_t capacity() const { return capacity_; }

private:
    template <class Op> size_t take(size_t count, Op op);

    PILock lock_;
    std::vector<float> storage_;
    size_t capacity_;
    size_t head_ = 0; // next frame written
    size_t used_ = 0;
};

} // namespace loftsound
